// Enumeration, slot events and card operations against the virtual card
// reader, whose cards and failure modes the test sets up from outside.
#include "tests/support/configured_library.h"
#include "token/token_record.h"
#include "events/message_ids.h"
#include "platform/alloc.h"
#include "tests/support/cards.h"
#include "tests/support/events_capture.h"
#include "tests/token/reported_operations.h"
#include "tests/token/softhsm_cards.h"
#include "link/link_internal.h"
#include "link/protocol.h"
#include "token/card_operations.h"
#include "token/certificate_search.h"
#include "token/cryptoki_binding.h"
#include "token/enumeration.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>

// The number of virtual readers, numbered 0 to 3. SetUp clears each one before every test.
static const int READERS = 4;
// A temporary directory shared by every test. It holds the readers' files, which the tests change
// from outside the library.
static std::string root;

// The test's own bound library.
static cryptoki_module cards;

// id is the message id. call and value are the texts the event must carry, such as the call's name
// and its return code.
struct Event {
    uint32_t id;
    const char *call;
    const char *value;
};

// Asserts that events holds exactly the expected Cryptoki events (errors and
// warnings), each once.
static void expect_cryptoki_events(const std::string &events, const std::vector<Event> &expected)
{
    // Without observable events nothing is checked, so callers need no guard of their own.
    if (!events_observable())
        return;
    int errors = 0;
    int warnings = 0;
    for (const Event &e : expected) {
        // Each expected event must appear exactly once.
        EXPECT_EQ(count_events(events, e.id, {e.call, e.value}), 1)
            << e.call << " " << e.value << "\n"
            << events;
        errors += e.id == MSG_CRYPTOKI_ERROR;
        warnings += e.id == MSG_CRYPTOKI_WARNING;
    }
    // The totals must equal the expected counts, so any extra Cryptoki error or warning fails the
    // test. An empty list means none at all.
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR), errors) << events;
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_WARNING), warnings) << events;
}

// Only the label differs from the defaults. The tests rely on the default card having PIN "1234"
// and one certificate, certs[0], with id "01".
static card_spec card(const std::string &label)
{
    card_spec spec;
    spec.label = label;
    return spec;
}

class VirtualReader : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The reader root and library are set up once per process, and later runs of the suite
        // reuse them.
        if (cards.functions != nullptr)
            return;
        root = make_temp_dir("token");
        // A lambda without captures converts to the plain function pointer atexit needs. It reads
        // the global root, so the directory is removed only at process exit, and the error_code
        // overload does not throw.
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        make_reader_root(root, READERS);
        // The virtual reader module finds its readers through this variable, which is set before
        // the library is started.
        setenv("VREADER_ROOT", root.c_str(), 1);
        write_service_config(std::string("CryptokiLibrary=") + vreader_module_path() + "\n");
        ASSERT_TRUE(start_test_library(configured_cryptoki_library(), &cards));
    }

    // Clears the module-wide failures (-1) and each reader's failures and card, so each test
    // starts with empty readers. Tests with several cases call it again per case.
    void SetUp() override
    {
        clear_failures(root, -1);
        for (int reader = 0; reader < READERS; reader++) {
            clear_failures(root, reader);
            remove_card(root, reader);
        }
    }
};

static std::string label_of(const TokenRecord &record)
{
    std::string text(reinterpret_cast<const char *>(record.token.label), sizeof record.token.label);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The pointer lives only as long as text. When given a temporary built from a literal, it is valid
// only until the end of the full expression, so use it only as an argument in the same call.
static const unsigned char *pin(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.c_str());
}

TEST_F(VirtualReader, EmptyReadersGiveAnEmptyList)
{
    events_begin();
    TokenRecord *records = nullptr;
    // Preset to a non-zero value, so an empty result must write 0.
    uint32_t count = 7;
    bool ok = get_token_list(&cards, CK_TRUE, &records, &count);
    std::string events = events_end();
    EXPECT_TRUE(ok);
    EXPECT_EQ(count, 0u);
    free_token_records(records, count);
    expect_cryptoki_events(events, {});
}

// Readers 0 and 2 hold good cards; reader 1 holds a card that is left out (or
// not) for one reason per case. The good cards fill the first records.
TEST_F(VirtualReader, EachSlotIsListedOrLeftOutOnItsOwn)
{
    struct Case {
        const char *what;
        card_spec middle;
        const char *function; // failure mode of reader 1, or null
        CK_RV rv;
        bool listed;
        std::vector<Event> events;
    };
    // The "both" card has certificate 01 with digitalSignature and nonRepudiation first, then
    // certificate 02 with digitalSignature and keyEncipherment. Only 02 counts as the
    // authentication certificate, so it must be picked even though it comes second.
    card_spec no_authentication = card("VAV-pas 00001");
    no_authentication.certs[0].key_usage = ku_non_repudiation;
    card_spec no_key_usage = card("VAV-pas 00001");
    no_key_usage.certs[0].has_key_usage = false;
    card_spec both = card("VAV-pas 00001");
    both.certs = {cert_spec(), cert_spec()};
    both.certs[0].id_hex = "01";
    both.certs[0].key_usage = ku_digital_signature | ku_non_repudiation;
    both.certs[1].id_hex = "02";
    both.certs[1].key_usage = ku_digital_signature | ku_key_encipherment;
    // Labels need the exact "VAV-pas" prefix: "VAV-pasXYZ" is listed, while capitals and "VAV-pa"
    // are not. CKR_TOKEN_NOT_RECOGNIZED drops the card silently, and other failures drop it with a
    // warning. A failed close still lists the card, with a warning.
    const Case cases[] = {
        {"a good card", card("VAV-pas 00001"), nullptr, CKR_OK, true, {}},
        {"label with other characters", card("VAV-pasXYZ"), nullptr, CKR_OK, true, {}},
        {"authentication certificate after another", both, nullptr, CKR_OK, true, {}},
        {"label in capitals", card("VAV-PAS 00001"), nullptr, CKR_OK, false, {}},
        {"label too short", card("VAV-pa"), nullptr, CKR_OK, false, {}},
        {"slot not recognised",
         card("VAV-pas 00001"),
         "C_GetSlotInfo",
         CKR_TOKEN_NOT_RECOGNIZED,
         false,
         {}},
        {"token not recognised",
         card("VAV-pas 00001"),
         "C_GetTokenInfo",
         CKR_TOKEN_NOT_RECOGNIZED,
         false,
         {}},
        {"slot information fails",
         card("VAV-pas 00001"),
         "C_GetSlotInfo",
         CKR_DEVICE_ERROR,
         false,
         {{MSG_CRYPTOKI_WARNING, "C_GetSlotInfo()", "CKR_DEVICE_ERROR"}}},
        {"token information fails",
         card("VAV-pas 00001"),
         "C_GetTokenInfo",
         CKR_DEVICE_REMOVED,
         false,
         {{MSG_CRYPTOKI_WARNING, "C_GetTokenInfo()", "CKR_DEVICE_REMOVED"}}},
        {"no session",
         card("VAV-pas 00001"),
         "C_OpenSession",
         CKR_SESSION_COUNT,
         false,
         {{MSG_CRYPTOKI_WARNING, "C_OpenSession()", "CKR_SESSION_COUNT"}}},
        {"only a non-repudiation certificate",
         no_authentication,
         nullptr,
         CKR_OK,
         false,
         {{MSG_CRYPTOKI_WARNING, "H_FindAuthenticationCertificate()", "CKR_FUNCTION_FAILED"}}},
        {"certificate without key usage",
         no_key_usage,
         nullptr,
         CKR_OK,
         false,
         {{MSG_CRYPTOKI_WARNING, "H_FindAuthenticationCertificate()", "CKR_FUNCTION_FAILED"}}},
        {"search fails",
         card("VAV-pas 00001"),
         "C_FindObjects",
         CKR_DEVICE_ERROR,
         false,
         {{MSG_CRYPTOKI_WARNING, "H_FindAuthenticationCertificate()", "CKR_DEVICE_ERROR"}}},
        {"certificate value unreadable",
         card("VAV-pas 00001"),
         "C_GetAttributeValue(buf)",
         CKR_DEVICE_ERROR,
         false,
         {{MSG_CRYPTOKI_WARNING, "H_FindAuthenticationCertificate()", "CKR_DEVICE_ERROR"}}},
        {"closing the session fails",
         card("VAV-pas 00001"),
         "C_CloseSession",
         CKR_DEVICE_ERROR,
         true,
         {{MSG_CRYPTOKI_WARNING, "C_CloseSession()", "CKR_DEVICE_ERROR"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from empty readers with no failures, so a failure mode from the
        // previous case cannot carry over.
        SetUp();
        insert_card(root, 0, card("VAV-pas 00000"));
        insert_card(root, 1, c.middle);
        insert_card(root, 2, card("VAV-pas 00002"));
        // Only reader 1 fails, so readers 0 and 2 must be listed in every case.
        if (c.function != nullptr)
            set_failure(root, 1, c.function, c.rv);

        events_begin();
        TokenRecord *records = nullptr;
        uint32_t count = 0;
        bool ok = get_token_list(&cards, CK_TRUE, &records, &count);
        std::string events = events_end();
        ASSERT_TRUE(ok) << events;

        // The good cards fill the first records in slot order. Reader 1 joins them in between only
        // when its case is listed.
        std::vector<int> readers = {0, 2};
        if (c.listed)
            readers = {0, 1, 2};
        ASSERT_EQ(count, readers.size());
        for (uint32_t i = 0; i < count; i++) {
            int reader = readers[i];
            EXPECT_EQ(records[i].slot_id, static_cast<CK_SLOT_ID>(reader));
            // Reader 1's label changes from case to case, so only the fixed labels of readers 0
            // and 2 are checked.
            if (reader != 1) {
                EXPECT_EQ(label_of(records[i]), "VAV-pas 0000" + std::to_string(reader));
            }
            // The two-certificate card in reader 1 must yield certificate 02. Every other card
            // yields its single certificate 01.
            std::string id = c.middle.certs.size() == 2 && reader == 1 ? "02" : "01";
            byte_string der = card_certificate(root, reader, id);
            ASSERT_NE(records[i].certificate, nullptr);
            EXPECT_EQ(base64_of(bytes(records[i].certificate,
                                      records[i].certificate + records[i].certificate_length)),
                      base64_of(bytes(der.begin(), der.end())));
        }
        free_token_records(records, count);
        expect_cryptoki_events(events, c.events);
    }
}

// The scan reports nothing and names, slot by slot, what it made of each slot
// and what failed there; the monitor's report of it then gives the failures
// in slot order, and only the listed cards are kept.
TEST_F(VirtualReader, ScanNamesEachSlotAndTheReportKeepsSlotOrder)
{
    card_spec signing_only = card("VAV-pas 00003");
    signing_only.certs[0].key_usage = ku_non_repudiation;
    insert_card(root, 0, card("VAV-pas 00000"));
    insert_card(root, 1, card("Other 00001"));
    insert_card(root, 2, card("VAV-pas 00002"));
    set_failure(root, 2, "C_GetTokenInfo", CKR_DEVICE_ERROR);
    insert_card(root, 3, signing_only);
    set_failure(root, 3, "C_CloseSession", CKR_DEVICE_REMOVED);

    events_begin();
    TokenRecord *records = nullptr;
    uint32_t count = 0;
    // Preset to a non-null call name, so a success must reset it to null.
    cryptoki_failure failed = {"unset", CKR_OK};
    CK_RV rv = list_tokens(&cards, CK_TRUE, &records, &count, &failed);
    std::string events = events_end();
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(failed.call, nullptr);
    // The scan itself emits no event. Each failure is only recorded in its slot's record.
    expect_cryptoki_events(events, {});
    struct Expected {
        slot_outcome outcome;
        const char *call;
        CK_RV rv;
        const char *close_call;
    };
    // Slot 3 records both its search failure and, separately, its failed close. A close failure
    // does not replace the outcome.
    const Expected expected[] = {
        {SLOT_LISTED, nullptr, CKR_OK, nullptr},
        {SLOT_OTHER_TOKEN, nullptr, CKR_OK, nullptr},
        {SLOT_UNREADABLE, "C_GetTokenInfo()", CKR_DEVICE_ERROR, nullptr},
        {SLOT_NO_CERTIFICATE, "H_FindAuthenticationCertificate()", CKR_FUNCTION_FAILED,
         "C_CloseSession()"},
    };
    ASSERT_EQ(count, 4u);
    for (uint32_t i = 0; i < count; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].slot_id, i);
        EXPECT_EQ(records[i].outcome, expected[i].outcome);
        EXPECT_STREQ(records[i].failure.call, expected[i].call);
        EXPECT_EQ(records[i].failure.rv, expected[i].rv);
        EXPECT_STREQ(records[i].close_failure.call, expected[i].close_call);
        EXPECT_EQ(records[i].certificate != nullptr, expected[i].outcome == SLOT_LISTED);
    }

    events_begin();
    // Events are emitted only here, from the records the scan returned.
    report_slot_failures(records, count);
    events = events_end();
    uint32_t kept = keep_listed_tokens(records, count);
    ASSERT_EQ(kept, 1u);
    EXPECT_EQ(records[0].slot_id, 0u);
    EXPECT_NE(records[0].certificate, nullptr);
    // Freed with the scan's count of 4, not with kept.
    free_token_records(records, count);
    if (events_observable()) {
        // The events must come in slot order: slot 2's token info, then slot 3's search, then slot
        // 3's close. A missing event gives npos, the largest value, so the comparisons fail on it.
        size_t token_info = events.find("C_GetTokenInfo()");
        size_t search = events.find("H_FindAuthenticationCertificate()");
        size_t close = events.find("C_CloseSession()");
        ASSERT_NE(close, std::string::npos) << events;
        EXPECT_LT(token_info, search) << events;
        EXPECT_LT(search, close) << events;
    }
    expect_cryptoki_events(
        events, {{MSG_CRYPTOKI_WARNING, "C_GetTokenInfo()", "CKR_DEVICE_ERROR"},
                 {MSG_CRYPTOKI_WARNING, "H_FindAuthenticationCertificate()", "CKR_FUNCTION_FAILED"},
                 {MSG_CRYPTOKI_WARNING, "C_CloseSession()", "CKR_DEVICE_REMOVED"}});
}

// Each role takes the first certificate, in the order the card delivers them,
// that has all of its wanted and none of its excluded key-usage bits.
TEST_F(VirtualReader, EachCertificateRoleFindsItsOwnCertificate)
{
    card_spec spec = card("VAV-pas 00001");
    // The roles are checked against this order. Authentication skips 02 because of its
    // nonRepudiation bit and takes 03. Non-repudiation skips 01 because of its keyCertSign bit and
    // takes 02. Encryption skips 03 because of its digitalSignature bit and takes 04.
    const std::pair<const char *, unsigned> certs[] = {
        {"01", ku_non_repudiation | ku_key_cert_sign},
        {"02", ku_digital_signature | ku_non_repudiation},
        {"03", ku_digital_signature | ku_key_encipherment},
        {"04", ku_key_encipherment},
    };
    spec.certs.clear();
    for (const auto &c : certs) {
        cert_spec cert;
        cert.id_hex = c.first;
        cert.key_usage = c.second;
        spec.certs.push_back(cert);
    }
    insert_card(root, 1, spec);

    struct Case {
        const char *role;
        CK_RV (*find)(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR);
        uint8_t id;
    };
    const Case cases[] = {
        {"authentication", H_FindAuthenticationCertificate, 0x03},
        {"non-repudiation", H_FindNonRepudiationCertificate, 0x02},
        {"encryption", H_FindEncryptionCertificate, 0x04},
    };
    CK_SESSION_HANDLE session = 0;
    // Slot 1 is reader 1, and the search functions are called directly on this session.
    ASSERT_EQ(cards.functions->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.role);
        CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
        ASSERT_EQ(c.find(cards.functions, session, &certificate), CKR_OK);
        uint8_t id[8] = {};
        CK_ATTRIBUTE attribute = {CKA_ID, id, sizeof id};
        ASSERT_EQ(cards.functions->C_GetAttributeValue(session, certificate, &attribute, 1),
                  CKR_OK);
        // A length of 1 shows the certificate's CKA_ID is a single byte, which is then compared
        // with the case.
        EXPECT_EQ(attribute.ulValueLen, 1u);
        EXPECT_EQ(id[0], c.id);
    }
    EXPECT_EQ(cards.functions->C_CloseSession(session), CKR_OK);
}

// The list is asked for with room to spare, so no size query comes first: a
// failure of that alone changes nothing, one of the real call fails the list.
TEST_F(VirtualReader, SlotListFailuresFailTheWholeList)
{
    struct Case {
        const char *function;
        const char *reported; // null: the list is had
    };
    // A failure set only on the size query has no effect, since that query is never made. A
    // failure on the buffer call, named or not, is reported as "C_GetSlotList(non-NULL)" and fails
    // the list.
    const Case cases[] = {{"C_GetSlotList(NULL)", nullptr},
                          {"C_GetSlotList(buf)", "C_GetSlotList(non-NULL)"},
                          {"C_GetSlotList", "C_GetSlotList(non-NULL)"}};
    insert_card(root, 0, card("VAV-pas 00000"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        clear_failures(root, -1);
        set_failure(root, -1, c.function, CKR_GENERAL_ERROR);
        events_begin();
        TokenRecord *records = nullptr;
        uint32_t count = 0;
        bool ok = get_token_list(&cards, CK_TRUE, &records, &count);
        std::string events = events_end();
        EXPECT_EQ(ok, c.reported == nullptr);
        // On success the one card in reader 0 is listed. On failure the count is 0.
        EXPECT_EQ(count, c.reported == nullptr ? 1u : 0u);
        free_token_records(records, count);
        if (c.reported != nullptr)
            expect_cryptoki_events(events, {{MSG_CRYPTOKI_ERROR, c.reported, "CKR_GENERAL_ERROR"}});
        else
            expect_cryptoki_events(events, {});
    }
}

// The calls of one enumeration, from the reader's trace: a slow middleware
// pays for each. One C_GetSlotList when the slots fit, and per card nothing
// asked twice (the certificate's value comes from the search that judged it).
TEST_F(VirtualReader, OneEnumerationAsksEachThingOnce)
{
    insert_card(root, 0, card("VAV-pas 00000"));
    insert_card(root, 2, card("VAV-pas 00002"));
    insert_card(root, 3, card("OTHER 3")); // not a VAV card: no session
    std::string trace = root + "/trace";
    // The trace is emptied first, so the calls counted below start with this enumeration.
    std::ofstream(trace).close();
    std::ofstream(root + "/trace_calls").close();
    TokenRecord *records = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(get_token_list(&cards, CK_TRUE, &records, &count));
    free_token_records(records, count);
    std::filesystem::remove(root + "/trace_calls");
    EXPECT_EQ(count, 2u);

    std::map<std::string, int> calls;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" call ");
        // " call " is six characters long, so the rest of the line is the function's name. Lines
        // without it are not counted.
        if (at != std::string::npos)
            calls[line.substr(at + 6)]++;
    }
    std::filesystem::remove(trace);
    // Three readers hold cards, so slot and token info are each asked for three times. Only the
    // two VAV cards open a session and run one search, so they account for two each and four
    // C_GetAttributeValue calls in total.
    const std::map<std::string, int> expected = {
        {"C_GetSlotList", 1},       {"C_GetSlotInfo", 3},      {"C_GetTokenInfo", 3},
        {"C_OpenSession", 2},       {"C_FindObjectsInit", 2},  {"C_FindObjects", 2},
        {"C_GetAttributeValue", 4}, {"C_FindObjectsFinal", 2}, {"C_CloseSession", 2},
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(VirtualReader, WaitForSlotEventReturnsTheChangedSlotOrFails)
{
    // Forget the changes of earlier tests.
    CK_SLOT_ID slot = 0;
    // Pending events from earlier tests are drained with CKF_DONT_BLOCK until the library reports
    // none, so the next wait sees only the insertion below.
    while (cards.functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
    insert_card(root, 3, card("VAV-pas 00003"));
    // Preset to a slot no reader has, so the check shows the call wrote slot 3.
    slot = 99;
    EXPECT_EQ(await_slot_event(&cards, &slot), CKR_OK);
    EXPECT_EQ(slot, 3u);

    // A module-wide failure of the wait is handed back unchanged.
    set_failure(root, -1, "C_WaitForSlotEvent", CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(await_slot_event(&cards, &slot), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(VirtualReader, QuerySlot)
{
    insert_card(root, 1, card("VAV-pas 00001"));
    CK_SLOT_ID slot = 1;
    char *text = nullptr;
    const char *failure = "unset";
    events_begin();
    bool ok = describe_slot(&cards, &slot, &text, &failure);
    std::string events = events_end();
    ASSERT_TRUE(ok);
    EXPECT_EQ(failure, nullptr);
    std::string description = text;
    free(text);
    EXPECT_EQ(description.rfind("I{\"slot_id\":1,\"slot\":{", 0), 0u) << description;
    // The token part follows the slot part, starting with the default card's serial.
    EXPECT_NE(description.find("},\"token\":{\"serial\":\"00042\""), std::string::npos)
        << description;
    EXPECT_NE(description.find("\"label\":\"VAV-pas 00001\""), std::string::npos) << description;
    EXPECT_EQ(description.find("public_key"), std::string::npos) << description;
    expect_cryptoki_events(events, {});

    // No memory for the text: a failure name, no event.
    events_begin();
    // With allocations failing, the description fails as CKR_HOST_MEMORY, and no event is emitted.
    alloc_fail_after(0);
    ok = describe_slot(&cards, &slot, &text, &failure);
    alloc_fail_never();
    events = events_end();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(failure, "CKR_HOST_MEMORY");
    expect_cryptoki_events(events, {});

    struct Case {
        const char *what;
        CK_SLOT_ID slot;
        const char *function;
        CK_RV rv;
        const char *failure;
        std::vector<Event> events;
    };
    // An empty slot fails with "UNKNOWN" and no event. Unlike in enumeration, an unrecognised
    // token is an error here. A token-info failure names its code but is only a warning.
    const Case cases[] = {
        {"empty slot", 0, nullptr, CKR_OK, "UNKNOWN", {}},
        {"no such slot",
         77,
         nullptr,
         CKR_OK,
         "CKR_SLOT_ID_INVALID",
         {{MSG_CRYPTOKI_ERROR, "C_GetSlotInfo()", "CKR_SLOT_ID_INVALID"}}},
        // Here a card that is not recognised is no reason for silence.
        {"slot not recognised",
         1,
         "C_GetSlotInfo",
         CKR_TOKEN_NOT_RECOGNIZED,
         "CKR_TOKEN_NOT_RECOGNIZED",
         {{MSG_CRYPTOKI_ERROR, "C_GetSlotInfo()", "CKR_TOKEN_NOT_RECOGNIZED"}}},
        {"token information fails",
         1,
         "C_GetTokenInfo",
         CKR_DEVICE_ERROR,
         "CKR_DEVICE_ERROR",
         {{MSG_CRYPTOKI_WARNING, "C_GetTokenInfo()", "CKR_DEVICE_ERROR"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The card inserted above stays in reader 1, and only its failures are reset per case.
        clear_failures(root, 1);
        if (c.function != nullptr)
            set_failure(root, 1, c.function, c.rv);
        slot = c.slot;
        // Preset to a non-null dummy, so the check shows a failure resets the text to null.
        text = reinterpret_cast<char *>(1);
        events_begin();
        ok = describe_slot(&cards, &slot, &text, &failure);
        events = events_end();
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, nullptr);
        EXPECT_STREQ(failure, c.failure);
        expect_cryptoki_events(events, c.events);
    }
}

TEST_F(VirtualReader, VerifyPin)
{
    struct Case {
        const char *what;
        int tries_left;
        const char *pin;
        const char *function;
        CK_RV rv;
        bool ok;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"right PIN", -1, "1234", nullptr, CKR_OK, true, {}},
        {"wrong PIN",
         -1,
         "4321",
         nullptr,
         CKR_OK,
         false,
         {{MSG_CRYPTOKI_ERROR, "C_Login()", "CKR_PIN_INCORRECT"}}},
        {"locked PIN",
         0,
         "1234",
         nullptr,
         CKR_OK,
         false,
         {{MSG_CRYPTOKI_ERROR, "C_Login()", "CKR_PIN_LOCKED"}}},
        {"no session",
         -1,
         "1234",
         "C_OpenSession",
         CKR_SESSION_COUNT,
         false,
         {{MSG_CRYPTOKI_ERROR, "C_OpenSession()", "CKR_SESSION_COUNT"}}},
        {"closing fails after a good login",
         -1,
         "1234",
         "C_CloseSession",
         CKR_DEVICE_ERROR,
         true,
         {{MSG_CRYPTOKI_ERROR, "C_CloseSession()", "CKR_DEVICE_ERROR"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        card_spec spec = card("VAV-pas 00002");
        spec.pin_tries_left = c.tries_left;
        insert_card(root, 2, spec);
        if (c.function != nullptr)
            set_failure(root, 2, c.function, c.rv);
        CK_SLOT_ID slot = 2;
        const char *failure = "unset";
        events_begin();
        // pin(c.pin) builds a temporary string, which lives until this statement ends and so for
        // the whole call.
        bool ok = verify(&cards, &slot, pin(c.pin), strlen(c.pin), &failure);
        std::string events = events_end();
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(failure, nullptr);
        } else {
            ASSERT_NE(failure, nullptr);
            // On failure the name is the return code of the case's first expected event. A failed
            // close after a good login still counts as success.
            EXPECT_STREQ(failure, c.events[0].value);
        }
        expect_cryptoki_events(events, c.events);
        // The PIN's digits must never appear in the events, whether the check passes or fails.
        EXPECT_EQ(events.find(c.pin), std::string::npos) << "a PIN reached the event log";
    }
}

// Three wrong PINs lock the card: the locking try still says
// CKR_PIN_INCORRECT, the right PIN afterwards CKR_PIN_LOCKED.
TEST_F(VirtualReader, WrongPinsLockTheCard)
{
    insert_card(root, 0, card("VAV-pas 00000"));
    CK_SLOT_ID slot = 0;
    const char *failure = nullptr;
    // Each of the three wrong tries, including the one that locks the card, reports
    // CKR_PIN_INCORRECT.
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(verify(&cards, &slot, pin("0000"), 4, &failure));
        EXPECT_STREQ(failure, "CKR_PIN_INCORRECT");
    }
    // Once locked, even the right PIN fails, with CKR_PIN_LOCKED.
    EXPECT_FALSE(verify(&cards, &slot, pin("1234"), 4, &failure));
    EXPECT_STREQ(failure, "CKR_PIN_LOCKED");
}

// The reader keeps the files it reads at every call in memory while nothing
// changes under its directories: a file rewritten in place, a failure added
// and taken away, a card swapped, must each be seen at the very next call.
TEST_F(VirtualReader, SeesEachOutsideChangeAtTheNextCall)
{
    // Reader 1's card is read from files in this directory, such as "pin" and "fail".
    const std::string card_dir = root + "/reader1/card";
    auto rewrite = [](const std::string &path, const std::string &text) {
        // The file is truncated and rewritten in place, not replaced by a new file.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    };
    insert_card(root, 1, card("VAV-pas 00001"));
    CK_SLOT_ID slot = 1;
    const char *failure = nullptr;
    EXPECT_TRUE(verify(&cards, &slot, pin("1234"), 4, &failure));

    rewrite(card_dir + "/pin", "5678");
    EXPECT_FALSE(verify(&cards, &slot, pin("1234"), 4, &failure));
    EXPECT_STREQ(failure, "CKR_PIN_INCORRECT");
    EXPECT_TRUE(verify(&cards, &slot, pin("5678"), 4, &failure));

    // A line in the fail file has the form call=code, and the change must take effect at the next
    // login.
    rewrite(card_dir + "/fail", "C_Login=CKR_DEVICE_ERROR\n");
    EXPECT_FALSE(verify(&cards, &slot, pin("5678"), 4, &failure));
    EXPECT_STREQ(failure, "CKR_DEVICE_ERROR");
    rewrite(card_dir + "/fail", "");
    EXPECT_TRUE(verify(&cards, &slot, pin("5678"), 4, &failure));

    remove_card(root, 1);
    // With no card in the slot the login fails.
    EXPECT_FALSE(verify(&cards, &slot, pin("5678"), 4, &failure));
    // The swapped card has the same label but a different PIN, so a stale copy of the old card
    // would still accept "5678".
    card_spec other = card("VAV-pas 00001");
    other.pin = "4321";
    insert_card(root, 1, other);
    EXPECT_TRUE(verify(&cards, &slot, pin("4321"), 4, &failure));
}

TEST_F(VirtualReader, SignsTwoItemsThatVerifyWithTheCertificate)
{
    insert_card(root, 1, card("VAV-pas 00001"));
    bytes first = {'f', 'i', 'r', 's', 't'};
    bytes second(36, 0x5A);
    std::string input = base64_of(first) + "," + base64_of(second);
    std::vector<char> buffer(input.begin(), input.end());
    buffer.push_back('\0');
    CK_SLOT_ID slot = 1;
    char *result = nullptr;
    const char *failure = "unset";
    events_begin();
    bool ok = sign_data_items(&cards, &slot, pin("1234"), 4, buffer.data(), input.size(), &result,
                              &failure);
    std::string events = events_end();
    ASSERT_TRUE(ok) << failure << events;
    EXPECT_EQ(failure, nullptr);
    std::vector<std::string> signatures = signatures_of(result);
    free(result);
    ASSERT_EQ(signatures.size(), 2u);
    // The certificate under the default id is checked, since its key made the signatures.
    byte_string der = card_certificate(root, 1);
    const bytes *items[] = {&first, &second};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(signatures[i].size(), 344u);
        bytes signature = from_base64(signatures[i]);
        EXPECT_TRUE(verify_signature(der, byte_string(items[i]->begin(), items[i]->end()),
                                     byte_string(signature.begin(), signature.end())))
            << "item " << i;
    }
    expect_cryptoki_events(events, {});

    // The fuzzer's mode: the padded block that would be signed, unsigned.
    set_mode(root, 1, "unsigned_signatures", "1");
    // The buffer is refilled because the first call decoded it in place.
    buffer.assign(input.begin(), input.end()); // the first call decoded it in place
    buffer.push_back('\0');
    ASSERT_TRUE(sign_data_items(&cards, &slot, pin("1234"), 4, buffer.data(), input.size(), &result,
                                &failure))
        << failure;
    signatures = signatures_of(result);
    free(result);
    ASSERT_EQ(signatures.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        bytes block(256, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[255 - items[i]->size()] = 0x00;
        std::copy(items[i]->begin(), items[i]->end(), block.end() - items[i]->size());
        EXPECT_EQ(from_base64(signatures[i]), block) << "item " << i;
    }
}

TEST_F(VirtualReader, SigningFailuresNameTheFailingCall)
{
    struct Case {
        const char *what;
        const char *pin;
        int key_copies;
        const char *function;
        CK_RV rv;
        bool ok;
        const char *failure;
        std::vector<Event> events;
    };
    // key_copies 0 or 2 means the key search finds no single key. A failed C_FindObjectsInit is
    // reported under the certificate search. A failed logout after signing is only a warning, and
    // a failed close is an error, yet both keep the signatures.
    const Case cases[] = {
        {"wrong PIN: no logout without a login",
         "9999",
         1,
         nullptr,
         CKR_OK,
         false,
         "CKR_PIN_INCORRECT",
         {{MSG_CRYPTOKI_ERROR, "C_Login()", "CKR_PIN_INCORRECT"}}},
        {"no session",
         "1234",
         1,
         "C_OpenSession",
         CKR_SESSION_COUNT,
         false,
         "CKR_SESSION_COUNT",
         {{MSG_CRYPTOKI_ERROR, "C_OpenSession()", "CKR_SESSION_COUNT"}}},
        {"no private key",
         "1234",
         0,
         nullptr,
         CKR_OK,
         false,
         "CKR_FUNCTION_FAILED",
         {{MSG_CRYPTOKI_ERROR, "H_FindCertificatePrivateKey()", "CKR_FUNCTION_FAILED"}}},
        {"two private keys",
         "1234",
         2,
         nullptr,
         CKR_OK,
         false,
         "CKR_FUNCTION_FAILED",
         {{MSG_CRYPTOKI_ERROR, "H_FindCertificatePrivateKey()", "CKR_FUNCTION_FAILED"}}},
        {"search fails",
         "1234",
         1,
         "C_FindObjectsInit",
         CKR_DEVICE_ERROR,
         false,
         "CKR_DEVICE_ERROR",
         {{MSG_CRYPTOKI_ERROR, "H_FindAuthenticationCertificate()", "CKR_DEVICE_ERROR"}}},
        {"sign init fails",
         "1234",
         1,
         "C_SignInit",
         CKR_KEY_FUNCTION_NOT_PERMITTED,
         false,
         "CKR_KEY_FUNCTION_NOT_PERMITTED",
         {{MSG_CRYPTOKI_ERROR, "C_SignInit()", "CKR_KEY_FUNCTION_NOT_PERMITTED"}}},
        {"length check fails",
         "1234",
         1,
         "C_Sign(NULL)",
         CKR_DEVICE_ERROR,
         false,
         "CKR_DEVICE_ERROR",
         {{MSG_CRYPTOKI_ERROR, "C_Sign() for length check", "CKR_DEVICE_ERROR"}}},
        {"signing fails",
         "1234",
         1,
         "C_Sign(buf)",
         CKR_DEVICE_MEMORY,
         false,
         "CKR_DEVICE_MEMORY",
         {{MSG_CRYPTOKI_ERROR, "C_Sign()", "CKR_DEVICE_MEMORY"}}},
        {"logout fails after signing: a warning",
         "1234",
         1,
         "C_Logout",
         CKR_DEVICE_ERROR,
         true,
         nullptr,
         {{MSG_CRYPTOKI_WARNING, "C_Logout()", "CKR_DEVICE_ERROR"}}},
        {"closing fails after signing",
         "1234",
         1,
         "C_CloseSession",
         CKR_DEVICE_ERROR,
         true,
         nullptr,
         {{MSG_CRYPTOKI_ERROR, "C_CloseSession()", "CKR_DEVICE_ERROR"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        card_spec spec = card("VAV-pas 00001");
        spec.certs[0].key_copies = c.key_copies;
        insert_card(root, 1, spec);
        if (c.function != nullptr)
            set_failure(root, 1, c.function, c.rv);
        char input[] = "aGVsbG8=,d29ybGQ=";
        CK_SLOT_ID slot = 1;
        // Preset to a non-null dummy, so a failure must reset it to null.
        char *result = reinterpret_cast<char *>(1);
        const char *failure = "unset";
        events_begin();
        bool ok = sign_data_items(&cards, &slot, pin(c.pin), strlen(c.pin), input, strlen(input),
                                  &result, &failure);
        std::string events = events_end();
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(failure, nullptr);
            EXPECT_EQ(signatures_of(result).size(), 2u);
            free(result);
        } else {
            EXPECT_EQ(result, nullptr);
            EXPECT_STREQ(failure, c.failure);
        }
        expect_cryptoki_events(events, c.events);
    }
}

// A library that answers a length beyond the buffer it was given, or one that
// would wrap the size arithmetic, fails like a library that returns
// CKR_GENERAL_ERROR: the card is left out or the command fails, and nothing
// is read or written past a buffer.
TEST_F(VirtualReader, LyingLengthsFailLikeAFailingLibrary)
{
    struct Case {
        const char *what;
        int reader; // where the mode goes; -1: module-wide
        const char *key;
        const char *value;
        const char *call; // C_GetAttributeValue call the lie is limited to, or null
        std::vector<Event> events;
    };
    const Case enumeration[] = {
        {"slot list longer than the buffer",
         -1,
         "lie_slot_count",
         "3",
         nullptr,
         {{MSG_CRYPTOKI_ERROR, "C_GetSlotList(non-NULL)", "CKR_GENERAL_ERROR"}}},
        {"object list longer than asked for",
         1,
         "lie_object_count",
         "2",
         nullptr,
         {{MSG_CRYPTOKI_WARNING, "H_FindAuthenticationCertificate()", "CKR_GENERAL_ERROR"}}},
        {"certificate value longer than its buffer in the search",
         1,
         "lie_value_length",
         "64",
         nullptr,
         {{MSG_CRYPTOKI_WARNING, "H_FindAuthenticationCertificate()", "CKR_GENERAL_ERROR"}}},
        // A size to allocate only in name: no allocation of it is tried.
        {"certificate length unavailable with a success",
         1,
         "unavailable_value_length",
         "1",
         nullptr,
         {{MSG_CRYPTOKI_WARNING, "H_FindAuthenticationCertificate()", "CKR_GENERAL_ERROR"}}},
    };
    for (const Case &c : enumeration) {
        SCOPED_TRACE(c.what);
        SetUp();
        insert_card(root, 1, card("VAV-pas 00001"));
        set_mode(root, c.reader, c.key, c.value);
        // lie_value_call limits the value-length lie to one numbered C_GetAttributeValue call, so
        // the certificate search before it is unaffected.
        if (c.call != nullptr)
            set_mode(root, c.reader, "lie_value_call", c.call);
        TokenRecord *records = nullptr;
        uint32_t count = 0;
        events_begin();
        bool ok = get_token_list(&cards, CK_TRUE, &records, &count);
        std::string events = events_end();
        // A module-wide lie fails the whole slot list. A lie limited to reader 1 only drops that
        // card, so the list succeeds but is empty.
        EXPECT_EQ(ok, c.reader != -1);
        EXPECT_EQ(count, 0u);
        free_token_records(records, count);
        expect_cryptoki_events(events, c.events);
    }

    const Case signing[] = {
        {"signature length that wraps the size of the signature block",
         1,
         "huge_signature_length",
         "1",
         nullptr,
         {{MSG_CRYPTOKI_ERROR, "C_Sign() for length check", "CKR_GENERAL_ERROR"}}},
        {"signature longer than its buffer",
         1,
         "lie_signature_length",
         "16",
         nullptr,
         {{MSG_CRYPTOKI_ERROR, "C_Sign()", "CKR_GENERAL_ERROR"}}},
        {"key identifier longer than its buffer",
         1,
         "lie_value_length",
         "64",
         "4", // after the certificate search: CKA_ID of the key search
         {{MSG_CRYPTOKI_ERROR, "H_FindCertificatePrivateKey()", "CKR_GENERAL_ERROR"}}},
    };
    for (const Case &c : signing) {
        SCOPED_TRACE(c.what);
        SetUp();
        insert_card(root, 1, card("VAV-pas 00001"));
        set_mode(root, c.reader, c.key, c.value);
        if (c.call != nullptr)
            set_mode(root, c.reader, "lie_value_call", c.call);
        char input[] = "aGVsbG8=,d29ybGQ=";
        CK_SLOT_ID slot = 1;
        char *result = nullptr;
        const char *failure = nullptr;
        events_begin();
        bool ok =
            sign_data_items(&cards, &slot, pin("1234"), 4, input, strlen(input), &result, &failure);
        std::string events = events_end();
        EXPECT_FALSE(ok);
        EXPECT_EQ(result, nullptr);
        // Every lie fails the command as CKR_GENERAL_ERROR, just as a library returning that code
        // would.
        EXPECT_STREQ(failure, "CKR_GENERAL_ERROR");
        expect_cryptoki_events(events, c.events);
    }
}

// A key search whose second C_FindObjects fails has not shown the key to be
// the only one: the signature is refused.
TEST_F(VirtualReader, FailingSecondKeySearchCallIsNoUniqueKey)
{
    insert_card(root, 1, card("VAV-pas 00001"));
    // The first C_FindObjects finds the key, but the next one fails, so the key is not shown to be
    // the only one.
    set_failure(root, 1, "C_FindObjects(next)", CKR_DEVICE_ERROR);
    char input[] = "aGVsbG8=";
    CK_SLOT_ID slot = 1;
    char *result = nullptr;
    const char *failure = nullptr;
    events_begin();
    bool ok =
        sign_data_items(&cards, &slot, pin("1234"), 4, input, strlen(input), &result, &failure);
    std::string events = events_end();
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, nullptr);
    EXPECT_STREQ(failure, "CKR_DEVICE_ERROR");
    // The failure of the second call is reported under the key search with the code the library
    // returned.
    expect_cryptoki_events(
        events, {{MSG_CRYPTOKI_ERROR, "H_FindCertificatePrivateKey()", "CKR_DEVICE_ERROR"}});
}

TEST_F(VirtualReader, ChangePin)
{
    struct Case {
        const char *what;
        const char *old_pin;
        const char *function;
        CK_RV rv;
        bool ok;
        std::vector<Event> events;
    };
    // A wrong old PIN is rejected by C_SetPIN. A failed close after the change is an error event,
    // yet the change stands.
    const Case cases[] = {
        {"right PIN", "1234", nullptr, CKR_OK, true, {}},
        {"wrong PIN",
         "4321",
         nullptr,
         CKR_OK,
         false,
         {{MSG_CRYPTOKI_ERROR, "C_SetPIN()", "CKR_PIN_INCORRECT"}}},
        {"no session",
         "1234",
         "C_OpenSession",
         CKR_SESSION_COUNT,
         false,
         {{MSG_CRYPTOKI_ERROR, "C_OpenSession()", "CKR_SESSION_COUNT"}}},
        {"new PIN refused",
         "1234",
         "C_SetPIN",
         CKR_PIN_LEN_RANGE,
         false,
         {{MSG_CRYPTOKI_ERROR, "C_SetPIN()", "CKR_PIN_LEN_RANGE"}}},
        {"closing fails after the change",
         "1234",
         "C_CloseSession",
         CKR_DEVICE_ERROR,
         true,
         {{MSG_CRYPTOKI_ERROR, "C_CloseSession()", "CKR_DEVICE_ERROR"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        insert_card(root, 3, card("VAV-pas 00003"));
        if (c.function != nullptr)
            set_failure(root, 3, c.function, c.rv);
        CK_SLOT_ID slot = 3;
        const char *failure = "unset";
        events_begin();
        bool ok =
            change(&cards, &slot, pin(c.old_pin), strlen(c.old_pin), pin("86420"), 5, &failure);
        std::string events = events_end();
        EXPECT_EQ(ok, c.ok);
        // card_pin reads the PIN from the reader's files. Only a successful change leaves the new
        // PIN; every failure leaves the default "1234".
        EXPECT_EQ(card_pin(root, 3), c.ok ? "86420" : "1234");
        if (c.ok) {
            EXPECT_EQ(failure, nullptr);
        } else {
            ASSERT_NE(failure, nullptr);
            // As in VerifyPin, the failure name is the code of the first expected event.
            EXPECT_STREQ(failure, c.events[0].value);
        }
        expect_cryptoki_events(events, c.events);
    }
}

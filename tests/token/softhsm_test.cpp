// Enumeration and card operations against SoftHSM2 tokens, with signatures
// checked by OpenSSL against the certificate's key.
#include "tests/support/configured_library.h"
#include "token/token_record.h"
#include "events/message_ids.h"
#include "platform/alloc.h"
#include "tests/support/events_capture.h"
#include "tests/token/reported_operations.h"
#include "tests/token/softhsm_cards.h"
#include "link/link_internal.h"
#include "link/protocol.h"
#include "token/card_operations.h"
#include "token/cryptoki_binding.h"
#include "token/enumeration.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>

// Tokens: 0001 a full card (a non-repudiation certificate beside the
// authentication one), 0002 the same under a label in capitals, 0003 only a
// non-repudiation certificate, 0004 two private keys for the authentication
// certificate, 0005 for PIN changes, and a token of another kind.
static const char *const LABELS[] = {"VAV-pas 0001", "VAV-PAS 0002", "VAV-pas 0003",
                                     "VAV-pas 0004", "VAV-pas 0005", "Other 0006"};
// Maps each token label to the DER of the authentication certificate put on it during suite setup,
// and the list test compares records against it. Token 0003 gets no entry because it has no
// authentication certificate.
static std::map<std::string, bytes> authentication_certificates;

// The test's own bound library.
static cryptoki_module cards;

// All tests in the suite share one set of SoftHSM tokens and one bound library, and both are built
// once in SetUpTestSuite.
class SoftHsmCards : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // A non-null function list means the library is already started, for example on a repeated
        // run in the same process. Tokens must be made before the library is initialised, so the
        // second setup is skipped.
        if (cards.functions != nullptr)
            return;
        // Makes one token per entry of LABELS, in that order, all with the PINs from the header.
        softhsm_setup(std::vector<std::string>(std::begin(LABELS), std::end(LABELS)));
        // The service finds its Cryptoki library through this configuration, so it must be written
        // before configured_cryptoki_library() reads it.
        write_service_config(std::string("CryptokiLibrary=") + SOFTHSM_LIBRARY + "\n");
        ASSERT_TRUE(start_test_library(configured_cryptoki_library(), &cards));

        // Every certificate and private key uses this one key, so signature_verifies(test_key(),
        // ...) can check a signature from any card.
        EVP_PKEY *key = test_key();
        // The authentication certificate goes under CKA_ID 1 and the non-repudiation one under
        // CKA_ID 2, and each sits beside its private key with the same id.
        bytes authentication = make_certificate(key, "critical,digitalSignature,keyEncipherment");
        bytes non_repudiation = make_certificate(key, "critical,nonRepudiation");
        // Token 0003 gets only this pair, so it has no authentication certificate. That is why
        // enumeration leaves it out and signing on it fails in the certificate search.
        for (const char *label : {"VAV-pas 0001", "VAV-pas 0003"}) {
            put_certificate(&cards, slot_of(&cards, label), non_repudiation, 2);
            put_private_key(&cards, slot_of(&cards, label), key, 2);
        }
        // Tokens 0002 and 0006 get a full authentication pair too, so when they are left out of
        // the list the cause is their label alone.
        for (const char *label :
             {"VAV-pas 0001", "VAV-PAS 0002", "VAV-pas 0004", "VAV-pas 0005", "Other 0006"}) {
            put_certificate(&cards, slot_of(&cards, label), authentication, 1);
            put_private_key(&cards, slot_of(&cards, label), key, 1);
            authentication_certificates[label] = authentication;
        }
        // A second private key with id 1 on 0004 gives the authentication certificate two matching
        // keys. The list still holds 0004, but signing on it fails in H_FindCertificatePrivateKey.
        put_private_key(&cards, slot_of(&cards, "VAV-pas 0004"), key, 1);
    }
};

// A Cryptoki token label is a fixed-width field padded with blanks and has no terminator. This
// trims the trailing blanks. For an all-blank label, find_last_not_of gives npos, and npos + 1
// wraps to 0, which yields an empty string.
static std::string label_of(const TokenRecord &record)
{
    std::string text(reinterpret_cast<const char *>(record.token.label), sizeof record.token.label);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Card operations take the PIN as bytes with a separate length, so no terminator is read.
static const unsigned char *pin(const char *text)
{
    return reinterpret_cast<const unsigned char *>(text);
}

TEST_F(SoftHsmCards, TokenListHoldsTheVavCardsWithAnAuthenticationCertificate)
{
    events_begin();
    TokenRecord *records = nullptr;
    // Preset to 99 rather than 0, so the loop and the expectations below depend on the count the
    // call writes.
    uint32_t count = 99;
    bool ok = get_token_list(&cards, CK_TRUE, &records, &count);
    std::string events = events_end();
    ASSERT_TRUE(ok) << events;

    // Expected in the library's slot order.
    CK_SLOT_ID slots[16];
    // There is room for 16 slots, enough for the six tokens. If more slots are reported,
    // C_GetSlotList fails and the assertion stops the test.
    CK_ULONG n = 16;
    ASSERT_EQ(cards.functions->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    std::vector<std::string> expected;
    for (CK_ULONG i = 0; i < n; i++) {
        // Only lowercase "VAV-pas" tokens with an authentication certificate are expected. 0002 is
        // out for its capitals, 0003 for its missing certificate, and 0006 for its label. They are
        // collected in slot order because records come in the library's slot order.
        for (const char *label : {"VAV-pas 0001", "VAV-pas 0004", "VAV-pas 0005"}) {
            if (slots[i] == slot_of(&cards, label))
                expected.push_back(label);
        }
    }
    std::vector<std::string> listed;
    for (uint32_t i = 0; i < count; i++) {
        std::string label = label_of(records[i]);
        listed.push_back(label);
        EXPECT_EQ(records[i].slot_id, slot_of(&cards, label));
        EXPECT_NE(records[i].slot.flags & CKF_TOKEN_PRESENT, 0u);
        // ASSERT rather than EXPECT, so a null certificate is never dereferenced in the comparison
        // below.
        ASSERT_NE(records[i].certificate, nullptr);
        EXPECT_EQ(base64_of(bytes(records[i].certificate,
                                  records[i].certificate + records[i].certificate_length)),
                  base64_of(authentication_certificates[label]));
    }
    EXPECT_EQ(listed, expected);
    // Freed with the count the call wrote.
    free_token_records(records, count);

    if (events_observable()) {
        // Only the card without an authentication certificate is worth a word.
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_WARNING,
                               {"H_FindAuthenticationCertificate()", "CKR_FUNCTION_FAILED"}),
                  1)
            << events;
        // The single warning in total is the one for 0003. Cards 0002 and 0006 are dropped for
        // their labels without any event, and 0004's second key plays no part in enumeration.
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_WARNING), 1) << events;
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR), 0) << events;
    }
}

// From each allocation of the enumeration on, every allocation fails: a failed
// slot list is reported as such, a card whose certificate cannot be read or
// kept is left out with one event of its own, and nothing leaks.
TEST_F(SoftHsmCards, TokenListSurvivesAllocationFailures)
{
    // successes is the number of allocations allowed before every later one fails. It grows by one
    // per round until the enumeration gets through with all three cards.
    for (int64_t successes = 0;; successes++) {
        SCOPED_TRACE(successes);
        // Caps the loop so that an enumeration that never succeeds cannot spin forever.
        ASSERT_LT(successes, 100);
        TokenRecord *records = nullptr;
        uint32_t count = 0;
        events_begin();
        alloc_fail_only(successes);
        bool ok = get_token_list(&cards, CK_TRUE, &records, &count);
        // Allocation failure is switched off before events_end, so collecting the events is not
        // affected by it.
        alloc_fail_never();
        std::string events = events_end();
        // Freed on both paths. A failed call must leave null records, which the check below
        // requires.
        free_token_records(records, count);
        // Three cards listed means no allocation failed, and the loop ends.
        if (ok && count == 3)
            break;
        if (!ok) {
            EXPECT_EQ(records, nullptr);
            if (events_observable()) {
                // A failed list reports a single malloc error with CKR_HOST_MEMORY.
                EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR, {"malloc()", "CKR_HOST_MEMORY"}),
                          1)
                    << events;
            }
        } else if (events_observable()) {
            // Card 0003 has no authentication certificate and is always left out.
            int left_out = static_cast<int>(3 - count) + 1;
            // Each good card missing from the list must account for one out-of-memory event, and
            // 0003 always adds its certificate-search warning. For example, count 1 gives left_out
            // = (3 - 1) + 1 = 3.
            EXPECT_EQ(count_events(events, MSG_OUT_OF_MEMORY) +
                          count_events(events, MSG_CRYPTOKI_WARNING,
                                       {"H_FindAuthenticationCertificate()"}),
                      left_out)
                << events;
        }
    }
}

TEST_F(SoftHsmCards, SlotEventsUnsupportedByTheLibraryEndTheWait)
{
    CK_SLOT_ID slot = 0;
    // The test expects SoftHSM to return CKR_FUNCTION_NOT_SUPPORTED here, and await_slot_event
    // must hand that back instead of blocking.
    EXPECT_EQ(await_slot_event(&cards, &slot), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(SoftHsmCards, QuerySlotDescribesTheTokenWithoutItsCertificate)
{
    CK_SLOT_ID slot = slot_of(&cards, "VAV-pas 0001");
    char *text = nullptr;
    // Preset to a non-null text, so the next check shows that a success writes null.
    const char *failure = "unset";
    ASSERT_TRUE(describe_slot(&cards, &slot, &text, &failure));
    EXPECT_EQ(failure, nullptr);
    std::string description = text;
    free(text);
    // rfind with position 0 only matches at the start, so this checks that the description begins
    // with "I{" and this slot's id.
    EXPECT_EQ(description.rfind("I{\"slot_id\":" + std::to_string(slot) + ",", 0), 0u)
        << description;
    EXPECT_NE(description.find("\"label\":\"VAV-pas 0001\""), std::string::npos) << description;
    // The certificate's public key must not appear in a slot description.
    EXPECT_EQ(description.find("public_key"), std::string::npos) << description;
    EXPECT_EQ(description.back(), '}');

    events_begin();
    // A slot id the library does not know, so C_GetSlotInfo fails.
    CK_SLOT_ID missing = 0x7FFF0000;
    bool ok = describe_slot(&cards, &missing, &text, &failure);
    std::string events = events_end();
    EXPECT_FALSE(ok);
    // On failure no text is handed back, and the failure name is the Cryptoki return code.
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(failure, "CKR_SLOT_ID_INVALID");
    if (events_observable()) {
        EXPECT_EQ(
            count_events(events, MSG_CRYPTOKI_ERROR, {"C_GetSlotInfo()", "CKR_SLOT_ID_INVALID"}), 1)
            << events;
    }
}

TEST_F(SoftHsmCards, VerifyPin)
{
    CK_SLOT_ID slot = slot_of(&cards, "VAV-pas 0001");
    const char *failure = "unset";
    events_begin();
    bool right = verify(&cards, &slot, pin(USER_PIN), strlen(USER_PIN), &failure);
    std::string events = events_end();
    EXPECT_TRUE(right);
    EXPECT_EQ(failure, nullptr);
    // Checked even when events cannot be observed, since zero errors holds either way.
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR), 0) << events;

    events_begin();
    bool wrong = verify(&cards, &slot, pin("9999"), 4, &failure);
    events = events_end();
    EXPECT_FALSE(wrong);
    EXPECT_STREQ(failure, "CKR_PIN_INCORRECT");
    if (events_observable()) {
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR, {"C_Login()", "CKR_PIN_INCORRECT"}), 1)
            << events;
        // A wrong PIN must be named by its return code only, and its digits must never reach the
        // event log.
        EXPECT_EQ(events.find("9999"), std::string::npos) << "a PIN reached the event log";
    }
}

TEST_F(SoftHsmCards, SignsEachItemWithTheAuthenticationKey)
{
    struct Case {
        const char *what;
        std::vector<bytes> items;
        bool trailing_comma;
    };
    const bytes hello = {'h', 'e', 'l', 'l', 'o'};
    const bytes world = {'w', 'o', 'r', 'l', 'd', '!'};
    const bytes digest(32, 0xA5);
    // Items are Base64-encoded and joined by commas. An empty item encodes as empty text, so
    // hello, {}, world gives "aGVsbG8=,,d29ybGQh" and three signatures. A single empty item with
    // its trailing comma gives "," and one signature of empty data.
    const Case cases[] = {
        {"one item", {digest}, false},
        {"two items", {hello, world}, false},
        {"a trailing comma adds no item", {hello}, true},
        {"an empty item between two others", {hello, {}, world}, false},
        {"a single empty item", {{}}, true},
    };
    CK_SLOT_ID slot = slot_of(&cards, "VAV-pas 0001");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string input;
        for (size_t i = 0; i < c.items.size(); i++)
            input += (i > 0 ? "," : "") + base64_of(c.items[i]);
        if (c.trailing_comma)
            input += ",";
        // sign_data_items gets a writable copy with a terminator, since it decodes in place. The
        // length passed excludes the terminator.
        std::vector<char> buffer(input.begin(), input.end());
        buffer.push_back('\0');

        char *result = nullptr;
        const char *failure = "unset";
        events_begin();
        bool ok = sign_data_items(&cards, &slot, pin(USER_PIN), strlen(USER_PIN), buffer.data(),
                                  input.size(), &result, &failure);
        std::string events = events_end();
        ASSERT_TRUE(ok) << failure << events;
        EXPECT_EQ(failure, nullptr);
        std::vector<std::string> signatures = signatures_of(result);
        free(result);
        // There must be exactly one signature per item, so a trailing comma must not add an empty
        // one.
        ASSERT_EQ(signatures.size(), c.items.size());
        for (size_t i = 0; i < c.items.size(); i++) {
            // The signature is 256 bytes, which is 86 groups of three bytes (the last one padded),
            // and 4 × 86 = 344 Base64 characters.
            EXPECT_EQ(signatures[i].size(), 344u); // 256 bytes of a 2048-bit key
            EXPECT_TRUE(signature_verifies(test_key(), c.items[i], from_base64(signatures[i])))
                << "item " << i;
        }
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR), 0) << events;
    }
}

TEST_F(SoftHsmCards, SigningFailuresNameTheirCause)
{
    struct Event {
        uint32_t id;
        const char *call;
        const char *value;
    };
    struct Case {
        const char *what;
        const char *label;
        const char *pin;
        const char *input;
        const char *failure;
        std::vector<Event> events;
    };
    // Input errors fail with "UNKNOWN". "abc" is three characters, which is not a multiple of 4,
    // and '-' is outside the standard Base64 alphabet. Unlike enumeration, where a missing
    // certificate is a warning, it is an error when signing.
    const Case cases[] = {
        {"empty input", "VAV-pas 0001", USER_PIN, "", "UNKNOWN", {}},
        {"item length not a multiple of 4",
         "VAV-pas 0001",
         USER_PIN,
         "aGVsbG8=,abc",
         "UNKNOWN",
         {{MSG_BASE64_DECODE_FAILED, nullptr, nullptr}}},
        {"item with a character outside the alphabet",
         "VAV-pas 0001",
         USER_PIN,
         "aGV-bG8=",
         "UNKNOWN",
         {{MSG_BASE64_DECODE_FAILED, nullptr, nullptr}}},
        // A login that failed is not logged out: the login's event alone.
        {"wrong PIN",
         "VAV-pas 0001",
         "0000",
         "aGVsbG8=",
         "CKR_PIN_INCORRECT",
         {{MSG_CRYPTOKI_ERROR, "C_Login()", "CKR_PIN_INCORRECT"}}},
        {"no authentication certificate",
         "VAV-pas 0003",
         USER_PIN,
         "aGVsbG8=",
         "CKR_FUNCTION_FAILED",
         {{MSG_CRYPTOKI_ERROR, "H_FindAuthenticationCertificate()", "CKR_FUNCTION_FAILED"}}},
        {"two private keys",
         "VAV-pas 0004",
         USER_PIN,
         "aGVsbG8=",
         "CKR_FUNCTION_FAILED",
         {{MSG_CRYPTOKI_ERROR, "H_FindCertificatePrivateKey()", "CKR_FUNCTION_FAILED"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CK_SLOT_ID slot = slot_of(&cards, c.label);
        std::vector<char> buffer(c.input, c.input + strlen(c.input) + 1);
        // Preset to a non-null dummy that is never used, so the expectation below proves a failure
        // resets the result to null.
        char *result = reinterpret_cast<char *>(1);
        const char *failure = nullptr;
        events_begin();
        bool ok = sign_data_items(&cards, &slot, pin(c.pin), strlen(c.pin), buffer.data(),
                                  strlen(c.input), &result, &failure);
        std::string events = events_end();
        EXPECT_FALSE(ok);
        EXPECT_EQ(result, nullptr);
        EXPECT_STREQ(failure, c.failure);
        // Without observable events only the return value, result and failure name are checked.
        if (!events_observable())
            continue;
        int cryptoki_errors = 0;
        for (const Event &e : c.events) {
            if (e.call != nullptr) {
                EXPECT_EQ(count_events(events, e.id, {e.call, e.value}), 1) << events;
            } else {
                EXPECT_EQ(count_events(events, e.id), 1) << events;
            }
            // Base64 decode events are counted apart, so the total check below allows no Cryptoki
            // error beyond the expected ones.
            cryptoki_errors += e.id == MSG_CRYPTOKI_ERROR;
        }
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR), cryptoki_errors) << events;
    }
}

// Each allocation of the signing operation in turn fails: the failure name is
// always CKR_HOST_MEMORY, no result is handed back, and nothing leaks.
TEST_F(SoftHsmCards, SigningOutOfMemoryNamesHostMemory)
{
    CK_SLOT_ID slot = slot_of(&cards, "VAV-pas 0001");
    bool result_allocation_failed_silently = false;
    for (int64_t successes = 0;; successes++) {
        SCOPED_TRACE(successes);
        ASSERT_LT(successes, 100);
        // The array is rebuilt each round because the previous round's decoding may have changed
        // it in place.
        char input[] = "aGVsbG8=,d29ybGQ=";
        char *result = nullptr;
        const char *failure = nullptr;
        events_begin();
        alloc_fail_only(successes);
        bool ok = sign_data_items(&cards, &slot, pin(USER_PIN), strlen(USER_PIN), input,
                                  strlen(input), &result, &failure);
        alloc_fail_never();
        std::string events = events_end();
        // The first round with no failing allocation ends the loop and must produce both
        // signatures.
        if (ok) {
            EXPECT_EQ(signatures_of(result).size(), 2u);
            free(result);
            break;
        }
        EXPECT_EQ(result, nullptr);
        // Whichever allocation fails, the failure name is CKR_HOST_MEMORY and no result is handed
        // back.
        EXPECT_STREQ(failure, "CKR_HOST_MEMORY");
        // A failed round with no Cryptoki error event is taken as the failing allocation of the
        // result text itself. At least one round must show this when events are observable.
        if (count_events(events, MSG_CRYPTOKI_ERROR) == 0)
            result_allocation_failed_silently = true;
    }
    // The result text itself failing is not an event, only a failure name.
    EXPECT_TRUE(result_allocation_failed_silently || !events_observable());
}

TEST_F(SoftHsmCards, ChangePin)
{
    // Only token 0005 has its PIN changed, so the other tests keep USER_PIN.
    CK_SLOT_ID slot = slot_of(&cards, "VAV-pas 0005");
    const char *failure = "unset";
    ASSERT_TRUE(change(&cards, &slot, pin(USER_PIN), strlen(USER_PIN), pin("567890"), 6, &failure));
    EXPECT_EQ(failure, nullptr);
    // After the change the old PIN no longer logs in and the new one does.
    EXPECT_FALSE(verify(&cards, &slot, pin(USER_PIN), strlen(USER_PIN), &failure));
    EXPECT_TRUE(verify(&cards, &slot, pin("567890"), 6, &failure));

    events_begin();
    // The wrong old PIN is rejected by C_SetPIN itself, which reports CKR_PIN_INCORRECT.
    bool ok = change(&cards, &slot, pin("000000"), 6, pin(USER_PIN), strlen(USER_PIN), &failure);
    std::string events = events_end();
    EXPECT_FALSE(ok);
    EXPECT_STREQ(failure, "CKR_PIN_INCORRECT");
    if (events_observable()) {
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR, {"C_SetPIN()", "CKR_PIN_INCORRECT"}), 1)
            << events;
    }
    // Back to the first PIN, so the test can run again in the same process.
    EXPECT_TRUE(change(&cards, &slot, pin("567890"), 6, pin(USER_PIN), strlen(USER_PIN), &failure));
}

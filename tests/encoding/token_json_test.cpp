/*
 * Checks the JSON writer for PKCS#11 slot and token records against exact expected texts. Each
 * writer is called twice: first with a null output to measure, then into a heap buffer of exactly
 * the measured size, and the helpers below fail when the two passes disagree. The cases cover
 * string escaping and UTF-8 repair, trimming of blank-padded fields, versions, counts with special
 * values, flag names and lists. They also cover the heap-allocated whole document, its allocation
 * failure and the counting of the records of a built document. Most cases start from sample_token
 * or sample_empty_slot and change one field.
 */
#include "encoding/token_json.h"
#include "platform/alloc.h"
#include "tests/fuzz/json_check.h"
#include "tests/support/events_capture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Blank-fills the fixed-width field and copies the text over its start, cut at width and with no
// NUL. This is the padded form that trim_blank_padding undoes. SET_FIELD passes sizeof, so it only
// works on array members, not on pointers.
void set_field(CK_UTF8CHAR *field, size_t width, const char *text)
{
    memset(field, ' ', width);
    memcpy(field, text, strlen(text) < width ? strlen(text) : width);
}
#define SET_FIELD(field, text) set_field(field, sizeof field, text)

// The slot of both sample records: a reader without a token.
TokenRecord sample_empty_slot()
{
    TokenRecord r;
    memset(&r, 0, sizeof r);
    r.slot_id = 1;
    SET_FIELD(r.slot.slotDescription, "Card Reader 1");
    SET_FIELD(r.slot.manufacturerID, "Reader Maker");
    // Versions {1, 0} and {2, 5} must come out as "1.00" and "2.05" in both expected texts,
    // because the minor number always takes at least two digits.
    r.slot.hardwareVersion = {1, 0};
    r.slot.firmwareVersion = {2, 5};
    // These flags have no CKF_TOKEN_PRESENT, and sample_empty_slot_json accordingly has no "token"
    // member.
    r.slot.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    return r;
}

// A VAV card as the enumeration fills it in. The fields that are never written
// hold junk so that a leak of them shows.
TokenRecord sample_token()
{
    TokenRecord r = sample_empty_slot();
    // Only slot_id, the description and the flags differ from the empty slot. The reader maker and
    // the slot versions are the same in both expected texts.
    r.slot_id = 0;
    SET_FIELD(r.slot.slotDescription, "Card Reader 0");
    r.slot.flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    CK_TOKEN_INFO &t = r.token;
    SET_FIELD(t.serialNumber, "0001");
    t.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    SET_FIELD(t.label, "VAV-pas");
    SET_FIELD(t.manufacturerID, "Card Maker");
    SET_FIELD(t.model, "Model 1");
    t.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    t.ulSessionCount = 0;
    t.ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    t.ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    t.ulMinPinLen = 5;
    t.ulMaxPinLen = 8;
    // The memory counts and utcTime set from here on have no member in sample_token_json, so the
    // exact comparison fails if the writer emits any of them.
    t.ulTotalPublicMemory = 1111;
    t.ulFreePublicMemory = 2222;
    t.ulTotalPrivateMemory = 3333;
    t.ulFreePrivateMemory = 4444;
    t.hardwareVersion = {1, 2};
    t.firmwareVersion = {3, 14};
    SET_FIELD(t.utcTime, "2026121222000000");
    return r;
}

// Members come in a fixed order with no blanks between tokens. The session counts show "INFINITE"
// and "UNKNOWN" for the two special values set in sample_token.
const char sample_token_json[] =
    R"({"slot_id":0,"slot":{"slotDescription":"Card Reader 0","manufacturerID":"Reader Maker",)"
    R"("hardwareVersion":"1.00","firmwareVersion":"2.05","flags":["CKF_TOKEN_PRESENT",)"
    R"("CKF_REMOVABLE_DEVICE","CKF_HW_SLOT"]},"token":{"serial":"0001","flags":["CKF_RNG",)"
    R"("CKF_LOGIN_REQUIRED","CKF_USER_PIN_INITIALIZED","CKF_TOKEN_INITIALIZED"],)"
    R"("label":"VAV-pas","manufacturerID":"Card Maker","model":"Model 1",)"
    R"("ulMaxSessionCount":"INFINITE","ulSessionCount":0,"ulMaxRwSessionCount":"UNKNOWN",)"
    R"("ulRwSessionCount":"UNKNOWN","ulMinPinLen":5,"ulMaxPinLen":8,)"
    R"("hardwareVersion":"1.02","firmwareVersion":"3.14"}})";

const char sample_empty_slot_json[] =
    R"({"slot_id":1,"slot":{"slotDescription":"Card Reader 1","manufacturerID":"Reader Maker",)"
    R"("hardwareVersion":"1.00","firmwareVersion":"2.05",)"
    R"("flags":["CKF_REMOVABLE_DEVICE","CKF_HW_SLOT"]}})";

// Measures, then writes into a heap buffer of exactly the measured size (so a
// byte written beyond it is caught) and checks both passes agree.
std::string record_json(const TokenRecord &record)
{
    // A record's measured size holds no terminating NUL: the string takes all measured bytes, and
    // MeasuredEqualsWritten finds no NUL inside it. The list writer below works differently.
    size_t measured = write_token_record_json(&record, nullptr);
    std::unique_ptr<char[]> buffer(new char[measured]);
    EXPECT_EQ(measured, write_token_record_json(&record, buffer.get()));
    return std::string(buffer.get(), measured);
}

std::string list_json(const std::vector<TokenRecord> &records)
{
    uint32_t count = static_cast<uint32_t>(records.size());
    size_t measured = write_token_list_json(records.data(), count, nullptr);
    std::unique_ptr<char[]> buffer(new char[measured]);
    EXPECT_EQ(measured, write_token_list_json(records.data(), count, buffer.get()));
    // The list's measured size counts a terminating NUL. That NUL must be the last byte, and it is
    // cut off the returned string, so an empty list measures 3, which is "[]" plus the NUL.
    EXPECT_EQ(0, buffer[measured - 1]);
    return std::string(buffer.get(), measured - 1);
}

std::string put_string(const char *text)
{
    size_t measured = json_put_string(text, nullptr);
    std::unique_ptr<char[]> buffer(new char[measured]);
    char *cursor = buffer.get();
    // With a cursor, json_put_string writes at the cursor and advances it. Checking that it moved
    // by exactly measured bytes catches a pass that writes more or less than it measured.
    EXPECT_EQ(measured, json_put_string(text, &cursor));
    EXPECT_EQ(buffer.get() + measured, cursor);
    return std::string(buffer.get(), measured);
}

TEST(TokenJson, SampleRecordsToTheByte)
{
    // The records are compared byte for byte, so any change in member order, spacing or number
    // format fails here.
    EXPECT_EQ(sample_token_json, record_json(sample_token()));
    EXPECT_EQ(sample_empty_slot_json, record_json(sample_empty_slot()));
}

TEST(TokenJson, PublicKeyMember)
{
    // The DER bytes whose Base64 text is "MIIBCgKCAQEA+/8=".
    unsigned char key[] = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xfb, 0xff};
    // A one-byte array gives a non-null pointer, which is passed with length 0.
    unsigned char empty[1] = {};
    TokenRecord with_key = sample_token();
    with_key.certificate = key;
    with_key.certificate_length = sizeof key;
    std::string expected = sample_token_json;
    // The key member goes last, just before the record's closing brace, so it is inserted one
    // character before the end of the expected text.
    expected.insert(expected.size() - 1, R"(,"public_key":"MIIBCgKCAQEA+/8=")");
    EXPECT_EQ(expected, record_json(with_key));

    // An empty certificate is still a present key.
    TokenRecord with_empty = sample_token();
    with_empty.certificate = empty;
    with_empty.certificate_length = 0;
    expected = sample_token_json;
    expected.insert(expected.size() - 1, R"(,"public_key":"")");
    EXPECT_EQ(expected, record_json(with_empty));

    // Without a token the token data are left out, but the key is not.
    TokenRecord no_token = sample_token();
    // Dropping CKF_TOKEN_PRESENT removes the whole "token" object while certificate stays set.
    no_token.slot.flags = CKF_REMOVABLE_DEVICE;
    no_token.certificate = key;
    no_token.certificate_length = sizeof key;
    EXPECT_EQ(R"({"slot_id":0,"slot":{"slotDescription":"Card Reader 0",)"
              R"("manufacturerID":"Reader Maker","hardwareVersion":"1.00",)"
              R"("firmwareVersion":"2.05","flags":["CKF_REMOVABLE_DEVICE"]},)"
              R"("public_key":"MIIBCgKCAQEA+/8="})",
              record_json(no_token));
}

TEST(TokenJson, StringEscapes)
{
    struct Case {
        const char *text;
        const char *json;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\b)", R"("a\\b")"},
        {R"(\")", R"("\\\"")"},
        // Control bytes in the one long form, lower-case hex, no short forms.
        {"a\tb\x01", R"("a\u0009b\u0001")"},
        {"\b\f\n\r\t", R"("\u0008\u000c\u000a\u000d\u0009")"},
        {"\x1F\x1A\x10", R"("\u001f\u001a\u0010")"},
        {"\n\"\\", R"("\u000a\"\\")"},
        // DEL goes out raw.
        {"\x7F", "\"\x7F\""},
        {"\x20~", R"(" ~")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.json, put_string(c.text));
    }
}

// A card's texts are bytes: valid UTF-8 goes out byte for byte, each invalid
// sequence as one U+FFFD, and what follows it is not swallowed.
TEST(TokenJson, Utf8StaysOrBecomesReplacementCharacter)
{
    // R holds the three UTF-8 bytes of U+FFFD, which each invalid sequence becomes.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char *name;
        std::string text;
        std::string json; // between the quotes
    } cases[] = {
        {"two bytes", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
        {"four bytes", "a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},
        {"highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a real U+FFFD", R, R},
        {"0xFF",
         "a\xFF"
         "b",
         "a" + R + "b"},
        {"0xFE and 0xF8", "\xFE\xF8", R + R},
        {"stray continuation",
         "a\x80"
         "b",
         "a" + R + "b"},
        {"overlong slash", "\xC0\xAF", R},
        {"overlong three bytes", "\xE0\x80\xAF", R},
        {"overlong four bytes", "\xF0\x80\x80\xAF", R},
        {"high surrogate", "\xED\xA0\x80", R},
        {"low surrogate", "\xED\xBF\xBF", R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R},
        {"truncated at the end", "ab\xE2\x82", "ab" + R},
        {"truncated before ASCII", "\xE2\x82z", R + "z"},
        {"truncated before a quote", "\xC3\"", R + "\\\""},
        {"truncated before a lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // In the "truncated before a lead" case the byte that ends a bad sequence is examined
        // again: the second 0xC3 starts a valid two-byte sequence and is kept as it is.
        std::string json = put_string(c.text.c_str());
        EXPECT_EQ("\"" + c.json + "\"", json);
        EXPECT_TRUE(json_is_valid(json.data(), json.size()));
    }
}

// The whole document with a label, a description and a model that a card
// library filled with bytes that are not UTF-8 passes a strict parser.
TEST(TokenJson, DocumentWithInvalidBytesIsValidJson)
{
    TokenRecord t = sample_token();
    SET_FIELD(t.token.label, "VAV-pas \xFF\x1B]0;x\x07");
    // Trimming removes the blanks after 0xC3, so the description ends on a lead byte with nothing
    // after it.
    SET_FIELD(t.slot.slotDescription, "Reader \xC3");
    memset(t.token.model, 0xC3, sizeof t.token.model); // every byte a lead, the last cut short
    std::string json = list_json({t});
    EXPECT_TRUE(json_is_valid(json.data(), json.size())) << json;
    EXPECT_NE(std::string::npos, json.find("\"label\":\"VAV-pas \xEF\xBF\xBD\\u001b]0;x\\u0007\""));
}

TEST(TokenJson, TrimBlankPadding)
{
    using namespace std::string_literals;
    struct Case {
        std::string field; // exactly width bytes
        const char *trimmed;
    } cases[] = {
        {std::string(64, ' '), ""},
        {"  word" + std::string(58, ' '), "  word"},
        {"0123456789ABCDEF", "0123456789ABCDEF"},
        {"\0abc"s + std::string(12, ' '), ""},
        {"ab\0cd   "s, "ab"},
        {"ab  \0cd "s, "ab"},
        {"a b\t  \t   "s, "a b\t  \t"},
        {"x", "x"},
        {" ", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.field));
        // width + 1 bytes on the heap, as the writers use.
        std::unique_ptr<char[]> scratch(new char[c.field.size() + 1]);
        // Pre-filling with '#' makes a missing terminator visible. The check at the end requires
        // the byte at index width to be zero even when the text stops earlier, e.g. scratch[8] for
        // the 8-byte "ab\0cd   ".
        memset(scratch.get(), '#', c.field.size() + 1);
        // Only trailing blanks are removed, while leading blanks and tabs stay. The first NUL ends
        // the field, so "ab  \0cd " gives "ab" and a field that starts with NUL gives an empty
        // text.
        trim_blank_padding(reinterpret_cast<const CK_UTF8CHAR *>(c.field.data()), c.field.size(),
                           scratch.get());
        EXPECT_STREQ(c.trimmed, scratch.get());
        EXPECT_EQ(0, scratch[c.field.size()]);
    }

    // In a record: a description with a quote, a backslash and a tab.
    TokenRecord r = sample_empty_slot();
    SET_FIELD(r.slot.slotDescription, "  Reader \"A\"\\\tB");
    EXPECT_NE(std::string::npos,
              record_json(r).find(R"("slotDescription":"  Reader \"A\"\\\u0009B")"));
}

TEST(TokenJson, Versions)
{
    struct Case {
        CK_BYTE major, minor;
        const char *json;
    } cases[] = {
        {1, 5, R"("v":"1.05")"},     {2, 10, R"("v":"2.10")"}, {0, 100, R"("v":"0.100")"},
        {255, 7, R"("v":"255.07")"}, {0, 0, R"("v":"0.00")"},  {255, 255, R"("v":"255.255")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // The expected member includes its name, "v":"major.minor". The major is plain decimal,
        // and the minor has at least two digits, so 5 gives "05" and 100 gives "100".
        size_t measured = json_put_version("v", CK_VERSION{c.major, c.minor}, nullptr);
        std::unique_ptr<char[]> buffer(new char[measured]);
        char *cursor = buffer.get();
        EXPECT_EQ(measured, json_put_version("v", CK_VERSION{c.major, c.minor}, &cursor));
        EXPECT_EQ(c.json, std::string(buffer.get(), measured));
    }
}

// The six counts and the slot id, each set alone in an otherwise plain record.
TEST(TokenJson, CountsAndSpecialValues)
{
    // Pointers to members let the loop below set one chosen count by its index m, while names[m]
    // gives that count's JSON name.
    CK_ULONG CK_TOKEN_INFO::*const members[] = {
        &CK_TOKEN_INFO::ulMaxSessionCount,   &CK_TOKEN_INFO::ulSessionCount,
        &CK_TOKEN_INFO::ulMaxRwSessionCount, &CK_TOKEN_INFO::ulRwSessionCount,
        &CK_TOKEN_INFO::ulMinPinLen,         &CK_TOKEN_INFO::ulMaxPinLen,
    };
    const char *names[] = {"ulMaxSessionCount", "ulSessionCount", "ulMaxRwSessionCount",
                           "ulRwSessionCount",  "ulMinPinLen",    "ulMaxPinLen"};
    struct Case {
        CK_ULONG value;
        // expected[m] is the text for names[m]. The two maximum session counts map 0 to
        // "INFINITE", and the four session counts show both CK_UNAVAILABLE_INFORMATION and
        // 0xFFFFFFFF as "UNKNOWN", which the PIN lengths print as -1. Other values come out as
        // signed 32-bit numbers, e.g. 0xFFFFFFFE as -2.
        const char *expected[6];
    } cases[] = {
        {0, {R"("INFINITE")", "0", R"("INFINITE")", "0", "0", "0"}},
        {CK_UNAVAILABLE_INFORMATION,
         {R"("UNKNOWN")", R"("UNKNOWN")", R"("UNKNOWN")", R"("UNKNOWN")", "-1", "-1"}},
        {0xFFFFFFFFul,
         {R"("UNKNOWN")", R"("UNKNOWN")", R"("UNKNOWN")", R"("UNKNOWN")", "-1", "-1"}},
        {0xFFFFFFFEul, {"-2", "-2", "-2", "-2", "-2", "-2"}},
        {0x80000000ul,
         {"-2147483648", "-2147483648", "-2147483648", "-2147483648", "-2147483648",
          "-2147483648"}},
        {0x7FFFFFFFul,
         {"2147483647", "2147483647", "2147483647", "2147483647", "2147483647", "2147483647"}},
        {1, {"1", "1", "1", "1", "1", "1"}},
    };
    for (const Case &c : cases) {
        for (size_t m = 0; m < 6; m++) {
            SCOPED_TRACE(std::string(names[m]) + " = " + std::to_string(c.value));
            TokenRecord r = sample_token();
            // Setting all six counts to 3 first clears the sample's INFINITE and UNKNOWN values,
            // so the record differs from a plain one only in member m.
            for (auto member : members)
                r.token.*member = 3;
            r.token.*members[m] = c.value;
            std::string json = record_json(r);
            // The trailing comma makes the match end with the value, so "-1" cannot match inside
            // "-10". Each of the six members is followed by another member in the record, so the
            // comma is always there.
            std::string member = std::string("\"") + names[m] + "\":" + c.expected[m] + ",";
            EXPECT_NE(std::string::npos, json.find(member)) << json;
        }
    }

    struct SlotCase {
        CK_SLOT_ID id;
        const char *json;
    } slot_cases[] = {
        {0x80000000ul, R"({"slot_id":-2147483648,)"},
        {CK_UNAVAILABLE_INFORMATION, R"({"slot_id":-1,)"},
        {0x7FFFFFFFul, R"({"slot_id":2147483647,)"},
        {0, R"({"slot_id":0,)"},
    };
    for (const SlotCase &c : slot_cases) {
        TokenRecord r = sample_empty_slot();
        r.slot_id = c.id;
        // find must return 0 because slot_id is the record's first member. It uses the same signed
        // 32-bit form, so 0x80000000 prints as -2147483648.
        EXPECT_EQ(0u, record_json(r).find(c.json)) << c.json;
    }
}

TEST(TokenJson, Flags)
{
    // No known slot bit: an empty array; unknown bits never show.
    TokenRecord r = sample_empty_slot();
    // None of these bits has a slot flag name, so the array is empty although flags is nonzero.
    r.slot.flags = 0x8 | 0x10 | 0x80000000ul;
    EXPECT_NE(std::string::npos, record_json(r).find(R"("flags":[]}})"));

    TokenRecord t = sample_token();
    t.token.flags = 0x10 | 0x80 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x01000000 | 0x80000000ul;
    // The serial before and the label after pin the token's flags array as empty between them.
    EXPECT_NE(std::string::npos, record_json(t).find(R"("serial":"0001","flags":[],"label")"));

    t.token.flags = 0xFFFFFFFFul;
    // With every bit set, the 18 names appear in ascending bit order, and bits without a name add
    // nothing.
    EXPECT_NE(std::string::npos,
              record_json(t).find(
                  R"("flags":["CKF_RNG","CKF_WRITE_PROTECTED","CKF_LOGIN_REQUIRED",)"
                  R"("CKF_USER_PIN_INITIALIZED","CKF_RESTORE_KEY_NOT_NEEDED","CKF_CLOCK_ON_TOKEN",)"
                  R"("CKF_PROTECTED_AUTHENTICATION_PATH","CKF_DUAL_CRYPTO_OPERATIONS",)"
                  R"("CKF_TOKEN_INITIALIZED","CKF_SECONDARY_AUTHENTICATION",)"
                  R"("CKF_USER_PIN_COUNT_LOW","CKF_USER_PIN_FINAL_TRY","CKF_USER_PIN_LOCKED",)"
                  R"("CKF_USER_PIN_TO_BE_CHANGED","CKF_SO_PIN_COUNT_LOW","CKF_SO_PIN_FINAL_TRY",)"
                  R"("CKF_SO_PIN_LOCKED","CKF_SO_PIN_TO_BE_CHANGED"],"label")"));

    // One bit at a time, so a name tied to the wrong bit shows.
    const char *token_names[] = {"CKF_RNG",
                                 "CKF_WRITE_PROTECTED",
                                 "CKF_LOGIN_REQUIRED",
                                 "CKF_USER_PIN_INITIALIZED",
                                 nullptr,
                                 "CKF_RESTORE_KEY_NOT_NEEDED",
                                 "CKF_CLOCK_ON_TOKEN",
                                 nullptr,
                                 "CKF_PROTECTED_AUTHENTICATION_PATH",
                                 "CKF_DUAL_CRYPTO_OPERATIONS",
                                 "CKF_TOKEN_INITIALIZED",
                                 "CKF_SECONDARY_AUTHENTICATION",
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 "CKF_USER_PIN_COUNT_LOW",
                                 "CKF_USER_PIN_FINAL_TRY",
                                 "CKF_USER_PIN_LOCKED",
                                 "CKF_USER_PIN_TO_BE_CHANGED",
                                 "CKF_SO_PIN_COUNT_LOW",
                                 "CKF_SO_PIN_FINAL_TRY",
                                 "CKF_SO_PIN_LOCKED",
                                 "CKF_SO_PIN_TO_BE_CHANGED"};
    // token_names is indexed by bit number, and a nullptr entry expects an empty array for that
    // bit. Bits above 23 are covered by the earlier case with 0x01000000 and 0x80000000.
    for (unsigned bit = 0; bit < 24; bit++) {
        SCOPED_TRACE(bit);
        t.token.flags = 1ul << bit;
        std::string expected = R"("serial":"0001","flags":[)";
        if (token_names[bit])
            expected += std::string("\"") + token_names[bit] + "\"";
        EXPECT_NE(std::string::npos, record_json(t).find(expected + R"(],"label")"));
    }
}

TEST(TokenJson, Lists)
{
    EXPECT_EQ("[]", list_json({}));
    // 3 is "[]" plus the NUL, and a null array is accepted when the count is 0.
    EXPECT_EQ(3u, write_token_list_json(nullptr, 0, nullptr));
    EXPECT_EQ(std::string("[") + sample_token_json + "]", list_json({sample_token()}));
    // Records are joined by a single comma with no blanks, and the same record may appear twice.
    EXPECT_EQ(std::string("[") + sample_token_json + "," + sample_empty_slot_json + "," +
                  sample_token_json + "]",
              list_json({sample_token(), sample_empty_slot(), sample_token()}));
}

// Measuring and writing agree for records that exercise every branch, full
// width fields, and every byte value in the texts.
TEST(TokenJson, MeasuredEqualsWritten)
{
    std::string all_bytes;
    // Holds the byte values 1 to 255, 255 bytes in all. manufacturerID takes the run that starts
    // at value 201, and the certificate takes all of them.
    for (int b = 1; b < 256; b++)
        all_bytes += static_cast<char>(b);
    // 300 quote bytes serve as a certificate. Base64 text has no quotes, so nothing here needs
    // escaping, and 300 bytes encode to 400 characters.
    std::string quotes(300, '"');

    std::vector<TokenRecord> records;
    records.push_back(sample_token());
    records.push_back(sample_empty_slot());
    TokenRecord full = sample_token();
    memset(full.slot.slotDescription, '\\', sizeof full.slot.slotDescription);
    memset(full.slot.manufacturerID, '"', sizeof full.slot.manufacturerID);
    memset(full.token.label, 'L', sizeof full.token.label);
    memcpy(full.token.manufacturerID, all_bytes.data() + 200, sizeof full.token.manufacturerID);
    memset(full.token.model, 0xFF, sizeof full.token.model);
    memset(full.token.serialNumber, '9', sizeof full.token.serialNumber);
    // ~0ul sets every slot and token flag bit, so every name branch is written.
    full.slot.flags = ~0ul;
    full.token.flags = ~0ul;
    full.certificate = reinterpret_cast<unsigned char *>(all_bytes.data());
    full.certificate_length = all_bytes.size();
    records.push_back(full);
    TokenRecord quoted = sample_empty_slot();
    quoted.certificate = reinterpret_cast<unsigned char *>(quotes.data());
    quoted.certificate_length = quotes.size();
    records.push_back(quoted);

    for (const TokenRecord &r : records) {
        std::string json = record_json(r);
        EXPECT_EQ(json.size(), strlen(json.c_str())); // no NUL inside
        // JSON allows no raw control byte inside a string.
        for (unsigned char c : json)
            EXPECT_GE(c, 0x20) << json;
    }
    std::string list = list_json(records);
    size_t sum = 0;
    for (const TokenRecord &r : records)
        sum += write_token_record_json(&r, nullptr);
    // The list is "[", then the records with one comma between each pair, then "]". For the four
    // records here that is 1 + sum + 3 + 1 bytes, since list_json has already cut off the NUL.
    EXPECT_EQ(1 + sum + (records.size() - 1) + 1, list.size());
}

TEST(BuildTokenListJson, WholeDocument)
{
    std::vector<TokenRecord> records = {sample_token(), sample_empty_slot()};
    std::string events;
    char *document = nullptr;
    // build_token_list_json returns a heap string that is released with free. Its text must equal
    // what the two-pass list writer gives, and no event may be written.
    events = console_events_of([&] { document = build_token_list_json(records.data(), 2); });
    ASSERT_NE(nullptr, document);
    EXPECT_EQ(list_json(records), document);
    EXPECT_EQ("", events);
    free(document);

    // A null array with count 0 still gives a document, "[]".
    events = console_events_of([&] { document = build_token_list_json(nullptr, 0); });
    ASSERT_NE(nullptr, document);
    EXPECT_STREQ("[]", document);
    free(document);
}

TEST(BuildTokenListJson, AllocationFailureIsReported)
{
    TokenRecord record = sample_token();
    // Because document starts at a non-null value, only a null result from the call itself can
    // pass the check below.
    char *document = reinterpret_cast<char *>(1);
    std::string events = console_events_of([&] {
        alloc_fail_only(0);
        document = build_token_list_json(&record, 1);
        alloc_fail_never();
    });
    EXPECT_EQ(nullptr, document);
    EXPECT_TRUE(reported(events, "C0FF0126")) << events;
    EXPECT_FALSE(reported(events, "CF000127")) << events;
}

} // namespace

namespace
{

// The count of cards the status record shows comes from the document that was
// posted: texts of the cards that look like JSON must not change it.
TEST(TokenListJsonCount, CountsTheTopLevelRecordsOnly)
{
    TokenRecord tricky = sample_token();
    // The label and the model are full of braces, brackets, quotes and backslashes, which end up
    // escaped or inside strings, so a count that looked at string content would come out wrong.
    SET_FIELD(tricky.token.label, "VAV-pas {\"[}]\\");
    SET_FIELD(tricky.token.model, "{[\\\"");
    for (uint32_t count = 0; count <= 3; count++) {
        std::vector<TokenRecord> records(count, tricky);
        // For counts 2 and 3 the second record is an empty slot, a record with no token object.
        if (count > 1)
            records[1] = sample_empty_slot();
        char *document = build_token_list_json(records.data(), count);
        ASSERT_NE(nullptr, document);
        // The count must equal the number of records built, which is 0 for the empty list "[]".
        EXPECT_EQ(count, token_list_json_count(document)) << document;
        free(document);
    }
    // Texts that are not a list of records give 0: an empty text, an object, an unclosed bracket,
    // a quoted list and a list nested in a list.
    for (const char *not_a_list : {"", "{}", "[", "\"[{}]\"", "[[{}]]"})
        EXPECT_EQ(0u, token_list_json_count(not_a_list)) << not_a_list;
}

} // namespace

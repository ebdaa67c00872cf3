/*
 * Turns token records into a JSON array with one object per slot, holding the slot's fields and
 * flags, the token's when one is present, and the certificate in base64 when there is one. Every
 * writer here runs twice over the same code: with a null cursor put_bytes only counts, and with a
 * cursor it copies and moves the cursor on. build_token_list_json measures first, allocates
 * exactly that size, writes, and then checks that both passes agree. token_list_json_count reads
 * such a document back and counts its top-level objects.
 */
#include "encoding/token_json.h"
#include "encoding/base64.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/alloc.h"
#include "platform/text.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Widest text field of the records (slotDescription) plus its NUL.
constexpr size_t FIELD_SCRATCH_SIZE = 65;

static size_t put_bytes(const char *bytes, size_t count, char **cursor)
{
    if (cursor) {
        memcpy(*cursor, bytes, count);
        *cursor += count;
    }
    return count;
}

static size_t put_text(const char *text, char **cursor)
{
    return put_bytes(text, strlen(text), cursor);
}

void format_scratch(char *scratch, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // Text longer than the scratch buffer is cut to JSON_SCRATCH_SIZE - 1 bytes rather than
    // overrunning it.
    vsnprintf(scratch, JSON_SCRATCH_SIZE, format, args);
    va_end(args);
    scratch[JSON_SCRATCH_SIZE - 1] = 0;
}

void trim_blank_padding(const CK_UTF8CHAR *field, size_t width, char *scratch)
{
    // scratch must hold width + 1 bytes, which FIELD_SCRATCH_SIZE gives for the 64-byte
    // slotDescription. strlen stops at an embedded zero, so only blanks before it are trimmed;
    // "ABC" followed by 29 blanks in a 32-byte field gives "ABC".
    memcpy(scratch, field, width);
    scratch[width] = 0;
    size_t length = strlen(scratch);
    while (length > 0 && scratch[length - 1] == ' ')
        scratch[--length] = 0;
}

size_t json_put_string(const char *text, char **cursor)
{
    return json_string(text, JSON_ESCAPE_C0, cursor);
}

// Writes "name":digits, with the number unquoted.
size_t json_put_long(const char *name, uint32_t value, char **cursor)
{
    char scratch[JSON_SCRATCH_SIZE];
    // long is 32 bits on Windows and 64 on Linux; going through int32_t gives
    // the same digits on both.
    format_scratch(scratch, "%ld", static_cast<long>(static_cast<int32_t>(value)));
    size_t n = json_put_string(name, cursor);
    n += put_bytes(":", 1, cursor);
    return n + put_text(scratch, cursor);
}

// Writes the version as a quoted "major.minor" with two minor digits, so major 2 and minor 5 give
// "2.05".
size_t json_put_version(const char *name, CK_VERSION version, char **cursor)
{
    char scratch[JSON_SCRATCH_SIZE];
    size_t n = json_put_string(name, cursor);
    n += put_bytes(":\"", 2, cursor);
    format_scratch(scratch, "%lu", static_cast<unsigned long>(version.major));
    n += put_text(scratch, cursor);
    n += put_bytes(".", 1, cursor);
    format_scratch(scratch, "%02lu", static_cast<unsigned long>(version.minor));
    n += put_text(scratch, cursor);
    return n + put_bytes("\"", 1, cursor);
}

// "name":"field" with the field's blank padding removed.
static size_t put_field(const char *name, const CK_UTF8CHAR *field, size_t width, char **cursor)
{
    char scratch[FIELD_SCRATCH_SIZE];
    trim_blank_padding(field, width, scratch);
    size_t n = json_put_string(name, cursor);
    n += put_bytes(":", 1, cursor);
    return n + json_put_string(scratch, cursor);
}

struct FlagName {
    uint32_t bit;
    const char *name;
};

static const FlagName slot_flags[] = {
    {0x00000001, "CKF_TOKEN_PRESENT"},
    {0x00000002, "CKF_REMOVABLE_DEVICE"},
    {0x00000004, "CKF_HW_SLOT"},
};

static const FlagName token_flags[] = {
    {0x00000001, "CKF_RNG"},
    {0x00000002, "CKF_WRITE_PROTECTED"},
    {0x00000004, "CKF_LOGIN_REQUIRED"},
    {0x00000008, "CKF_USER_PIN_INITIALIZED"},
    {0x00000020, "CKF_RESTORE_KEY_NOT_NEEDED"},
    {0x00000040, "CKF_CLOCK_ON_TOKEN"},
    {0x00000100, "CKF_PROTECTED_AUTHENTICATION_PATH"},
    {0x00000200, "CKF_DUAL_CRYPTO_OPERATIONS"},
    {0x00000400, "CKF_TOKEN_INITIALIZED"},
    {0x00000800, "CKF_SECONDARY_AUTHENTICATION"},
    {0x00010000, "CKF_USER_PIN_COUNT_LOW"},
    {0x00020000, "CKF_USER_PIN_FINAL_TRY"},
    {0x00040000, "CKF_USER_PIN_LOCKED"},
    {0x00080000, "CKF_USER_PIN_TO_BE_CHANGED"},
    {0x00100000, "CKF_SO_PIN_COUNT_LOW"},
    {0x00200000, "CKF_SO_PIN_FINAL_TRY"},
    {0x00400000, "CKF_SO_PIN_LOCKED"},
    {0x00800000, "CKF_SO_PIN_TO_BE_CHANGED"},
};

// The names of the set bits as JSON strings separated by commas; unknown bits
// are left out.
static size_t put_flag_names(const FlagName *table, size_t entries, uint32_t flags, char **cursor)
{
    size_t n = 0;
    bool first = true;
    // Table order decides output order. With slot flags 0x5, for example, the output is
    // "CKF_TOKEN_PRESENT","CKF_HW_SLOT".
    for (size_t i = 0; i < entries; i++) {
        if (!(flags & table[i].bit))
            continue;
        if (!first)
            n += put_bytes(",", 1, cursor);
        n += json_put_string(table[i].name, cursor);
        first = false;
    }
    return n;
}

// One of the six counts. 0 means "effectively infinite" only for the maxima
// of sessions; 0xFFFFFFFF is "unavailable", written as a word for the session
// counts and as -1 for the PIN lengths.
struct CountMember {
    const char *name;
    const char *zero_word;        // null: write 0
    const char *unavailable_word; // null: write the number (-1)
};

static size_t put_count(const CountMember &member, CK_ULONG count, char **cursor)
{
    // Only the low 32 bits count: CK_UNAVAILABLE_INFORMATION is ~0UL, which is
    // 64 bits wide on Linux.
    uint32_t value = static_cast<uint32_t>(count);
    const char *word = nullptr;
    // Zero is tested first, so a count of 0 never reaches the unavailable check.
    if (value == 0)
        word = member.zero_word;
    else if (value == 0xFFFFFFFFu)
        word = member.unavailable_word;
    // The PIN lengths have no words, so an unavailable one goes through json_put_long and comes
    // out as -1.
    if (!word)
        return json_put_long(member.name, value, cursor);
    size_t n = json_put_string(member.name, cursor);
    n += put_bytes(":", 1, cursor);
    return n + json_put_string(word, cursor);
}

// Writes the members of the token object and its closing brace; the caller writes the opening.
static size_t put_token(const CK_TOKEN_INFO &token, char **cursor)
{
    size_t n = put_field("serial", token.serialNumber, sizeof token.serialNumber, cursor);
    n += put_bytes(",\"flags\":[", 10, cursor);
    n += put_flag_names(token_flags, sizeof token_flags / sizeof token_flags[0],
                        static_cast<uint32_t>(token.flags), cursor);
    n += put_bytes("],", 2, cursor);
    n += put_field("label", token.label, sizeof token.label, cursor);
    n += put_bytes(",", 1, cursor);
    n += put_field("manufacturerID", token.manufacturerID, sizeof token.manufacturerID, cursor);
    n += put_bytes(",", 1, cursor);
    n += put_field("model", token.model, sizeof token.model, cursor);
    n += put_bytes(",", 1, cursor);

    const struct {
        CountMember member;
        CK_ULONG value;
    } counts[] = {
        {{"ulMaxSessionCount", "INFINITE", "UNKNOWN"}, token.ulMaxSessionCount},
        {{"ulSessionCount", nullptr, "UNKNOWN"}, token.ulSessionCount},
        {{"ulMaxRwSessionCount", "INFINITE", "UNKNOWN"}, token.ulMaxRwSessionCount},
        {{"ulRwSessionCount", nullptr, "UNKNOWN"}, token.ulRwSessionCount},
        {{"ulMinPinLen", nullptr, nullptr}, token.ulMinPinLen},
        {{"ulMaxPinLen", nullptr, nullptr}, token.ulMaxPinLen},
    };
    // Every count is followed by a comma, because hardwareVersion always comes after the last one.
    for (const auto &count : counts) {
        n += put_count(count.member, count.value, cursor);
        n += put_bytes(",", 1, cursor);
    }

    n += json_put_version("hardwareVersion", token.hardwareVersion, cursor);
    n += put_bytes(",", 1, cursor);
    n += json_put_version("firmwareVersion", token.firmwareVersion, cursor);
    return n + put_bytes("}", 1, cursor);
}

size_t write_token_record_json(const TokenRecord *record, char *start)
{
    char *position = start;
    char **cursor = start ? &position : nullptr;
    const CK_SLOT_INFO &slot = record->slot;
    uint32_t flags = static_cast<uint32_t>(slot.flags);

    size_t n = put_bytes("{", 1, cursor);
    // The slot id keeps only its low 32 bits and is written signed, as json_put_long does with any
    // value.
    n += json_put_long("slot_id", static_cast<uint32_t>(record->slot_id), cursor);
    n += put_bytes(",\"slot\":{", 9, cursor);
    n += put_field("slotDescription", slot.slotDescription, sizeof slot.slotDescription, cursor);
    n += put_bytes(",", 1, cursor);
    n += put_field("manufacturerID", slot.manufacturerID, sizeof slot.manufacturerID, cursor);
    n += put_bytes(",", 1, cursor);
    n += json_put_version("hardwareVersion", slot.hardwareVersion, cursor);
    n += put_bytes(",", 1, cursor);
    n += json_put_version("firmwareVersion", slot.firmwareVersion, cursor);
    n += put_bytes(",\"flags\":[", 10, cursor);
    n += put_flag_names(slot_flags, sizeof slot_flags / sizeof slot_flags[0], flags, cursor);
    n += put_bytes("]", 1, cursor);

    // The token data mean something only with a token in the slot.
    if (flags & 0x1) {
        n += put_bytes("},\"token\":{", 11, cursor);
        n += put_token(record->token, cursor);
    } else {
        n += put_bytes("}", 1, cursor);
    }

    if (record->certificate) {
        n += put_bytes(",", 1, cursor);
        n += json_put_string("public_key", cursor);
        // Base64 needs no escapes: the text goes out between its quotes as it is.
        n += put_bytes(":\"", 2, cursor);
        // In the writing pass base64_encode also puts a zero byte after the text. The closing
        // quote written next lands on that byte, and the record's "}" and the list's "]" and zero
        // byte still follow it, so the byte stays inside the measured buffer. A 1000-byte
        // certificate adds 1336 characters.
        size_t encoded = base64_encode(record->certificate, record->certificate_length,
                                       cursor != nullptr ? *cursor : nullptr);
        if (cursor != nullptr)
            *cursor += encoded;
        n += encoded + put_bytes("\"", 1, cursor);
    }
    return n + put_bytes("}", 1, cursor);
}

size_t write_token_list_json(const TokenRecord *records, uint32_t count, char *start)
{
    char *position = start;
    char **cursor = start ? &position : nullptr;

    size_t n = put_bytes("[", 1, cursor);
    for (uint32_t i = 0; i < count; i++) {
        if (i > 0)
            n += put_bytes(",", 1, cursor);
        // Each record gets its own local cursor, so the list moves position on by the returned
        // length itself.
        size_t length = write_token_record_json(&records[i], cursor ? position : nullptr);
        if (cursor)
            position += length;
        n += length;
    }
    // The zero byte is part of the count, so the measured size is the allocation size. With no
    // records the document is "[]" plus the zero byte, 3 bytes.
    return n + put_bytes("]\0", 2, cursor);
}

char *build_token_list_json(const TokenRecord *records, uint32_t count)
{
    // The measuring pass writes nothing and gives the length including the terminating zero byte.
    size_t measured = write_token_list_json(records, count, nullptr);
    char *document = static_cast<char *>(vav_malloc(measured));
    if (!document) {
        report_event(MSG_OUT_OF_MEMORY);
        return nullptr;
    }
    size_t written = write_token_list_json(records, count, document);
    // Differs only if the records changed between the two passes.
    if (written != measured || strlen(document) + 1 != measured) {
        report_event(MSG_JSON_SIZE_MISMATCH);
        free(document);
        return nullptr;
    }
    return document;
}

// Counts each "{" that opens at depth 1, that is each object directly inside the top-level array;
// "[{\"a\":{}},{}]" gives 2. Braces and brackets inside strings are skipped.
uint32_t token_list_json_count(const char *document)
{
    uint32_t count = 0;
    int depth = 0;
    bool in_string = false;
    for (const char *c = document; *c != '\0'; c++) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string. A backslash just before the terminator is not stepped past, so the loop
            // still stops at the zero byte.
            if (*c == '\\' && c[1] != '\0')
                c++;
            else if (*c == '"')
                in_string = false;
        } else if (*c == '"') {
            in_string = true;
        } else if (*c == '{' || *c == '[') {
            if (*c == '{' && depth == 1)
                count++;
            depth++;
        } else if (*c == '}' || *c == ']') {
            depth--;
        }
    }
    return count;
}

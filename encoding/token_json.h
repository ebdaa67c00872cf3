// The token information document: a compact JSON array, one object per slot.
// Writers measure (start null) or write (start given) and return the same count.
#pragma once
#include "token/token_record.h"
#include <cstddef>
#include <cstdint>

size_t write_token_record_json(const TokenRecord *record, char *start);
size_t write_token_list_json(const TokenRecord *records, uint32_t count, char *start);

// The whole document in one malloc'ed buffer of its exact size; the caller frees
// it. Null after reporting 0xC0FF0126 or 0xCF000127.
char *build_token_list_json(const TokenRecord *records, uint32_t count);
// The number of cards in a list document of write_token_list_json (the
// objects at its top level); 0 for anything that is not such an array.
uint32_t token_list_json_count(const char *document);

// The building blocks of the writers above, declared here for their tests.
// A cursor of null only measures; otherwise the bytes are written at *cursor,
// which is advanced past them. Each returns the bytes produced; none writes a
// terminating NUL.

// "text" in the document's form: json_string of platform/text.h with C0
// escaped (0x01 to 0x1F as \u00xx); DEL and C1 go out as they are.
size_t json_put_string(const char *text, char **cursor);
// "name":value, the value taken as signed 32 bits (0xFFFFFFFF gives -1).
size_t json_put_long(const char *name, uint32_t value, char **cursor);
// "name":"major.minor", the minor at least two digits ("1.05", "0.100").
size_t json_put_version(const char *name, CK_VERSION version, char **cursor);

constexpr size_t JSON_SCRATCH_SIZE = 128;
// printf of one value into a JSON_SCRATCH_SIZE buffer, cut to 127 characters
// and always NUL terminated.
void format_scratch(char *scratch, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Copies a fixed-width, blank-padded field into scratch (width + 1 bytes) as a
// NUL-terminated text without its trailing blanks; a field with a NUL ends there.
void trim_blank_padding(const CK_UTF8CHAR *field, size_t width, char *scratch);

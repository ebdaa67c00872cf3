// The token information document: a compact JSON array, one object per slot.
// Writers measure (start null) or write (start given) and return the same count.
#pragma once
#include "encoding/token_record.h"
#include <cstddef>
#include <cstdint>

size_t write_token_record_json(const TokenRecord *record, char *start);
size_t write_token_list_json(const TokenRecord *records, uint32_t count, char *start);

// The whole document in one malloc'ed buffer of its exact size; the caller frees
// it. Null after reporting 0xC0FF0126 or 0xCF000127.
char *build_token_list_json(const TokenRecord *records, uint32_t count);

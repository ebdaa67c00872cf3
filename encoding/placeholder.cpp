// PLACEHOLDER until the encodings land.
#include "encoding/base64.h"
#include "encoding/token_json.h"
// With a destination only its zero byte is written and 0 returned; decoding answers false with a
// count of 0 and reports nothing.
size_t base64_encode(const unsigned char *, size_t, char *d) { if (d) *d = 0; return 0; }
bool base64_decode_in_place(char *, size_t, size_t *n) { *n = 0; return false; }
size_t write_token_record_json(const TokenRecord *, char *) { return 0; }
size_t write_token_list_json(const TokenRecord *, uint32_t, char *) { return 0; }
char *build_token_list_json(const TokenRecord *, uint32_t) { return nullptr; }

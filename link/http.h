// Every exchange with the server: one HTTPS POST with libcurl.
#pragma once
#include <cstddef>
#include <cstdint>

struct HttpResponse {
    char *data;  // body received so far, zero-terminated; null until a byte arrives
    size_t size; // body bytes, without the zero byte
    char ssp_id_line[128];
    char security_line[128];
};

// POSTs body to the base URL followed by path. extra_lines is null or a
// null-terminated list of header lines. Returns true only for status 200; every
// failure has been reported. The caller owns response and frees response->data.
bool http_post(const char *path, const char *body, const char *const *extra_lines,
               HttpResponse *response, uint32_t timeout_seconds);

// PLACEHOLDER until the reporting operations land: prints the identifier only.
#include "events/report.h"
#include "platform/os_error.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
void register_event_source(void) {}
void deregister_event_source(void) {}
uint32_t report_win32_error(uint32_t id) { uint32_t e = os_last_error(); fprintf(stderr, "0x%08X\n", id); return e; }
void report_win32_error_and_exit(uint32_t id) { exit(static_cast<int>(report_win32_error(id))); }
int report_curl_error(uint32_t id, int code, const char *) { fprintf(stderr, "0x%08X\n", id); return code; }
void report_generic(uint32_t id, const char *) { fprintf(stderr, "0x%08X\n", id); }
void report_generic(uint32_t id, const wchar_t *, ...) { fprintf(stderr, "0x%08X\n", id); }
void fatal_win32_error(const wchar_t *) { exit(static_cast<int>(os_last_error())); }
const wchar_t *load_message_text(uint32_t, ...) { return L""; }
uint16_t event_type_of(uint32_t) { return 0; }
uint16_t event_category_of(uint32_t) { return 1; }

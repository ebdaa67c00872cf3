// The parts of "/diagnose": the report that the checks fill, the helpers
// they share, each check (one file each) and the two ways the report goes out.
// Each check asks the layer that owns the thing checked; its file only words
// the answers. All of it runs on the one thread of the command.
#pragma once
#include "config/settings.h"
#include "platform/text.h"
#include "service/diagnose/texts.h"
#include "token/certificate_details.h"

#include <cstddef>
#include <cstdint>

namespace diagnose
{

enum status { STATUS_OK, STATUS_WARN, STATUS_FAIL };

// The status as the lines and /json show it, in either language.
extern const char *const status_words[];

struct check {
    text_id section;
    status state;
    char what[160];
    char value[1536];
    const char *advice; // null for OK
    // A configuration value as stored and its type, apart for /json; the
    // type is empty for every other check.
    char data[SETTING_TEXT_SIZE];
    char type[16];
};

struct report {
    check *items;
    size_t count;
    size_t cap;
    bool out_of_memory;
};

// Adds one check; value is printf-style. what may carry a suffix (a slot, a file).
// A field that does not fit is cut at a character boundary. A failed
// allocation marks the report out of memory.
__attribute__((format(printf, 6, 7))) void add(report *r, text_id section, status state,
                                               const char *what, text_id advice, const char *format,
                                               ...);
// The value and type of the check just added, for /json.
void set_typed_value(report *r, const char *data, const char *type);

// The status of a certificate by its validity: WARN under 30 days, FAIL when
// expired (or not yet valid).
status validity_status(const certificate_details &details, int64_t now);
// "valid until <date> UTC, <n> days left", or EXPIRED.
void format_validity(const certificate_details &details, int64_t now, char *buf, size_t cap);
// The system's text for an OS error code, UTF-8.
void error_text(uint32_t code, char *buf, size_t cap);

// The checks, in the order of the report.
void check_status_record(report *r, int64_t now);
void check_service(report *r);
// Fills values (one per setting); false when the BaseURL is not usable.
bool check_configuration(report *r, setting_inspection *values);
// ca_path: the folder beside the executable; exe_error: 0, or the OS error
// that left the executable's path (and so the folder) unknown.
void check_ca_folder(report *r, const char *ca_path, uint32_t exe_error, int64_t now);
// The card library, then the cards in its slots.
void check_card_library(report *r, const char *library_name, int64_t now);
// ca_path null: the CA folder is unknown, the handshake is not tried.
void check_server(report *r, const char *ca_path, const setting_inspection *values, bool url_ok,
                  int64_t now);
void check_events(report *r);

// The report as one JSON object, or as lines with a title and a result.
void write_json(text_buf *out, const report *r, const char *result, int exit_code);
void write_lines(text_buf *out, const report *r, const char *result, int64_t now);

} // namespace diagnose

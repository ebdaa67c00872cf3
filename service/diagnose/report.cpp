// The report's building blocks that every check uses.
#include "platform/alloc.h"
#include "platform/os_error.h"
#include "service/diagnose/checks.h"

#include <cstdarg>
#include <cstdio>

namespace diagnose
{

// Indexed by status, so the order must match the enum.
const char *const status_words[] = {"OK", "WARN", "FAIL"};

void add(report *r, text_id section, status state, const char *what, text_id advice,
         const char *format, ...)
{
    // Capacity doubles from 32 (32, 64, 128). A failed growth drops this check, keeps the earlier
    // ones and flags the report.
    if (r->count == r->cap) {
        size_t cap = r->cap > 0 ? 2 * r->cap : 32;
        check *grown = static_cast<check *>(vav_realloc(r->items, cap * sizeof *grown));
        if (grown == nullptr) {
            r->out_of_memory = true;
            return;
        }
        r->items = grown;
        r->cap = cap;
    }
    check *c = &r->items[r->count++];
    c->section = section;
    c->state = state;
    // A field that does not fit is cut at a character boundary.
    int length = snprintf(c->what, sizeof c->what, "%s", what);
    if (length >= static_cast<int>(sizeof c->what))
        c->what[utf8_cut_length(c->what, sizeof c->what - 1)] = '\0';
    va_list args;
    va_start(args, format);
    length = vsnprintf(c->value, sizeof c->value, format, args);
    va_end(args);
    if (length >= static_cast<int>(sizeof c->value))
        c->value[utf8_cut_length(c->value, sizeof c->value - 1)] = '\0';
    // OK lines never carry advice, whatever id is passed, so callers pass T_TITLE there.
    c->advice = state == STATUS_OK ? nullptr : tr(advice);
    // Cleared, so write_json uses value unless set_typed_value follows this add.
    c->data[0] = '\0';
    c->type[0] = '\0';
}

void set_typed_value(report *r, const char *data, const char *type)
{
    // After a failed add the last item is an earlier check, so nothing is written rather than the
    // wrong check being marked.
    if (r->count == 0 || r->out_of_memory)
        return;
    check *c = &r->items[r->count - 1];
    snprintf(c->data, sizeof c->data, "%s", data);
    snprintf(c->type, sizeof c->type, "%s", type);
}

status validity_status(const certificate_details &details, int64_t now)
{
    // The certificate is still valid at exactly not_after; it fails only after that.
    if (now > details.not_after_epoch || now < details.not_before_epoch)
        return STATUS_FAIL;
    // If days_until gives whole days, 29 left is WARN and 30 is OK.
    return days_until(details.not_after_epoch, now) < 30 ? STATUS_WARN : STATUS_OK;
}

void format_validity(const certificate_details &details, int64_t now, char *buf, size_t cap)
{
    // This uses the same test as validity_status, so a not-yet-valid certificate shows days left
    // while its status is FAIL.
    if (now > details.not_after_epoch)
        snprintf(buf, cap, "%s %s UTC, %s", tr(T_VALID_UNTIL), details.not_after, tr(T_EXPIRED));
    else
        snprintf(buf, cap, "%s %s UTC, %lld %s", tr(T_VALID_UNTIL), details.not_after,
                 static_cast<long long>(days_until(details.not_after_epoch, now)), tr(T_DAYS_LEFT));
}

void error_text(uint32_t code, char *buf, size_t cap)
{
    os_error_utf8(code, buf, cap);
}

} // namespace diagnose

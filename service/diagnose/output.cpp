// The report as it goes out: lines for a person, or one JSON object for a
// support tool. Texts from outside (a card's label, a file name) reach neither
// with a control character a terminal would act on.
#include "service/diagnose/checks.h"
#include "vav_version.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace diagnose
{

void write_json(text_buf *out, const report *r, const char *result, int exit_code)
{
    char number[32];
    buf_append_str(out, "{\"program\":\"veskanvav\",\"version\":\"");
    buf_append_str(out, VAV_VERSION);
    buf_append_str(out, "\",\"language\":");
    buf_append_json_string(out, dutch ? "nl" : "en", JSON_ESCAPE_CONTROLS);
    buf_append_str(out, ",\"result\":");
    buf_append_json_string(out, result, JSON_ESCAPE_CONTROLS);
    snprintf(number, sizeof number, ",\"exit_code\":%d", exit_code);
    buf_append_str(out, number);
    buf_append_str(out, ",\"checks\":[");
    for (size_t i = 0; i < r->count; i++) {
        const check &c = r->items[i];
        buf_append_str(out, i > 0 ? ",{\"section\":" : "{\"section\":");
        buf_append_json_string(out, texts[c.section].en, JSON_ESCAPE_CONTROLS);
        buf_append_str(out, ",\"status\":");
        buf_append_json_string(out, status_words[c.state], JSON_ESCAPE_CONTROLS);
        buf_append_str(out, ",\"what\":");
        buf_append_json_string(out, c.what, JSON_ESCAPE_CONTROLS);
        // A stored value goes as it is, with its type beside it.
        buf_append_str(out, ",\"value\":");
        buf_append_json_string(out, c.type[0] != '\0' ? c.data : c.value, JSON_ESCAPE_CONTROLS);
        buf_append_str(out, ",\"type\":");
        if (c.type[0] != '\0')
            buf_append_json_string(out, c.type, JSON_ESCAPE_CONTROLS);
        else
            buf_append_str(out, "null");
        buf_append_str(out, ",\"advice\":");
        if (c.advice != nullptr)
            buf_append_json_string(out, c.advice, JSON_ESCAPE_CONTROLS);
        else
            buf_append_str(out, "null");
        buf_append_str(out, "}");
    }
    buf_append_str(out, "]}\n");
}

void write_lines(text_buf *out, const report *r, const char *result, int64_t now)
{
    char line[256];
    time_t seconds = static_cast<time_t>(now);
    tm parts;
    memset(&parts, 0, sizeof parts);
    // One thread prints the report: gmtime's shared result is safe here.
    // cppcheck-suppress gmtimeCalled
    const tm *utc = gmtime(&seconds);
    if (utc != nullptr)
        parts = *utc;
    snprintf(line, sizeof line, "%s %s, %04d-%02d-%02d %02d:%02d UTC\n", tr(T_TITLE), VAV_VERSION,
             parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min);
    buf_append_str(out, line);
    int section = -1;
    for (size_t i = 0; i < r->count; i++) {
        const check &c = r->items[i];
        if (static_cast<int>(c.section) != section) {
            section = static_cast<int>(c.section);
            buf_append_str(out, "\n");
        }
        snprintf(line, sizeof line, "%-4s  ", status_words[c.state]);
        buf_append_str(out, line);
        buf_append_printable(out, c.what);
        buf_append_str(out, ": ");
        buf_append_printable(out, c.value);
        buf_append_str(out, "\n");
        if (c.advice != nullptr) {
            buf_append_str(out, "      -> ");
            buf_append_str(out, c.advice);
            buf_append_str(out, "\n");
        }
    }
    snprintf(line, sizeof line, "\n%s: %s\n", tr(T_RESULT), result);
    buf_append_str(out, line);
}

} // namespace diagnose

#include "link/settings_report.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/config.h"
#include "platform/os_error.h"

#include <cstdio>

bool settings_open_reported(settings *s)
{
    uint32_t line = 0;
    uint32_t error = settings_open(s, &line);
    if (error != 0) {
        os_set_last_error(error);
        report_win32_error(MSG_CONFIG_KEY_OPEN_FAILED);
        return false;
    }
    if (line != 0) {
        char path[4096];
        config_location(path, sizeof path);
        char number[16];
        snprintf(number, sizeof number, "%u", static_cast<unsigned>(line));
        report_strings(MSG_CONFIG_LINE_WITHOUT_EQUALS, {path, number});
    }
    return true;
}

bool settings_read_reported(settings *s, setting_id id, char *copy)
{
    setting_verdict verdict;
    bool ok = settings_read(s, id, copy, &verdict);
    if (!verdict.refused)
        return ok;
    if (verdict.finding == SETTING_NOT_TEXT) {
        if (verdict.not_text_id != 0)
            report_event(verdict.not_text_id);
    } else if (verdict.finding == SETTING_INVALID) {
        if (verdict.read_failed_id != 0) {
            char code[16];
            snprintf(code, sizeof code, "%08X", static_cast<unsigned>(verdict.error));
            report_strings(verdict.read_failed_id, {code, verdict.cause});
        }
    } else if (verdict.read_failed_id != 0) {
        os_set_last_error(verdict.error);
        report_win32_error(verdict.read_failed_id);
    }
    return ok;
}

void settings_restart_change_reported(settings *s)
{
    char now[SETTING_TEXT_SIZE];
    char loaded[SETTING_TEXT_SIZE];
    if (settings_restart_change(s, now, loaded))
        report_strings(MSG_CRYPTOKI_LIBRARY_CHANGED, {now, loaded});
}

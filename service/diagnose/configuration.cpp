// The configuration: where it is read from and each value in it.
#include "config/settings.h"
#include "link/server_probe.h"
#include "platform/config.h"
#include "platform/os_error.h"
#include "service/diagnose/checks.h"

#include <cstdio>
#include <cstring>

namespace diagnose
{

namespace
{

// Describes one inspected value; returns its status.
status describe_value(const setting_inspection &value, char *buf, size_t cap)
{
    const setting_verdict &verdict = value.verdict;
    // Text that the value's check refuses is shown as stored; the check's
    // finding has a line of its own.
    if (verdict.finding == SETTING_TEXT || verdict.finding == SETTING_INVALID) {
        char shown[SETTING_TEXT_SIZE];
        if (verdict.id == SETTING_PROXY_URL)
            proxy_for_display(value.value, shown, sizeof shown);
        else
            snprintf(shown, sizeof shown, "%s", value.value);
        snprintf(buf, cap, "\"%s\" (%s)", shown, CONFIG_TEXT_TYPE);
        return STATUS_OK;
    }
    if (verdict.finding == SETTING_NOT_TEXT) {
        snprintf(buf, cap, "%s %s", tr(T_NOT_TEXT), CONFIG_TEXT_TYPE);
        return STATUS_FAIL;
    }
    if (verdict.finding == SETTING_ABSENT) {
        if (verdict.defaulted)
            snprintf(buf, cap, "%s \"%s\"", tr(T_ABSENT_DEFAULT), value.effective);
        else
            snprintf(buf, cap, "%s", tr(T_ABSENT));
        return verdict.refused ? STATUS_FAIL : STATUS_OK;
    }
    if (verdict.error == OS_ERROR_MORE_DATA) {
        snprintf(buf, cap, "%s (%lu)", tr(T_TOO_LONG),
                 static_cast<unsigned long>(SETTING_TEXT_SIZE - 1));
        return STATUS_FAIL;
    }
    char text[512];
    error_text(verdict.error, text, sizeof text);
    snprintf(buf, cap, "%s: %08X (%s)", tr(T_UNREADABLE), static_cast<unsigned>(verdict.error),
             text);
    return STATUS_FAIL;
}

// The URL values as people may see them: a password in them as "***".
const setting_inspection &shown_value(const setting_inspection &value, int id)
{
    static setting_inspection shown;
    if (id != SETTING_PROXY_URL && id != SETTING_BASE_URL)
        return value;
    shown = value;
    url_hide_password(value.value, shown.value, sizeof shown.value);
    url_hide_password(value.effective, shown.effective, sizeof shown.effective);
    return shown;
}

} // namespace

// Fills values (one per setting); false when the BaseURL is not usable.
bool check_configuration(report *r, setting_inspection *values)
{
    char location[1100];
    config_location(location, sizeof location);
    config_store *store = nullptr;
    uint32_t error = config_open(&store);
    if (error != 0) {
        char text[512];
        error_text(error, text, sizeof text);
        // No right to read it says nothing about whether it exists.
        text_id advice = error == OS_ERROR_ACCESS_DENIED ? T_DO_RIGHTS : T_DO_CONFIG;
        add(r, T_SEC_CONFIGURATION, STATUS_FAIL, tr(T_CONFIG_SOURCE), advice, "%s: %s (%s)",
            location, tr(T_CONFIG_UNREADABLE), text);
        store = nullptr;
    } else {
        add(r, T_SEC_CONFIGURATION, STATUS_OK, tr(T_CONFIG_SOURCE), T_TITLE, "%s", location);
        // The reader's own finding, as the service reports it at its start.
        uint32_t line = 0;
        if (config_first_line_without_value(store, &line) == 0 && line != 0)
            add(r, T_SEC_CONFIGURATION, STATUS_WARN, tr(T_CONFIG_LINE_WITHOUT_EQUALS),
                T_DO_CONFIG_LINE, "%s, %s %u", location, tr(T_CONFIG_LINE),
                static_cast<unsigned>(line));
    }
    for (int id = 0; id < SETTING_COUNT; id++) {
        settings_inspect(store, static_cast<setting_id>(id), &values[id]);
        // A missing store has been reported once, above.
        if (store == nullptr)
            continue;
        char described[SETTING_TEXT_SIZE + 80];
        const setting_inspection &shown = shown_value(values[id], id);
        status state = describe_value(shown, described, sizeof described);
        setting_finding finding = values[id].verdict.finding;
        text_id advice =
            id == SETTING_BASE_URL && (finding == SETTING_ABSENT || finding == SETTING_UNREADABLE)
                ? T_DO_BASE_URL
                : T_DO_VALUE_TYPE;
        add(r, T_SEC_CONFIGURATION, state, values[id].name, advice, "%s", described);
        if (finding == SETTING_TEXT || finding == SETTING_INVALID)
            set_typed_value(r, shown.value, CONFIG_TEXT_TYPE);
    }
    if (store != nullptr)
        config_close(store);

    // The service's own judgement of the value it would read: its check drops
    // nothing but trailing slashes.
    const setting_inspection &base = values[SETTING_BASE_URL];
    bool usable = !base.verdict.refused;
    size_t length = strlen(base.effective);
    if (usable)
        add(r, T_SEC_CONFIGURATION, STATUS_OK, tr(T_BASE_URL_VALID), T_TITLE, "%s, %lu %s %lu%s",
            tr(T_YES), static_cast<unsigned long>(length), tr(T_BYTES_OF),
            static_cast<unsigned long>(BASE_URL_MAX_LENGTH),
            length < strlen(base.value) ? tr(T_SLASH_DROPPED) : "");
    else
        add(r, T_SEC_CONFIGURATION, STATUS_FAIL, tr(T_BASE_URL_VALID), T_DO_BASE_URL, "%s: %s",
            tr(T_NO),
            base.verdict.finding == SETTING_INVALID  ? base.verdict.cause
            : base.verdict.finding == SETTING_ABSENT ? tr(T_ABSENT)
                                                     : tr(T_UNREADABLE));
    return usable;
}

} // namespace diagnose

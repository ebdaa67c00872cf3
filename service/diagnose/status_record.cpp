// What the running service says of itself: its status record.
#include "link/service_status.h"
#include "platform/os_error.h"
#include "platform/status_record.h"
#include "service/diagnose/checks.h"

#include <cstdio>

namespace diagnose
{

namespace
{

// "2026-12-13 12:03:05 UTC (42 s ago)" of a time of the status record.
void status_time(int64_t seconds, int64_t now, char *buf, size_t cap)
{
    // status_time_text must fill at least 20 characters, with the date in the first 10 and the
    // time in positions 11 to 18. Writing a space at index 10 and ending the text at 19 gives the
    // "YYYY-MM-DD hh:mm:ss" form shown in the example.
    char text[32];
    status_time_text(seconds, text, sizeof text);
    text[10] = ' ';
    text[19] = '\0';
    snprintf(buf, cap, "%s UTC (%lld %s)", text, static_cast<long long>(now - seconds),
             tr(T_SECONDS_AGO));
}

} // namespace

// What the running service says of itself, read as it wrote it.
void check_status_record(report *r, int64_t now)
{
    // The location is looked up before reading, so every outcome below, a failed read included,
    // names the place it concerns.
    char location[4300];
    status_record_location(location, sizeof location);
    status_facts facts;
    // Zero means facts was filled. A missing record and one that is not a status record each get
    // their own warning; any other error is shown with its code and system text.
    uint32_t error = status_read(&facts);
    if (error == OS_ERROR_NOT_FOUND) {
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD), T_DO_STATUS_NONE, "%s: %s", location,
            tr(T_STATUS_NONE));
        return;
    }
    if (error == OS_ERROR_INVALID_DATA) {
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD), T_DO_STATUS_NONE, "%s: %s", location,
            tr(T_STATUS_NOT_RECORD));
        return;
    }
    if (error != 0) {
        char text[512];
        error_text(error, text, sizeof text);
        // Only access denied points to running with more rights; every other read error gets the
        // advice to start the service.
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD),
            error == OS_ERROR_ACCESS_DENIED ? T_DO_RIGHTS : T_DO_STATUS_NONE, "%s: %s: %08X (%s)",
            location, tr(T_UNREADABLE), static_cast<unsigned>(error), text);
        return;
    }
    char when[96];
    status_time(facts.written, now, when, sizeof when);
    // A clean stop is tested before staleness, so a stopped service's record is never called
    // stale. Only a running service whose record is older than STATUS_STALE_SECONDS gets the stale
    // warning.
    if (facts.stopped)
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD), T_DO_STATUS_NONE, "%s: %s %s",
            location, tr(T_STATUS_STOPPED), when);
    else if (now - facts.written > STATUS_STALE_SECONDS)
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD), T_DO_STATUS_STALE, "%s: %s %s",
            location, tr(T_STATUS_STALE), when);
    else
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_RECORD), T_TITLE, "%s, %s %s", location,
            tr(T_STATUS_WRITTEN), when);
    // The buffer for when is reused: the written time has already been passed to add.
    status_time(facts.started, now, when, sizeof when);
    add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_STARTED), T_TITLE, "%s", when);
    // A last_contact of zero means no request has succeeded yet. Any last_request other than
    // LINK_TOKEN_INFO is printed as "exchange".
    if (facts.last_contact != 0) {
        status_time(facts.last_contact, now, when, sizeof when);
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_CONTACT), T_TITLE, "%s, %s", when,
            facts.last_request == LINK_TOKEN_INFO ? "token_info" : "exchange");
    } else {
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_CONTACT), T_TITLE, "%s",
            tr(T_STATUS_NO_CONTACT));
    }
    // A negative count means no list has been posted yet, and 0 is a real empty list.
    if (facts.cards >= 0)
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_CARDS), T_TITLE, "%d",
            static_cast<int>(facts.cards));
    else
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_CARDS), T_TITLE, "%s", tr(T_STATUS_NO_LIST));
    // In this table a since of zero means working, and any other value is the time the outage
    // began. Each row carries its own texts and advice, so one loop reports both server requests
    // and the card service.
    const struct {
        text_id what;
        int64_t since;
        text_id works, fails, advice;
    } outages[] = {
        {T_STATUS_SERVER_TOKEN_INFO, facts.server_out_since[LINK_TOKEN_INFO], T_STATUS_WORKS,
         T_STATUS_FAILS_SINCE, T_DO_STATUS_SERVER},
        {T_STATUS_SERVER_EXCHANGE, facts.server_out_since[LINK_EXCHANGE], T_STATUS_WORKS,
         T_STATUS_FAILS_SINCE, T_DO_STATUS_SERVER},
        {T_STATUS_CARD_SERVICE, facts.card_service_out_since, T_STATUS_AVAILABLE,
         T_STATUS_DOWN_SINCE, T_DO_STATUS_CARD_SERVICE},
    };
    // The rows are reported in table order: token_info, exchange, then the card service.
    for (const auto &outage : outages) {
        if (outage.since == 0) {
            add(r, T_SEC_STATUS, STATUS_OK, tr(outage.what), T_TITLE, "%s", tr(outage.works));
        } else {
            status_time(outage.since, now, when, sizeof when);
            add(r, T_SEC_STATUS, STATUS_WARN, tr(outage.what), outage.advice, "%s %s",
                tr(outage.fails), when);
        }
    }
}

} // namespace diagnose

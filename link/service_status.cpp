// The running service's status record: the notes, the writer and the text.
#include "link/service_status.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/calendar.h"
#include "platform/os_error.h"
#include "platform/service_host.h"
#include "platform/status_record.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static_assert(LINK_EXCHANGE < STATUS_SERVER_KINDS && LINK_TOKEN_INFO < STATUS_SERVER_KINDS,
              "the two request kinds index the server outages");

static int64_t now_of(const service_status *status)
{
    return status->now != nullptr ? status->now() : static_cast<int64_t>(time(nullptr));
}

// The caller holds the lock.
static void note_change(service_status *status)
{
    status->changes++;
    if (status->changed != nullptr)
        event_set(status->changed);
}

void status_started(service_status *status)
{
    std::lock_guard<std::mutex> hold(status->lock);
    status->facts.started = now_of(status);
    note_change(status);
}

void status_request_done(service_status *status, link_request request, bool worked)
{
    if (request != LINK_EXCHANGE && request != LINK_TOKEN_INFO)
        return;
    int64_t now = now_of(status);
    std::lock_guard<std::mutex> hold(status->lock);
    int64_t &since = status->facts.server_out_since[request];
    if (worked) {
        since = 0;
        status->facts.last_contact = now;
        status->facts.last_request = request;
    } else if (since == 0) {
        since = now;
    } else {
        return; // the outage goes on: nothing new
    }
    note_change(status);
}

void status_cards_posted(service_status *status, uint32_t count)
{
    std::lock_guard<std::mutex> hold(status->lock);
    if (status->facts.cards == static_cast<int32_t>(count))
        return;
    status->facts.cards = static_cast<int32_t>(count);
    note_change(status);
}

void status_card_service(service_status *status, bool down)
{
    int64_t now = now_of(status);
    std::lock_guard<std::mutex> hold(status->lock);
    int64_t &since = status->facts.card_service_out_since;
    if ((since != 0) == down)
        return;
    since = down ? now : 0;
    note_change(status);
}

// Writes facts (and the short line, unless the service has stopped); a
// failure is told once until a write works again.
static void write_out(service_status *status, status_facts *facts)
{
    facts->written = now_of(status);
    char text[STATUS_TEXT_SIZE];
    status_format(facts, text, sizeof text);
    const wchar_t *failed_call = L"";
    uint32_t code = status_record_write(text, &failed_call);
    if (code == 0) {
        status->failure_told = false;
    } else if (!status->failure_told) {
        status->failure_told = true;
        char location[4300];
        status_record_location(location, sizeof location);
        char code_text[16];
        snprintf(code_text, sizeof code_text, "%08X", static_cast<unsigned>(code));
        char error[1024];
        os_error_utf8(code, error, sizeof error);
        char call[64];
        wide_to_utf8(failed_call, call, sizeof call);
        char cause[1200];
        snprintf(cause, sizeof cause, "%s: %s", call, error);
        report_strings(MSG_STATUS_RECORD_WRITE_FAILED, {location, code_text, cause});
    }
    if (!facts->stopped) {
        char line[200];
        status_short_line(facts, line, sizeof line);
        // systemd's view only: a socket that is gone changes nothing here.
        service_announce(line);
    }
}

uint32_t status_write_due(service_status *status, uint64_t now_ms)
{
    status_facts facts;
    uint64_t changes = 0;
    {
        std::lock_guard<std::mutex> hold(status->lock);
        facts = status->facts;
        changes = status->changes;
    }
    bool first = status->written_ms == 0;
    uint64_t since_ms = now_ms - status->written_ms;
    bool changed = changes != status->written_changes;
    if (!first && since_ms < STATUS_REWRITE_MS && (!changed || since_ms < STATUS_WRITE_GAP_MS))
        return static_cast<uint32_t>(changed ? STATUS_WRITE_GAP_MS - since_ms
                                             : STATUS_REWRITE_MS - since_ms);
    write_out(status, &facts);
    status->written_changes = changes;
    // 0 is "never": a steady clock that starts at 0 (a test's) still counts.
    status->written_ms = now_ms != 0 ? now_ms : 1;
    return static_cast<uint32_t>(STATUS_REWRITE_MS);
}

void status_write_stopped(service_status *status)
{
    status_facts facts;
    {
        std::lock_guard<std::mutex> hold(status->lock);
        status->facts.stopped = true;
        facts = status->facts;
    }
    write_out(status, &facts);
}

void status_time_text(int64_t seconds, char *text, size_t cap)
{
    if (seconds <= 0) {
        snprintf(text, cap, "-");
        return;
    }
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, &y, &m, &d);
    snprintf(text, cap, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
             static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
             static_cast<int>(rest % 60));
}

bool status_time_parse(const char *text, int64_t *seconds)
{
    if (strcmp(text, "-") == 0) {
        *seconds = 0;
        return true;
    }
    int y = 0;
    unsigned m = 0, d = 0, hh = 0, mm = 0, ss = 0;
    int used = 0;
    if (sscanf(text, "%4d-%2u-%2uT%2u:%2u:%2uZ%n", &y, &m, &d, &hh, &mm, &ss, &used) != 6 ||
        text[used] != '\0' || y < 1970 || m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 ||
        mm > 59 || ss > 60)
        return false;
    *seconds = days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
    return true;
}

static const char *const REQUEST_NAMES[STATUS_SERVER_KINDS] = {"exchange", "token_info"};

void status_format(const status_facts *facts, char *text, size_t cap)
{
    char started[32], written[32], contact[32], out[STATUS_SERVER_KINDS][32], cards_out[32];
    status_time_text(facts->started, started, sizeof started);
    status_time_text(facts->written, written, sizeof written);
    status_time_text(facts->last_contact, contact, sizeof contact);
    for (int i = 0; i < STATUS_SERVER_KINDS; i++)
        status_time_text(facts->server_out_since[i], out[i], sizeof out[i]);
    status_time_text(facts->card_service_out_since, cards_out, sizeof cards_out);
    char cards[16];
    if (facts->cards < 0)
        snprintf(cards, sizeof cards, "-");
    else
        snprintf(cards, sizeof cards, "%d", static_cast<int>(facts->cards));
    snprintf(text, cap,
             "state=%s\nstarted=%s\nwritten=%s\nlast_contact=%s\nlast_request=%s\ncards=%s\n"
             "outage_token_info=%s\noutage_exchange=%s\noutage_card_service=%s\n",
             facts->stopped ? "stopped" : "running", started, written, contact,
             facts->last_contact != 0 ? REQUEST_NAMES[facts->last_request] : "-", cards,
             out[LINK_TOKEN_INFO], out[LINK_EXCHANGE], cards_out);
}

// "12:03:05 UTC" of a time of the record.
static void clock_text(int64_t seconds, char *text, size_t cap)
{
    char full[32];
    status_time_text(seconds, full, sizeof full);
    snprintf(text, cap, "%.8s UTC", full + 11);
}

void status_short_line(const status_facts *facts, char *line, size_t cap)
{
    char cards[32];
    if (facts->cards < 0)
        snprintf(cards, sizeof cards, "no card list posted yet");
    else
        snprintf(cards, sizeof cards, "%d card%s", static_cast<int>(facts->cards),
                 facts->cards == 1 ? "" : "s");
    char contact[48];
    char clock[24];
    if (facts->last_contact == 0) {
        snprintf(contact, sizeof contact, "no contact yet");
    } else {
        clock_text(facts->last_contact, clock, sizeof clock);
        snprintf(contact, sizeof contact, "last contact %s", clock);
    }
    int length = snprintf(line, cap, "Running; %s; %s", cards, contact);
    // The oldest server outage stands for both kinds: the line stays short.
    int64_t server_out = 0;
    for (int64_t since : facts->server_out_since) {
        if (since != 0 && (server_out == 0 || since < server_out))
            server_out = since;
    }
    if (server_out != 0 && length >= 0 && static_cast<size_t>(length) < cap) {
        clock_text(server_out, clock, sizeof clock);
        length += snprintf(line + length, cap - static_cast<size_t>(length),
                           "; server unreachable since %s", clock);
    }
    if (facts->card_service_out_since != 0 && length >= 0 && static_cast<size_t>(length) < cap) {
        clock_text(facts->card_service_out_since, clock, sizeof clock);
        snprintf(line + length, cap - static_cast<size_t>(length), "; card service down since %s",
                 clock);
    }
}

static bool parse_field(const char *name, const char *value, status_facts *facts)
{
    struct time_field {
        const char *name;
        int64_t *target;
    };
    const time_field times[] = {
        {"started", &facts->started},
        {"written", &facts->written},
        {"last_contact", &facts->last_contact},
        {"outage_token_info", &facts->server_out_since[LINK_TOKEN_INFO]},
        {"outage_exchange", &facts->server_out_since[LINK_EXCHANGE]},
        {"outage_card_service", &facts->card_service_out_since},
    };
    for (const time_field &field : times) {
        if (strcmp(name, field.name) == 0)
            return status_time_parse(value, field.target);
    }
    if (strcmp(name, "state") == 0) {
        facts->stopped = strcmp(value, "stopped") == 0;
        return facts->stopped || strcmp(value, "running") == 0;
    }
    if (strcmp(name, "last_request") == 0) {
        facts->last_request = strcmp(value, "token_info") == 0 ? LINK_TOKEN_INFO : LINK_EXCHANGE;
        return true;
    }
    if (strcmp(name, "cards") == 0) {
        if (strcmp(value, "-") == 0) {
            facts->cards = -1;
            return true;
        }
        char *end = nullptr;
        long count = strtol(value, &end, 10);
        if (end == value || *end != '\0' || count < 0 || count > 100000)
            return false;
        facts->cards = static_cast<int32_t>(count);
        return true;
    }
    return true;
}

bool status_parse(const char *text, status_facts *facts)
{
    *facts = {0, 0, LINK_EXCHANGE, -1, {0, 0}, 0, false, 0};
    bool has_state = false, has_written = false;
    const char *line = text;
    while (*line != '\0') {
        const char *end = strchr(line, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        char copy[256];
        if (length < sizeof copy) {
            memcpy(copy, line, length);
            copy[length] = '\0';
            char *equals = strchr(copy, '=');
            if (equals == nullptr)
                return false;
            *equals = '\0';
            if (!parse_field(copy, equals + 1, facts))
                return false;
            has_state = has_state || strcmp(copy, "state") == 0;
            has_written = has_written || strcmp(copy, "written") == 0;
        }
        line += length;
        if (*line == '\n')
            line++;
    }
    return has_state && has_written && facts->written != 0;
}

uint32_t status_read(status_facts *facts)
{
    char text[STATUS_TEXT_SIZE];
    uint32_t code = status_record_read(text, sizeof text);
    if (code != 0)
        return code;
    return status_parse(text, facts) ? 0 : OS_ERROR_INVALID_DATA;
}

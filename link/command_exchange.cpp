// The command exchange thread: long-polls the server while a card is present,
// carries out each command on the card it names and returns the result with the
// next request.
#include "encoding/base64.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "link/http.h"
#include "link/link_internal.h"
#include "link/threads.h"
#include "link/token_list.h"
#include "platform/alloc.h"
#include "platform/sync.h"
#include "token/card_operations.h"
#include "token/enumeration.h"

#include <cstdlib>
#include <cstring>

constexpr uint32_t EXCHANGE_TIMEOUT_SECONDS = 305;
constexpr uint32_t PAUSE_AFTER_FAILURE_MS = 3000;
static const char EXCHANGE_PATH[] = "/vav/v1/exchange";

// A new text of the given code; null when there is no memory (an empty reply).
static char *reply_text(const char *code)
{
    size_t length = strlen(code);
    char *reply = static_cast<char *>(vav_malloc(length + 1));
    if (reply != nullptr)
        memcpy(reply, code, length + 1);
    return reply;
}

static char *failure_reply(const char *failure_name)
{
    size_t length = strlen(failure_name);
    char *reply = static_cast<char *>(vav_malloc(length + 2));
    if (reply != nullptr) {
        reply[0] = 'E';
        memcpy(reply + 1, failure_name, length + 1);
    }
    return reply;
}

static char *malformed(uint32_t message_id, const char *code)
{
    report_event(message_id);
    return reply_text(code);
}

// A field of the body: its start and its length in bytes.
struct field {
    char *start;
    size_t length;
};

// The field from start up to the next comma. Returns false when the body ends
// first; *after then points past the comma.
static bool field_to_comma(char *start, char *end, field *out, char **after)
{
    char *comma = static_cast<char *>(memchr(start, ',', static_cast<size_t>(end - start)));
    if (comma == nullptr)
        return false;
    *out = {start, static_cast<size_t>(comma - start)};
    *after = comma + 1;
    return true;
}

static bool decode(field *f)
{
    size_t decoded = 0;
    if (!base64_decode_in_place(f->start, f->length, &decoded))
        return false;
    f->length = decoded;
    return true;
}

// The last field (CARD of L, C and I): the rest of the body, neither empty nor
// holding a comma, decoded. Returns null when it is good, else the reply.
static char *last_card_field(char *start, char *end, field *card, bool *failed)
{
    *failed = true;
    if (start == end)
        return malformed(MSG_EMPTY_CARD_NUMBER, "EEMPTY_CARD_NUMBER");
    if (memchr(start, ',', static_cast<size_t>(end - start)) != nullptr)
        return malformed(MSG_SPURIOUS_COMMA_AFTER_CARD_NUMBER, "ESPURIOUS_COMMA_AFTER_CARD_NUMBER");
    *card = {start, static_cast<size_t>(end - start)};
    if (!decode(card))
        return reply_text("ECANNOT_BASE64_DECODE_CARD_NUMBER");
    *failed = false;
    return nullptr;
}

// Finds the slot of the first entry whose card number equals the decoded one.
static bool look_up_card(const char *card_number, CK_SLOT_ID *slot)
{
    std::lock_guard<std::mutex> hold(token_list_lock);
    for (uint32_t i = 0; i < token_list.count; ++i) {
        if (strcmp(token_list.entries[i].card_number, card_number) == 0) {
            *slot = token_list.entries[i].slot_id;
            return true;
        }
    }
    return false;
}

static const unsigned char *bytes_of(const field &f)
{
    return reinterpret_cast<const unsigned char *>(f.start);
}

// The PIN field of L, S and C, from the byte after the letter to the first comma.
static char *pin_field(char *body, char *end, field *pin, char **after, bool *failed)
{
    *failed = true;
    if (!field_to_comma(body + 1, end, pin, after))
        return malformed(MSG_MISSING_COMMA_AFTER_PIN, "EMISSING_COMMA_AFTER_PIN");
    if (!decode(pin))
        return reply_text("ECANNOT_BASE64_DECODE_PIN");
    *failed = false;
    return nullptr;
}

static char *command_verify(char *body, char *end)
{
    field pin, card;
    char *next = nullptr;
    bool failed = false;
    char *reply = pin_field(body, end, &pin, &next, &failed);
    if (failed)
        return reply;
    reply = last_card_field(next, end, &card, &failed);
    if (failed)
        return reply;
    CK_SLOT_ID slot = 0;
    if (!look_up_card(card.start, &slot))
        return reply_text("ECARD_NOT_PRESENT");
    const char *failure_name = nullptr;
    if (!verify_pin(&slot, bytes_of(pin), pin.length, &failure_name))
        return failure_reply(failure_name);
    return reply_text("LOK");
}

static char *command_sign(char *body, char *end)
{
    field pin, card;
    char *next = nullptr;
    bool failed = false;
    char *reply = pin_field(body, end, &pin, &next, &failed);
    if (failed)
        return reply;
    char *data = nullptr;
    if (!field_to_comma(next, end, &card, &data))
        return malformed(MSG_MISSING_COMMA_AFTER_CARD_NUMBER, "EMISSING_COMMA_AFTER_CARD_NUMBER");
    if (card.length == 0)
        return malformed(MSG_EMPTY_CARD_NUMBER, "EEMPTY_CARD_NUMBER");
    if (!decode(&card))
        return reply_text("ECANNOT_BASE64_DECODE_CARD_NUMBER");
    CK_SLOT_ID slot = 0;
    if (!look_up_card(card.start, &slot))
        return reply_text("ECARD_NOT_PRESENT");
    char *signatures = nullptr;
    const char *failure_name = nullptr;
    if (!sign_with_authentication_key(&slot, bytes_of(pin), pin.length, data,
                                      static_cast<size_t>(end - data), &signatures, &failure_name))
        return failure_reply(failure_name);
    return signatures;
}

static char *command_change(char *body, char *end)
{
    field pin, new_pin, card;
    char *next = nullptr;
    bool failed = false;
    char *reply = pin_field(body, end, &pin, &next, &failed);
    if (failed)
        return reply;
    if (!field_to_comma(next, end, &new_pin, &next))
        return malformed(MSG_MISSING_COMMA_AFTER_PIN, "EMISSING_COMMA_AFTER_NEW_PIN");
    if (!decode(&new_pin))
        return reply_text("ECANNOT_BASE64_DECODE_NEW_PIN");
    reply = last_card_field(next, end, &card, &failed);
    if (failed)
        return reply;
    CK_SLOT_ID slot = 0;
    if (!look_up_card(card.start, &slot))
        return reply_text("ECARD_NOT_PRESENT");
    const char *failure_name = nullptr;
    if (!change_pin(&slot, bytes_of(pin), pin.length, bytes_of(new_pin), new_pin.length,
                    &failure_name))
        return failure_reply(failure_name);
    return reply_text("COK");
}

static char *command_describe(char *body, char *end)
{
    field card;
    bool failed = false;
    char *reply = last_card_field(body + 1, end, &card, &failed);
    if (failed)
        return reply;
    CK_SLOT_ID slot = 0;
    if (!look_up_card(card.start, &slot))
        return reply_text("ECARD_NOT_PRESENT");
    char *text = nullptr;
    const char *failure_name = nullptr;
    if (!query_slot(&slot, &text, &failure_name))
        return failure_reply(failure_name);
    return text;
}

char *handle_command(char *body, size_t length)
{
    if (body == nullptr)
        return nullptr;
    // A zero byte inside the body ends the command text.
    char *end = body + strnlen(body, length);
    if (end == body)
        return nullptr;
    switch (body[0]) {
    case 'L':
        return command_verify(body, end);
    case 'S':
        return command_sign(body, end);
    case 'C':
        return command_change(body, end);
    case 'I':
        return command_describe(body, end);
    default:
        return reply_text("EUNKNOWN_COMMAND");
    }
}

static void wait_for_card(void)
{
    std::unique_lock<std::mutex> hold(token_list_lock);
    while (token_list.entries == nullptr) {
        hold.unlock();
        wait_one(token_list_event, WAIT_NO_LIMIT);
        hold.lock();
        event_reset(token_list_event);
    }
}

void command_exchange_pass(void)
{
    static HttpResponse response;
    wait_for_card();

    release_response_body(&response);
    response.ssp_id_line[0] = '\0';
    response.security_line[0] = '\0';
    if (http_post(EXCHANGE_PATH, "", nullptr, &response, EXCHANGE_TIMEOUT_SECONDS)) {
        for (;;) {
            if (response.security_line[0] == '\0') {
                // Not an exchange: whatever the body holds is not carried out.
                release_response_body(&response);
                return;
            }
            char *reply = handle_command(response.data, response.size);
            // The decoded PINs lie in the body: wipe it before anything else.
            release_response_body(&response);
            const char *const lines[] = {response.ssp_id_line, response.security_line, nullptr};
            bool sent = http_post(EXCHANGE_PATH, reply != nullptr ? reply : "", lines, &response,
                                  EXCHANGE_TIMEOUT_SECONDS);
            free(reply);
            if (!sent)
                break;
        }
    }
    // What a failed request left behind is wiped now too.
    release_response_body(&response);
    report_event(MSG_COMMAND_FETCH_FAILED);
    link_sleep_ms(PAUSE_AFTER_FAILURE_MS);
}

uint32_t command_exchange_thread(void *)
{
    for (;;)
        command_exchange_pass();
}

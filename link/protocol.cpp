// The exchange's commands and replies: parsing the fields of a command,
// carrying it out on the card it names, and framing every reply text.
#include "link/protocol.h"
#include "encoding/base64.h"
#include "events/message_ids.h"
#include "encoding/token_json.h"
#include "events/report.h"
#include "platform/alloc.h"
#include "token/card_operations.h"
#include "token/enumeration.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

// A new text of the given code; null when there is no memory (an empty reply,
// reported here).
static char *reply_text(const char *code)
{
    size_t length = strlen(code);
    char *reply = static_cast<char *>(vav_malloc(length + 1));
    if (reply == nullptr) {
        report_event(MSG_OUT_OF_MEMORY);
        return nullptr;
    }
    memcpy(reply, code, length + 1);
    return reply;
}

static char *failure_reply(const char *failure_name)
{
    size_t length = strlen(failure_name);
    char *reply = static_cast<char *>(vav_malloc(length + 2));
    if (reply == nullptr) {
        report_event(MSG_OUT_OF_MEMORY);
        return nullptr;
    }
    reply[0] = 'E';
    memcpy(reply + 1, failure_name, length + 1);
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
static bool look_up_card(link_context *context, const char *card_number, CK_SLOT_ID *slot)
{
    std::lock_guard<std::mutex> hold(context->token_list_lock);
    const TokenList &list = context->token_list;
    for (uint32_t i = 0; i < list.count; ++i) {
        if (strcmp(list.entries[i].card_number, card_number) == 0) {
            *slot = list.entries[i].slot_id;
            return true;
        }
    }
    return false;
}

// A card command holds the library from its look-up to the end of its
// operation, so that the token monitor cannot finalize the library under it;
// while the card service is away, no card is present.
static bool take_card(link_context *context, const char *card_number, CK_SLOT_ID *slot,
                      std::unique_lock<std::mutex> *hold)
{
    *hold = std::unique_lock<std::mutex>(context->cryptoki_lock);
    return !context->cryptoki_down && look_up_card(context, card_number, slot);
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

static char *command_verify(link_context *context, char *body, char *end)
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
    std::unique_lock<std::mutex> card_use;
    if (!take_card(context, card.start, &slot, &card_use))
        return reply_text("ECARD_NOT_PRESENT");
    const char *failure_name = nullptr;
    if (!verify_pin(&slot, bytes_of(pin), pin.length, &failure_name))
        return failure_reply(failure_name);
    return reply_text("LOK");
}

// The data field of S: comma-separated Base64 items, each decoded in place when
// the card is ready for it.
struct data_items {
    char *item;
    char *end;
};

static bool next_data_item(void *state, unsigned char **bytes, size_t *length, bool *more)
{
    data_items *items = static_cast<data_items *>(state);
    char *comma = static_cast<char *>(
        memchr(items->item, ',', static_cast<size_t>(items->end - items->item)));
    char *item_end = comma != nullptr ? comma : items->end;
    char *rest = comma != nullptr ? comma + 1 : items->end;
    size_t decoded = 0;
    if (!base64_decode_in_place(items->item, static_cast<size_t>(item_end - items->item), &decoded))
        return false;
    *bytes = reinterpret_cast<unsigned char *>(items->item);
    *length = decoded;
    // A comma at the very end adds no empty item.
    *more = rest != items->end;
    items->item = rest;
    return true;
}

// "S" and the Base64 signatures separated by commas; null when there is no memory.
static char *signatures_reply(const signature_list &list)
{
    size_t length = 1;
    for (size_t i = 0; i < list.count; i++)
        length += base64_encode(nullptr, list.signatures[i].length, nullptr) + 1;
    char *reply = static_cast<char *>(vav_malloc(length + 1));
    if (reply == nullptr)
        return nullptr;
    char *write = reply;
    *write++ = 'S';
    *write = '\0';
    for (size_t i = 0; i < list.count; i++) {
        if (i > 0)
            *write++ = ',';
        write += base64_encode(list.signatures[i].bytes, list.signatures[i].length, write);
    }
    return reply;
}

bool sign_data_items(const CK_SLOT_ID *slot, const unsigned char *pin, size_t pin_length,
                     char *data, size_t length, char **reply, const char **failure_name)
{
    *reply = nullptr;
    char *end = data + length;
    // Room is counted from the commas, one item more than there are.
    size_t count = length > 0 ? 1 : 0;
    for (char *c = data; c != end; c++) {
        if (*c == ',')
            count++;
    }
    data_items items = {data, end};
    sign_input input = {next_data_item, &items, count};
    signature_list signatures = {nullptr, 0};
    if (!sign_with_authentication_key(slot, pin, pin_length, &input, &signatures, failure_name))
        return false;
    *reply = signatures_reply(signatures);
    free(signatures.signatures);
    if (*reply == nullptr) {
        *failure_name = "CKR_HOST_MEMORY";
        return false;
    }
    return true;
}

bool describe_slot(const CK_SLOT_ID *slot, char **reply, const char **failure_name)
{
    *reply = nullptr;
    TokenRecord record;
    if (!query_slot(slot, &record, failure_name))
        return false;
    size_t length = write_token_record_json(&record, nullptr);
    char *text = static_cast<char *>(vav_malloc(length + 2));
    if (text == nullptr) {
        *failure_name = "CKR_HOST_MEMORY";
        return false;
    }
    text[0] = 'I';
    write_token_record_json(&record, text + 1);
    text[1 + length] = '\0';
    *reply = text;
    return true;
}

static char *command_sign(link_context *context, char *body, char *end)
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
    std::unique_lock<std::mutex> card_use;
    if (!take_card(context, card.start, &slot, &card_use))
        return reply_text("ECARD_NOT_PRESENT");
    char *signatures = nullptr;
    const char *failure_name = nullptr;
    if (!sign_data_items(&slot, bytes_of(pin), pin.length, data, static_cast<size_t>(end - data),
                         &signatures, &failure_name))
        return failure_reply(failure_name);
    return signatures;
}

static char *command_change(link_context *context, char *body, char *end)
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
    std::unique_lock<std::mutex> card_use;
    if (!take_card(context, card.start, &slot, &card_use))
        return reply_text("ECARD_NOT_PRESENT");
    const char *failure_name = nullptr;
    if (!change_pin(&slot, bytes_of(pin), pin.length, bytes_of(new_pin), new_pin.length,
                    &failure_name))
        return failure_reply(failure_name);
    return reply_text("COK");
}

static char *command_describe(link_context *context, char *body, char *end)
{
    field card;
    bool failed = false;
    char *reply = last_card_field(body + 1, end, &card, &failed);
    if (failed)
        return reply;
    CK_SLOT_ID slot = 0;
    std::unique_lock<std::mutex> card_use;
    if (!take_card(context, card.start, &slot, &card_use))
        return reply_text("ECARD_NOT_PRESENT");
    char *text = nullptr;
    const char *failure_name = nullptr;
    if (!describe_slot(&slot, &text, &failure_name))
        return failure_reply(failure_name);
    return text;
}

char *handle_command(link_context *context, char *body, size_t length)
{
    if (body == nullptr)
        return nullptr;
    // A zero byte inside the body ends the command text.
    char *end = body + strnlen(body, length);
    if (end == body)
        return nullptr;
    switch (body[0]) {
    case 'L':
        return command_verify(context, body, end);
    case 'S':
        return command_sign(context, body, end);
    case 'C':
        return command_change(context, body, end);
    case 'I':
        return command_describe(context, body, end);
    default:
        return reply_text("EUNKNOWN_COMMAND");
    }
}

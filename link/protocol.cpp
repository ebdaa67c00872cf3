// The exchange's commands and replies: parsing the fields of a command,
// carrying it out on the card it names, and framing every reply text.
#include "link/protocol.h"
#include "encoding/base64.h"
#include "events/message_ids.h"
#include "encoding/token_json.h"
#include "events/report.h"
#include "platform/alloc.h"
#include "token/card_operations.h"
#include "token/cryptoki_errors.h"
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

// A Base64 field ended by a comma: false with *reply the failure reply when
// the comma is missing (the given event and reply), when it is empty and
// must not be, or when it does not decode; else *at moves past the comma.
struct comma_field_rule {
    uint32_t missing_event;
    const char *missing_reply;
    bool may_be_empty;
    const char *undecodable_reply;
};

static bool comma_field(char **at, char *end, const comma_field_rule &rule, field *out,
                        char **reply)
{
    if (!field_to_comma(*at, end, out, at)) {
        *reply = malformed(rule.missing_event, rule.missing_reply);
        return false;
    }
    if (!rule.may_be_empty && out->length == 0) {
        *reply = malformed(MSG_EMPTY_CARD_NUMBER, "EEMPTY_CARD_NUMBER");
        return false;
    }
    if (!decode(out)) {
        *reply = reply_text(rule.undecodable_reply);
        return false;
    }
    return true;
}

static const comma_field_rule pin_rule = {MSG_MISSING_COMMA_AFTER_PIN, "EMISSING_COMMA_AFTER_PIN",
                                          true, "ECANNOT_BASE64_DECODE_PIN"};
static const comma_field_rule new_pin_rule = {MSG_MISSING_COMMA_AFTER_PIN,
                                              "EMISSING_COMMA_AFTER_NEW_PIN", true,
                                              "ECANNOT_BASE64_DECODE_NEW_PIN"};
static const comma_field_rule card_rule = {MSG_MISSING_COMMA_AFTER_CARD_NUMBER,
                                           "EMISSING_COMMA_AFTER_CARD_NUMBER", false,
                                           "ECANNOT_BASE64_DECODE_CARD_NUMBER"};

// The card number as the last field: the rest of the body, neither empty nor
// holding a comma, decoded.
static bool last_card_field(char *start, char *end, field *card, char **reply)
{
    if (start == end) {
        *reply = malformed(MSG_EMPTY_CARD_NUMBER, "EEMPTY_CARD_NUMBER");
        return false;
    }
    if (memchr(start, ',', static_cast<size_t>(end - start)) != nullptr) {
        *reply =
            malformed(MSG_SPURIOUS_COMMA_AFTER_CARD_NUMBER, "ESPURIOUS_COMMA_AFTER_CARD_NUMBER");
        return false;
    }
    *card = {start, static_cast<size_t>(end - start)};
    if (!decode(card)) {
        *reply = reply_text("ECANNOT_BASE64_DECODE_CARD_NUMBER");
        return false;
    }
    return true;
}

// Reads the entry's fields from the body after the letter, in the table's
// order; the first fault decides the reply. True when all are good; else
// false with *reply the failure reply.
static bool read_fields(const command_entry &entry, char *body, char *end, command_fields *fields,
                        char **reply)
{
    *fields = {};
    char *at = body + 1;
    const size_t room = sizeof entry.fields / sizeof entry.fields[0];
    for (size_t i = 0; i < room && entry.fields[i] != field_none; i++) {
        bool last = i + 1 == room || entry.fields[i + 1] == field_none;
        bool good = true;
        switch (entry.fields[i]) {
        case field_pin:
            good = comma_field(&at, end, pin_rule, &fields->pin, reply);
            break;
        case field_new_pin:
            good = comma_field(&at, end, new_pin_rule, &fields->new_pin, reply);
            break;
        case field_card:
            good = last ? last_card_field(at, end, &fields->card, reply)
                        : comma_field(&at, end, card_rule, &fields->card, reply);
            break;
        case field_data:
            fields->data = {at, static_cast<size_t>(end - at)};
            at = end;
            break;
        case field_none:
            break;
        }
        if (!good)
            return false;
    }
    return true;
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

void report_card_failures(const card_failures *failures)
{
    report_cryptoki_error(failures->ended.call, failures->ended.rv);
    report_cryptoki_warning(failures->logout.call, failures->logout.rv);
    report_cryptoki_error(failures->close.call, failures->close.rv);
}

bool sign_data_items(const cryptoki_module *cards, const CK_SLOT_ID *slot, const unsigned char *pin,
                     size_t pin_length, char *data, size_t length, char **reply,
                     const char **failure_name)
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
    card_failures failures;
    bool signed_all = sign_with_authentication_key(cards, slot, pin, pin_length, &input,
                                                   &signatures, &failures, failure_name);
    report_card_failures(&failures);
    if (!signed_all)
        return false;
    *reply = signatures_reply(signatures);
    free(signatures.signatures);
    if (*reply == nullptr) {
        *failure_name = "CKR_HOST_MEMORY";
        return false;
    }
    return true;
}

bool describe_slot(const cryptoki_module *cards, const CK_SLOT_ID *slot, char **reply,
                   const char **failure_name)
{
    *reply = nullptr;
    TokenRecord record;
    cryptoki_failure failed;
    if (!query_slot(cards, slot, &record, &failed, failure_name)) {
        // The slot's own information is the library's to give; the token's may
        // be gone with a card pulled meanwhile, and is only a warning.
        if (failed.call != nullptr && strcmp(failed.call, "C_GetTokenInfo()") == 0)
            report_cryptoki_warning(failed.call, failed.rv);
        else
            report_cryptoki_error(failed.call, failed.rv);
        return false;
    }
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

static bool run_verify(const cryptoki_module *cards, const CK_SLOT_ID *slot, command_fields *fields,
                       char **reply, const char **failure_name)
{
    *reply = nullptr;
    card_failures failures;
    bool ok =
        verify_pin(cards, slot, bytes_of(fields->pin), fields->pin.length, &failures, failure_name);
    report_card_failures(&failures);
    return ok;
}

static bool run_sign(const cryptoki_module *cards, const CK_SLOT_ID *slot, command_fields *fields,
                     char **reply, const char **failure_name)
{
    return sign_data_items(cards, slot, bytes_of(fields->pin), fields->pin.length,
                           fields->data.start, fields->data.length, reply, failure_name);
}

static bool run_change(const cryptoki_module *cards, const CK_SLOT_ID *slot, command_fields *fields,
                       char **reply, const char **failure_name)
{
    *reply = nullptr;
    card_failures failures;
    bool ok =
        change_pin(cards, slot, bytes_of(fields->pin), fields->pin.length,
                   bytes_of(fields->new_pin), fields->new_pin.length, &failures, failure_name);
    report_card_failures(&failures);
    return ok;
}

static bool run_describe(const cryptoki_module *cards, const CK_SLOT_ID *slot, command_fields *,
                         char **reply, const char **failure_name)
{
    return describe_slot(cards, slot, reply, failure_name);
}

// Every command names a card: the handler finds it before run.
const command_entry command_table[] = {
    {'L', {field_pin, field_card}, run_verify, reply_fixed, "LOK"},
    {'S', {field_pin, field_card, field_data}, run_sign, reply_signatures, nullptr},
    {'C', {field_pin, field_new_pin, field_card}, run_change, reply_fixed, "COK"},
    {'I', {field_card}, run_describe, reply_json, nullptr},
};
const size_t command_count = sizeof command_table / sizeof command_table[0];

const command_entry *find_command(char letter)
{
    for (size_t i = 0; i < command_count; i++) {
        if (command_table[i].letter == letter)
            return &command_table[i];
    }
    return nullptr;
}

char *handle_command(link_context *context, char *body, size_t length)
{
    if (body == nullptr)
        return nullptr;
    // A zero byte inside the body ends the command text.
    char *end = body + strnlen(body, length);
    if (end == body)
        return nullptr;
    const command_entry *entry = find_command(body[0]);
    if (entry == nullptr)
        return reply_text("EUNKNOWN_COMMAND");
    command_fields fields;
    char *reply = nullptr;
    if (!read_fields(*entry, body, end, &fields, &reply))
        return reply;
    CK_SLOT_ID slot = 0;
    std::unique_lock<std::mutex> card_use;
    if (!take_card(context, fields.card.start, &slot, &card_use))
        return reply_text("ECARD_NOT_PRESENT");
    const char *failure_name = nullptr;
    if (!entry->run(&context->cards, &slot, &fields, &reply, &failure_name))
        return failure_reply(failure_name);
    return reply != nullptr ? reply : reply_text(entry->fixed_reply);
}

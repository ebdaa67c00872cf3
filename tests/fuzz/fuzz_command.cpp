// The exchange's command handler, from the body of the server's answer to the
// reply text, over the real virtual card reader loaded in this process.
//
// The token list names three cards: "00042" in reader 0, a real card (PIN
// 1234, an RSA-2048 key, unsigned signatures) that every command letter
// reaches; "00043" in reader 1, which holds no card; "00044" on a slot the
// module does not have.
// Any other number is not present. The card's PIN and its tries are put back
// after each input, so that a changed PIN or a run of wrong ones does not
// carry over to the next input.
//
// The letters, their fields and their success replies come from the
// handler's own command table, so that a new letter is fuzzed as it is added.
//
// Must hold: a reply for every non-empty body; "EUNKNOWN_COMMAND" for a letter
// the table lacks; the reply is one of the allowed forms for the command's
// letter (the entry's fixed text, its letter with Base64 signatures of 256
// bytes or with a valid JSON object, or "E" and a failure name); a success
// only for card 00042 and, where the command has a PIN field, the right PIN;
// no leak (ASan).
#include "encoding/base64.h"
#include "link/link_context.h"
#include "link/protocol.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/json_check.h"
#include "tests/support/cards.h"
#include "token/cryptoki_binding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

static link_context context;
static TokenEntry entries[3];
static std::string root;
static std::string card_dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The card directories are read at every card call: keep them in memory.
    if (access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
    root = make_temp_dir("fuzz-command");
    make_reader_root(root, 2);
    insert_card(root, 0, card_spec());
    // The card answers the padded block instead of an RSA signature: the
    // private-key arithmetic would bound the rate, and the handler sees the
    // same 256 bytes either way.
    set_mode(root, 0, "unsigned_signatures", "1");
    card_dir = root + "/reader0/card";
    setenv("VREADER_ROOT", root.c_str(), 1);
    FUZZ_CHECK(load_cryptoki(vreader_module_path(), &context.cards) == CKR_OK &&
               start_cryptoki(&context.cards) == CKR_OK);
    atexit([] { remove_dir(root); });

    const struct {
        const char *number;
        CK_SLOT_ID slot;
    } cards[] = {{"00042", 0}, {"00043", 1}, {"00044", 7}};
    for (size_t i = 0; i < 3; i++) {
        strcpy(entries[i].card_number, cards[i].number);
        entries[i].slot_id = cards[i].slot;
    }
    context.token_list = {entries, 3};
    return 0;
}

static std::string read_text(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

static void restore_card(void)
{
    if (read_text(card_dir + "/pin") != "1234") {
        std::ofstream file(card_dir + "/pin", std::ios::binary | std::ios::trunc);
        file << "1234";
    }
    unlink((card_dir + "/pin_tries").c_str());
}

// A field of the command decoded, as the handler decodes it; "<bad>" when it
// does not decode.
static std::string decoded(const std::string &field)
{
    std::string copy = field;
    size_t count = 0;
    if (!base64_decode_in_place(copy.data(), copy.size(), &count))
        return "<bad>";
    return copy.substr(0, count);
}

// The comma-separated fields after the letter.
static std::string field_at(const std::string &body, size_t index)
{
    size_t start = 1;
    for (size_t i = 0; i < index; i++) {
        size_t comma = body.find(',', start);
        if (comma == std::string::npos)
            return "<none>";
        start = comma + 1;
    }
    size_t comma = body.find(',', start);
    return body.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
}

static bool is_failure_name(const char *name)
{
    static const char *const parse_failures[] = {
        "EMPTY_CARD_NUMBER",
        "SPURIOUS_COMMA_AFTER_CARD_NUMBER",
        "MISSING_COMMA_AFTER_PIN",
        "MISSING_COMMA_AFTER_NEW_PIN",
        "MISSING_COMMA_AFTER_CARD_NUMBER",
        "CANNOT_BASE64_DECODE_PIN",
        "CANNOT_BASE64_DECODE_NEW_PIN",
        "CANNOT_BASE64_DECODE_CARD_NUMBER",
        "CARD_NOT_PRESENT",
        "UNKNOWN_COMMAND",
        "UNKNOWN",
    };
    for (const char *known : parse_failures) {
        if (strcmp(name, known) == 0)
            return true;
    }
    if (strncmp(name, "CKR_", 4) == 0 && name[4] != '\0')
        return strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == strlen(name);
    return strncmp(name, "Unknown Cryptoki error: 0x", 26) == 0 && strlen(name) == 34;
}

static void check_signatures(const char *list, const std::string &data)
{
    size_t items = 1;
    for (char c : data)
        items += c == ',';
    size_t signatures = 0;
    for (const char *at = list;; signatures++) {
        const char *comma = strchr(at, ',');
        std::string item(at, comma != nullptr ? static_cast<size_t>(comma - at) : strlen(at));
        FUZZ_CHECK(item.size() == 344);
        FUZZ_CHECK(decoded(item).size() == 256);
        if (comma == nullptr)
            break;
        at = comma + 1;
    }
    FUZZ_CHECK(signatures + 1 <= items);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *body = static_cast<char *>(malloc(size + 1));
    FUZZ_CHECK(body != nullptr);
    memcpy(body, data, size);
    body[size] = '\0';
    // The command as the handler sees it: up to the first zero byte.
    std::string command(body, strnlen(body, size));

    char *reply = handle_command(&context, body, size);
    free(body);
    if (command.empty()) {
        FUZZ_CHECK(reply == nullptr);
        return 0;
    }
    FUZZ_CHECK(reply != nullptr);
    const command_entry *entry = find_command(command[0]);
    if (reply[0] == 'E') {
        FUZZ_CHECK(is_failure_name(reply + 1));
        if (entry == nullptr)
            FUZZ_CHECK(strcmp(reply, "EUNKNOWN_COMMAND") == 0);
    } else {
        // A success: a known letter, the real card, and the PIN where there is one.
        FUZZ_CHECK(entry != nullptr && reply[0] == entry->letter);
        size_t data_index = 0;
        for (size_t i = 0; i < sizeof entry->fields / sizeof entry->fields[0]; i++) {
            if (entry->fields[i] == field_card) {
                std::string card = decoded(field_at(command, i));
                FUZZ_CHECK(card == std::string("00042", 5) ||
                           card.compare(0, 6, std::string("00042\0", 6)) == 0);
            } else if (entry->fields[i] == field_pin) {
                FUZZ_CHECK(decoded(field_at(command, i)) == "1234");
            } else if (entry->fields[i] == field_data) {
                data_index = i;
            }
        }
        switch (entry->success) {
        case reply_fixed:
            FUZZ_CHECK(strcmp(reply, entry->fixed_reply) == 0);
            break;
        case reply_signatures: {
            // The data field is the rest of the body after data_index commas.
            size_t data_start = 0;
            for (size_t i = 0; i < data_index; i++)
                data_start = command.find(',', data_start) + 1;
            check_signatures(reply + 1, command.substr(data_start));
            break;
        }
        case reply_json:
            FUZZ_CHECK(json_is_valid(reply + 1, strlen(reply + 1)) && reply[1] == '{');
            break;
        }
    }
    free(reply);
    restore_card();
    return 0;
}

// The message tables that windmc writes from events/messages.mc (one .bin per
// language, the data of the RT_MESSAGETABLE resources) held against the
// identifiers of events/message_ids.h and against the compiled-in catalog.
// windmc and tools/mc_table.py read the catalog each on their own, so the
// tables and the generated identifiers must agree entry for entry.
#include "events/catalog.h"
#include "events/message_ids.h"
#include "tests/events/known_message_ids.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

// One block header as parsed: the inclusive identifier range it covers. Its OffsetToEntries is
// used while parsing and not kept.
struct Block {
    uint32_t low_id;
    uint32_t high_id;
};

// One decoded entry. Length is the stored byte count including the 4-byte Length/Flags header, and
// the tests expect flags to be 1.
struct Entry {
    uint32_t id;
    uint16_t length;
    uint16_t flags;
    std::u16string text;  // up to the first NUL
    bool padded_with_nul; // a NUL ends the text and fills the rest of Length
};

// Blocks in file order, and the entries of all blocks flattened in that same order. Two tables
// with matching blocks can then have their entries paired by position.
struct MessageTable {
    std::vector<Block> blocks;
    std::vector<Entry> entries;
};

// One parameter of the suite: a name used in test names and messages, the path of that language's
// .bin, and the flag passed to catalog_text.
struct Language {
    const char *name;
    const char *bin_path;
    bool dutch;
};

// Order matters: the insertion test takes index 0 as English and index 1 as Dutch.
const Language languages[] = {
    {"English", VAV_MESSAGE_BIN_ENGLISH, false},
    {"Dutch", VAV_MESSAGE_BIN_DUTCH, true},
};

// Reads a whole file in binary. A path that cannot be opened gives an empty vector, which
// load_table turns into a test failure. A read error ends the loop and keeps what was read so far.
std::vector<uint8_t> read_file(const char *path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        return bytes;
    }
    uint8_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    fclose(f);
    return bytes;
}

// Little-endian reads that fail the test instead of reading past the end.
bool get16(const std::vector<uint8_t> &b, size_t at, uint16_t *out)
{
    // Both bytes must lie inside the buffer, so with at equal to size - 1 the read is refused.
    if (at + 2 > b.size()) {
        ADD_FAILURE() << "table ends inside a 16-bit field at offset " << at;
        return false;
    }
    *out = static_cast<uint16_t>(b[at] | b[at + 1] << 8);
    return true;
}

bool get32(const std::vector<uint8_t> &b, size_t at, uint32_t *out)
{
    uint16_t low, high;
    // The low half comes first, which makes the result little-endian. If either half fails, get16
    // has already added the failure.
    if (!get16(b, at, &low) || !get16(b, at + 2, &high)) {
        return false;
    }
    *out = static_cast<uint32_t>(low) | static_cast<uint32_t>(high) << 16;
    return true;
}

// Parses MESSAGE_RESOURCE_DATA: NumberOfBlocks, the blocks {LowId, HighId,
// OffsetToEntries}, and per block its entries {Length, Flags, Text}.
bool parse_table(const std::vector<uint8_t> &b, MessageTable *table)
{
    // The first dword is NumberOfBlocks, and the block headers follow directly at offset 4.
    uint32_t block_count;
    if (!get32(b, 0, &block_count)) {
        return false;
    }
    for (uint32_t i = 0; i < block_count; i++) {
        // Each header is three dwords, 12 bytes: block 0 at 4, block 1 at 16, block 2 at 28.
        size_t at = 4 + 12 * static_cast<size_t>(i);
        uint32_t low, high, offset;
        if (!get32(b, at, &low) || !get32(b, at + 4, &high) || !get32(b, at + 8, &offset)) {
            return false;
        }
        // A HighId below its LowId is refused. Equal values form a block of one entry.
        if (high < low) {
            ADD_FAILURE() << "block " << i << " runs backwards";
            return false;
        }
        table->blocks.push_back({low, high});
        // A block's entries are read from its own OffsetToEntries, not from where the previous
        // block ended.
        size_t pos = offset;
        // A 64-bit counter stops this loop when high is 0xFFFFFFFF; a 32-bit one would wrap to 0
        // and never exceed it.
        for (uint64_t id = low; id <= high; id++) {
            Entry e{static_cast<uint32_t>(id), 0, 0, {}, false};
            if (!get16(b, pos, &e.length) || !get16(b, pos + 2, &e.flags)) {
                return false;
            }
            // Length covers the 4-byte header, so anything below 4 cannot hold it, and the entry
            // must end inside the file. For example, Length 12 leaves 8 text bytes, four UTF-16
            // units.
            if (e.length < 4 || pos + e.length > b.size()) {
                ADD_FAILURE() << std::hex << "entry 0x" << id << " has a bad length";
                return false;
            }
            size_t end = pos + e.length;
            size_t p = pos + 4;
            // Units are read as byte pairs up to end. The test p + 1 < end stops before a lone
            // final byte when Length is odd.
            for (; p + 1 < end; p += 2) {
                char16_t c = static_cast<char16_t>(b[p] | b[p + 1] << 8);
                // Stops at the first NUL. Units after it belong to no text and are only checked as
                // padding below.
                if (c == 0) {
                    break;
                }
                e.text.push_back(c);
            }
            // True only when a NUL unit was found before end. A text that fills all of Length with
            // no terminator leaves it false.
            e.padded_with_nul = p + 1 < end;
            // Every byte from the NUL to end must be zero for the flag to stay true, including any
            // odd last byte.
            for (; p < end; p++) {
                e.padded_with_nul = e.padded_with_nul && b[p] == 0;
            }
            table->entries.push_back(e);
            // The next entry starts right after this one's Length bytes, so entries in a block are
            // contiguous.
            pos = end;
        }
    }
    return true;
}

// Uses nonfatal expectations: a missing or malformed file fails the test but still returns
// whatever was parsed, which may be empty. Callers check for an empty table where that matters.
MessageTable load_table(const Language &lang)
{
    MessageTable table;
    std::vector<uint8_t> bytes = read_file(lang.bin_path);
    EXPECT_FALSE(bytes.empty()) << "cannot read " << lang.bin_path;
    if (!bytes.empty()) {
        EXPECT_TRUE(parse_table(bytes, &table)) << lang.bin_path;
    }
    return table;
}

std::string to_utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        // A high surrogate followed by another unit is combined with that unit. For example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the end, or a
        // lone low surrogate, is encoded as itself in three bytes.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        // UTF-8 widths: one byte below 0x80, two below 0x800, three below 0x10000, otherwise four.
        // For example, U+00EB gives C3 AB.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The stored text as FormatMessage shows it, insertions left as %1 to %3:
// "%0" ends it and "%%", "%." and "%!" stand for the bare character.
std::string as_shown(const std::string &stored)
{
    std::string out;
    for (size_t i = 0; i < stored.size(); i++) {
        // A % as the very last character is kept as is, because no character follows it to decide
        // the escape.
        if (stored[i] != '%' || i + 1 == stored.size()) {
            out += stored[i];
        } else if (stored[i + 1] == '0') {
            break;
        } else if (stored[i + 1] == '%' || stored[i + 1] == '.' || stored[i + 1] == '!') {
            // Skips the % and keeps the character after it, so "50%%" becomes "50%".
            out += stored[++i];
        } else {
            // Any other escape, including %1 to %9, is kept whole: the % here and the next
            // character on the following pass.
            out += stored[i];
        }
    }
    return out;
}

// The insertion numbers a text uses, as "%n" tokens; any % escape that is not
// one of %0 %% %. %! comes out as well, so an unexpected one shows up.
std::multiset<std::string> insertions(const std::string &stored)
{
    std::multiset<std::string> found;
    // The bound i + 1 < size leaves out a % at the very end, since it has no second character.
    for (size_t i = 0; i + 1 < stored.size(); i++) {
        if (stored[i] != '%') {
            continue;
        }
        char next = stored[i + 1];
        if (next != '0' && next != '%' && next != '.' && next != '!') {
            // Only two characters are stored, so %12 is recorded as %1. The multiset keeps
            // repeats, so a text using %1 twice differs from one using it once.
            found.insert(stored.substr(i, 2));
        }
        // Skips the escaped character, so that in "%%1" the second % is not taken as the start of
        // %1.
        i++;
    }
    return found;
}

// gtest calls this to print the parameter, so failures show the language name instead of the
// struct's bytes.
void PrintTo(const Language &lang, std::ostream *os)
{
    *os << lang.name;
}

// Each TEST_P runs once per entry of languages.
class MessageTableTest : public testing::TestWithParam<Language>
{
};

TEST_P(MessageTableTest, HoldsEveryIdentifierOfTheCode)
{
    MessageTable table = load_table(GetParam());
    ASSERT_FALSE(table.entries.empty());

    // Blocks come in rising order and each holds a maximal run of
    // consecutive identifiers, so no two blocks could have been one.
    for (size_t i = 1; i < table.blocks.size(); i++) {
        // Blocks 1..3 then 5..9 pass. Blocks 1..3 then 4..9 fail because they could be merged, and
        // overlapping or descending blocks fail as well.
        EXPECT_GT(table.blocks[i].low_id, table.blocks[i - 1].high_id + 1)
            << std::hex << "blocks ending 0x" << table.blocks[i - 1].high_id;
    }

    // Only the keys are used; the map serves as the set of identifiers found in the table.
    std::map<uint32_t, std::string> in_table;
    for (const Entry &e : table.entries) {
        in_table[e.id] = "";
    }
    std::map<uint32_t, std::string> in_code;
    for (const auto &k : known_ids) {
        // emplace fails on a value already seen, which catches two names sharing one identifier.
        EXPECT_TRUE(in_code.emplace(k.id, k.name).second) << k.name << " repeats an identifier";
        EXPECT_EQ(in_table.count(k.id), 1u) << k.name << " is missing from " << GetParam().name;
    }
    // Checks the other direction: every table identifier must also have a name, so the two sets
    // are equal.
    for (const auto &[id, unused] : in_table) {
        EXPECT_EQ(in_code.count(id), 1u) << std::hex << "0x" << id << " is not in message_ids.h";
    }
}

TEST_P(MessageTableTest, EntriesAreOneLineUtf16TextsPaddedWithNul)
{
    MessageTable table = load_table(GetParam());
    for (const Entry &e : table.entries) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << e.id);
        EXPECT_EQ(e.flags, 1u) << "not stored as UTF-16";
        // A multiple of 4 keeps every following entry on a 4-byte boundary.
        EXPECT_EQ(e.length % 4, 0u);
        EXPECT_TRUE(e.padded_with_nul);
        EXPECT_FALSE(e.text.empty());
        EXPECT_EQ(e.text.find_first_of(u"\r\n"), std::u16string::npos) << "line break in the text";
        // "%0" keeps FormatMessage from adding a line break of its own.
        std::string text = to_utf8(e.text);
        // The size check comes first, so compare is never given a start position before the
        // beginning of a short text.
        EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, "%0") == 0) << text;
        std::string shown = as_shown(text);
        // Spaces are judged on the shown text, so a space just before the closing %0 counts as
        // trailing.
        EXPECT_TRUE(!shown.empty() && shown.front() != ' ' && shown.back() != ' ') << text;
    }
}

// The name generator makes the test names end in English or Dutch rather than in 0 and 1.
INSTANTIATE_TEST_SUITE_P(Languages, MessageTableTest, testing::ValuesIn(languages),
                         [](const testing::TestParamInfo<Language> &info) {
                             return std::string(info.param.name);
                         });

TEST(MessageCatalog, EnglishAndDutchUseTheSameInsertions)
{
    // Entries are paired by position. The id assertion below stops at the first pair whose
    // identifiers differ.
    MessageTable english = load_table(languages[0]);
    MessageTable dutch = load_table(languages[1]);
    ASSERT_EQ(english.entries.size(), dutch.entries.size());
    // Only %1 to %9 may appear. Any other token that insertions reports has a count of 0 and
    // fails.
    const std::multiset<std::string> allowed = {"%1", "%2", "%3", "%4", "%5",
                                                "%6", "%7", "%8", "%9"};
    for (size_t i = 0; i < english.entries.size(); i++) {
        const Entry &en = english.entries[i];
        const Entry &nl = dutch.entries[i];
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << en.id);
        ASSERT_EQ(en.id, nl.id);
        std::multiset<std::string> used = insertions(to_utf8(en.text));
        // Both languages must use the same insertions the same number of times, though their order
        // inside the text may differ.
        EXPECT_EQ(used, insertions(to_utf8(nl.text)));
        for (const std::string &s : used) {
            EXPECT_EQ(allowed.count(s), 1u) << "unexpected " << s;
        }
    }
}

TEST(MessageCatalog, CompiledInTableAgreesWithTheMessageTables)
{
    for (const Language &lang : languages) {
        MessageTable table = load_table(lang);
        for (const Entry &e : table.entries) {
            // A null result means the catalog lacks an identifier that the table holds.
            const char *text = catalog_text(e.id, lang.dutch);
            ASSERT_NE(text, nullptr) << std::hex << "0x" << e.id;
            // The comparison is with the shown form: the catalog holds the text with escapes
            // resolved and %0 removed, while %1 to %9 stay.
            EXPECT_EQ(std::string(text), as_shown(to_utf8(e.text)))
                << std::hex << "0x" << e.id << " (" << lang.name << ")";
        }
    }
}

TEST(MessageCatalog, KnownTexts)
{
    // Each case pins one identifier in one language to its exact catalog string.
    const struct {
        uint32_t id;
        bool dutch;
        const char *text;
    } cases[] = {
        {CATEGORY_SYSTEM, false, "System"},
        {CATEGORY_SYSTEM, true, "Systeem"},
        {CATEGORY_SERVICE, true, "Service"},
        {CATEGORY_NETWORK, true, "Netwerk"},
        {CATEGORY_VAV_CARD, false, "VAV card"},
        {CATEGORY_VAV_CARD, true, "VAV-pas"},
        {CATEGORY_VESKAN, true, "Veskan"},
        {MSG_DISPLAY_NAME, false, "Halvirn/Veskan VAV communicator"},
        {MSG_DISPLAY_NAME, true, "Halvirn/Veskan VAV communicatiesoftware"},
        {MSG_DESCRIPTION, true,
         "(v1.4.0) Maakt de VAV paslezers die gekoppeld zijn aan dit werkstation beschikbaar "
         "voor gebruik door zorgprofessionals die Halvirn/Veskan gebruiken. Zonder deze service "
         "is het niet mogelijk om gebruik te maken van de RUZ functionaliteit van "
         "Halvirn/Veskan."},
        {MSG_JSON_SIZE_MISMATCH, true,
         "Er is een interne fout opgetreden tijdens het construeren van een JSON structuur "
         "waarin ingestoken passen in paslezer worden gerapporteerd. Meld deze fout alstublieft "
         "aan de Veskan helpdesk. De service wordt afgesloten vanwege deze fout: het interne "
         "werkgeheugen van het proces kan gecorrumpeerd zijn geraakt."},
        // Backslashes and brackets pass the message compiler unchanged.
        {MSG_CONFIG_KEY_OPEN_FAILED, false,
         "The Veskan VAV service was unable to open the registry key "
         "[HKEY_LOCAL_MACHINE\\Software\\Halvirn Veskan VAV Revivirozuvu]. This may mean that "
         "the service has not been installed correctly. The reported error was %1 (%2)."},
        // Quotes inside a text, and a text that ends in an insertion.
        {MSG_MESSAGES_DLL_LOAD_FAILED, false,
         "Could not load the \"messages.dll\" strings module, which is necessary to provide "
         "translations of texts into various languages. The reported error code from "
         "LoadLibrary() was %1 (%2)."},
        {MSG_CURL_SAID, false, "cURL said: [%1]"},
        // Dutch letters with diacritics survive as UTF-8.
        {MSG_RUNNING_REPORT_FAILED, true,
         "Kon niet melden dat de Veskan VAV service nu actief is. De service is be\xC3\xABindigd. "
         "De foutcode van SetServiceStatus() was %1 (%2)."},
    };
    for (const auto &c : cases) {
        const char *text = catalog_text(c.id, c.dutch);
        ASSERT_NE(text, nullptr) << std::hex << "0x" << c.id;
        EXPECT_STREQ(text, c.text) << std::hex << "0x" << c.id << (c.dutch ? " (Dutch)" : "");
    }

    // An insertion right before the closing %0.
    std::string server_error = catalog_text(MSG_SERVER_ERROR_STATUS, false);
    // The catalog text ends directly in %1: only the closing %0 was removed.
    EXPECT_TRUE(server_error.ends_with(" The reported error was: %1")) << server_error;
}

TEST(MessageCatalog, SharedTextsKeepTheirOwnIdentifiers)
{
    // The four request decoding failures say the same, as do the two ends of
    // the card thread; each still resolves on its own identifier.
    const uint32_t decoding[] = {MSG_MISSING_COMMA_AFTER_PIN, MSG_MISSING_COMMA_AFTER_CARD_NUMBER,
                                 MSG_EMPTY_CARD_NUMBER, MSG_SPURIOUS_COMMA_AFTER_CARD_NUMBER};
    // Each language is checked on its own, since a shared text in one language says nothing about
    // the other.
    for (bool dutch : {false, true}) {
        for (uint32_t id : decoding) {
            // The null check comes first, because EXPECT_STREQ counts two null pointers as equal
            // and would let missing entries pass.
            ASSERT_NE(catalog_text(id, dutch), nullptr);
            EXPECT_STREQ(catalog_text(id, dutch), catalog_text(decoding[0], dutch));
        }
        EXPECT_STREQ(catalog_text(MSG_MONITOR_THREAD_ENDED, dutch),
                     catalog_text(MSG_MONITOR_THREAD_ENDED_2, dutch));
    }
    // Pins the shared English text once, so all four identifiers are known to hold exactly this
    // string.
    EXPECT_STREQ(catalog_text(MSG_MISSING_COMMA_AFTER_PIN, false),
                 "The Veskan VAV service was unable to decode a signature request from Veskan. "
                 "This should never happen and indicates a bug in the way in which Veskan has "
                 "sent its request to this service. Please contact the Veskan helpdesk to inform "
                 "them of this error.");
}

TEST(MessageCatalog, UnknownIdentifiersHaveNoText)
{
    // Neighbours of real entries, the lowest and highest values, and a known
    // code under another severity or facility.
    const uint32_t unknown[] = {0x00000000, 0x00000006, 0x4F000108, 0x4F00010A, 0x4F001102,
                                0xCF030140, 0xFFFFFFFF, 0x8F00012F, 0xCF01012F};
    // Both language flags must give null.
    for (uint32_t id : unknown) {
        EXPECT_EQ(catalog_text(id, false), nullptr) << std::hex << "0x" << id;
        EXPECT_EQ(catalog_text(id, true), nullptr) << std::hex << "0x" << id;
    }
}

} // namespace

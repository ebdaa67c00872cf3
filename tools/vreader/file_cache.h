// The files of the virtual card reader's directories: whole reads and
// replacements, key=value text, and a cache of the small files that every
// call reads (failure modes, card.conf, the PIN). The cache keeps them in
// memory while the watch (vreader_internal.h) reports no change under their
// directories; without a watch every read goes to the disk. Every function
// that touches the cache is called with the module lock held.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

typedef std::map<std::string, std::string> key_values;

std::string trim(const std::string &s);
// False when the file cannot be read.
bool read_file(const std::filesystem::path &p, std::string &out);
bool read_bytes(const std::filesystem::path &p, std::vector<uint8_t> &out);
// Replaces a file whole, so that a reader on the other side never sees half of it.
void write_file_atomic(const std::filesystem::path &p, const std::string &data);

// key=value lines; blank lines and lines starting with '#' are ignored.
key_values parse_key_values(const std::string &text);
// Empty when the file cannot be read.
key_values read_key_values(const std::filesystem::path &p);
// A number in C notation (0x.. for hexadecimal); fallback when empty or not one.
unsigned long to_number(const std::string &s, unsigned long fallback);
unsigned long conf_number(const key_values &kv, const char *key, unsigned long fallback);

struct cached_file {
    bool exists = false;
    std::string text;
    key_values values; // parsed at first use
    bool parsed = false;
};

// Forgets every entry; the directories up to root are the ones watched.
void file_cache_set_root(const std::filesystem::path &root);
// Opens the watch, once (C_Initialize).
void file_cache_watch(void);
// Forgets every entry and closes the watch (C_Finalize).
void file_cache_close(void);
// The module lock was taken: the first read under it asks the watch whether
// anything changed meanwhile.
void file_cache_unchecked(void);

// The entry is good until the next call.
cached_file &cached(const std::filesystem::path &p);
bool cached_text(const std::filesystem::path &p, std::string &out);
key_values cached_key_values(const std::filesystem::path &p);

// The files of the reader directories: reading and replacing them whole,
// their key=value text, and the cache of the small files that every call reads.
#include <cstdlib>
#include <fstream>
#include <map>

#include "tools/vreader/file_cache.h"
#include "tools/vreader/vreader_internal.h"

namespace fs = std::filesystem;

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Without a watch every module call reads a few small files: reading them
// unbuffered into a chunk on the stack keeps that cheap.
bool read_file(const fs::path &p, std::string &out)
{
    std::ifstream in;
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(p, std::ios::binary);
    if (!in)
        return false;
    out.clear();
    char chunk[512];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        out.append(chunk, static_cast<size_t>(in.gcount()));
    return !in.bad();
}

bool read_bytes(const fs::path &p, std::vector<uint8_t> &out)
{
    std::string s;
    if (!read_file(p, s))
        return false;
    out.assign(s.begin(), s.end());
    return true;
}

void write_file_atomic(const fs::path &p, const std::string &data)
{
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return;
        out << data;
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec) {
        fs::remove(p, ec);
        fs::rename(tmp, p, ec);
    }
}

key_values parse_key_values(const std::string &text)
{
    key_values kv;
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        kv[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return kv;
}

key_values read_key_values(const fs::path &p)
{
    std::string text;
    if (!read_file(p, text))
        return key_values();
    return parse_key_values(text);
}

unsigned long to_number(const std::string &s, unsigned long fallback)
{
    if (s.empty())
        return fallback;
    char *end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    return (end && *end == '\0') ? v : fallback;
}

unsigned long conf_number(const key_values &kv, const char *key, unsigned long fallback)
{
    auto it = kv.find(key);
    return it == kv.end() ? fallback : to_number(it->second, fallback);
}

// The cache: the entries by path, the root that bounds what is watched, and
// whether the watch was asked since the module lock was taken.
namespace
{
vreader_watch *watch = nullptr;
std::map<fs::path::string_type, cached_file> file_cache;
fs::path cache_root;
bool files_checked = false;
} // namespace

void file_cache_set_root(const fs::path &root)
{
    cache_root = root;
    file_cache.clear();
}

void file_cache_watch(void)
{
    if (watch == nullptr)
        watch = vreader_watch_open();
}

void file_cache_close(void)
{
    file_cache.clear();
    vreader_watch_close(watch);
    watch = nullptr;
}

void file_cache_unchecked(void)
{
    files_checked = false;
}

cached_file &cached(const fs::path &p)
{
    static cached_file uncached;
    if (watch != nullptr) {
        if (!files_checked) {
            files_checked = true;
            if (vreader_watch_changed(watch))
                file_cache.clear();
        }
        auto it = file_cache.find(p.native());
        if (it != file_cache.end())
            return it->second;
    }
    // The directories from the file's up to the root are watched before the
    // read, so that a change made after it is seen at the next call.
    bool watched = watch != nullptr;
    fs::path top = cache_root.has_filename() ? cache_root : cache_root.parent_path();
    for (fs::path dir = p.parent_path(); watched; dir = dir.parent_path()) {
        watched = vreader_watch_add(watch, dir.string());
        if (dir == top || dir.native().size() <= top.native().size())
            break;
    }
    cached_file &file = watched ? file_cache[p.native()] : uncached;
    file = cached_file();
    file.exists = read_file(p, file.text);
    return file;
}

bool cached_text(const fs::path &p, std::string &out)
{
    const cached_file &file = cached(p);
    if (file.exists)
        out = file.text;
    return file.exists;
}

key_values cached_key_values(const fs::path &p)
{
    cached_file &file = cached(p);
    if (!file.parsed) {
        file.values = parse_key_values(file.text);
        file.parsed = true;
    }
    return file.values;
}

// Card fixtures for the virtual card reader; see cards.h.
#include "tests/support/cards.h"
#include "tests/support/cards_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

const key_usage_variant key_usage_variants[6] = {
    {"digitalSignature", ku_digital_signature, true, true},
    {"digitalSignature+keyEncipherment", ku_digital_signature | ku_key_encipherment, true, true},
    {"nonRepudiation", ku_non_repudiation, true, false},
    {"digitalSignature+nonRepudiation", ku_digital_signature | ku_non_repudiation, true, false},
    {"keyEncipherment", ku_key_encipherment, true, false},
    {"none", 0, false, false},
};

[[noreturn]] void fixture_fail(const std::string &what)
{
    throw std::runtime_error("card fixture: " + what);
}

std::string fixture_unique_suffix(void)
{
    static std::atomic<unsigned> counter{0};
    static std::mt19937_64 rng(std::random_device{}());
    static std::mutex rng_lock;
    std::lock_guard<std::mutex> hold(rng_lock);
    std::ostringstream s;
    s << fixture_process_id() << '-' << counter++ << '-' << std::hex << rng();
    return s.str();
}

std::filesystem::path fixture_key_cache_dir(void)
{
    const char *env = std::getenv("VAV_TEST_KEY_DIR");
    if (env && *env)
        return fs::path(fixture_native_path(env));
    return fs::path(fixture_native_path(VAV_TEST_KEY_DIR));
}

namespace
{

void write_file(const fs::path &p, const std::string &data)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out || !(out << data) || !(out.flush()))
        fixture_fail("cannot write " + p.string());
}

void write_bytes(const fs::path &p, const byte_string &data)
{
    write_file(p, std::string(data.begin(), data.end()));
}

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        fixture_fail("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces a file whole, as the module does for the files it writes back.
void write_file_atomic(const fs::path &p, const std::string &data)
{
    fs::path tmp = p;
    tmp += "." + fixture_unique_suffix() + ".tmp";
    write_file(tmp, data);
    fs::rename(tmp, p);
}

fs::path reader_path(const std::string &root, int reader)
{
    return fs::path(root) / ("reader" + std::to_string(reader));
}

fs::path fail_path(const std::string &root, int reader)
{
    return reader < 0 ? fs::path(root) / "fail" : reader_path(root, reader) / "fail";
}

} // namespace

std::string make_temp_dir(const std::string &tag)
{
    fs::path p = fs::temp_directory_path() / ("vav-" + tag + "-" + fixture_unique_suffix());
    fs::create_directories(p);
    return p.string();
}

void remove_dir(const std::string &dir)
{
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void make_reader_root(const std::string &root, int readers)
{
    fs::create_directories(root);
    write_file(fs::path(root) / "readers", std::to_string(readers) + "\n");
    for (int i = 0; i < readers; ++i)
        fs::create_directories(reader_path(root, i));
}

void insert_card(const std::string &root, int reader, const card_spec &spec)
{
    fs::path staging = fs::path(root) / (".staging-" + fixture_unique_suffix());
    fs::create_directories(staging);
    std::ostringstream conf;
    conf << "instance=" << fixture_unique_suffix() << "\n"
         << "label=" << spec.label << "\n"
         << "serial=" << spec.serial << "\n"
         << "pin_tries_max=" << spec.pin_tries_max << "\n";
    for (const auto &kv : spec.conf)
        conf << kv.first << "=" << kv.second << "\n";
    write_file(staging / "pin", spec.pin);
    if (spec.pin_tries_left >= 0)
        write_file(staging / "pin_tries", std::to_string(spec.pin_tries_left) + "\n");
    for (size_t i = 0; i < spec.certs.size(); ++i) {
        const cert_spec &c = spec.certs[i];
        int key_index = c.key_index >= 0 ? c.key_index : static_cast<int>(i);
        test_credential cred = make_credential(spec.label + " cert " + c.id_hex, c, key_index);
        write_bytes(staging / ("cert-" + c.id_hex + ".der"), cred.cert_der);
        if (!c.label.empty())
            write_file(staging / ("cert-" + c.id_hex + ".label"), c.label);
        for (int k = 0; k < c.key_copies; ++k) {
            std::string name = "key-" + c.id_hex + (k ? "." + std::to_string(k) : "") + ".der";
            write_bytes(staging / name, cred.key_der);
        }
    }
    // card.conf marks a complete card; it goes in last.
    write_file(staging / "card.conf", conf.str());
    fs::create_directories(reader_path(root, reader));
    remove_card(root, reader);
    fs::rename(staging, reader_path(root, reader) / "card");
}

void remove_card(const std::string &root, int reader)
{
    fs::path card = reader_path(root, reader) / "card";
    if (!fs::exists(card))
        return;
    fs::path gone = fs::path(root) / (".removed-" + fixture_unique_suffix());
    fs::rename(card, gone);
    std::error_code ec;
    fs::remove_all(gone, ec);
}

void set_mode(const std::string &root, int reader, const std::string &key, const std::string &value)
{
    fs::path p = fail_path(root, reader);
    std::string text;
    if (fs::exists(p))
        text = read_file(p);
    std::istringstream in(text);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) != 0)
            out << line << "\n";
    out << key << "=" << value << "\n";
    write_file_atomic(p, out.str());
}

void set_failure(const std::string &root, int reader, const std::string &function, CK_RV rv)
{
    std::ostringstream v;
    v << "0x" << std::hex << rv;
    set_mode(root, reader, function, v.str());
}

void clear_failures(const std::string &root, int reader)
{
    std::error_code ec;
    fs::remove(fail_path(root, reader), ec);
}

std::string card_pin(const std::string &root, int reader)
{
    return read_file(reader_path(root, reader) / "card" / "pin");
}

int card_pin_tries_left(const std::string &root, int reader)
{
    fs::path card = reader_path(root, reader) / "card";
    if (fs::exists(card / "pin_tries"))
        return std::stoi(read_file(card / "pin_tries"));
    std::istringstream conf(read_file(card / "card.conf"));
    std::string line;
    while (std::getline(conf, line))
        if (line.rfind("pin_tries_max=", 0) == 0)
            return std::stoi(line.substr(14));
    return 3;
}

byte_string card_certificate(const std::string &root, int reader, const std::string &id_hex)
{
    std::string s = read_file(reader_path(root, reader) / "card" / ("cert-" + id_hex + ".der"));
    return byte_string(s.begin(), s.end());
}

std::string os_path(const std::string &unix_path)
{
    return fixture_native_path(unix_path);
}

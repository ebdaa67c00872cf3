// Shared between the card fixture's portable part, its crypto back end
// (OpenSSL on Linux, mbedTLS on Windows) and its OS part.
#pragma once

#include <filesystem>
#include <string>

[[noreturn]] void fixture_fail(const std::string &what);
// Unique within the machine: process id, a counter and random bits.
std::string fixture_unique_suffix(void);
// Where RSA test keys are cached between runs.
std::filesystem::path fixture_key_cache_dir(void);

// OS part.
unsigned long fixture_process_id(void);
// A path handed in from the Unix side, usable by the OS file API.
std::string fixture_native_path(const std::string &path);

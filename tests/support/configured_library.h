// The Cryptoki library that the service would load under the configuration a
// test has set up: CryptokiLibrary, or the default when there is none.
#pragma once
#include "config/settings.h"
#include "token/cryptoki_binding.h"

#include <string>

inline std::string configured_cryptoki_library(void)
{
    settings s{};
    if (config_open(&s.store) != 0)
        s.store = nullptr;
    char name[SETTING_TEXT_SIZE];
    settings_read(&s, SETTING_CRYPTOKI_LIBRARY, name, nullptr);
    settings_close(&s);
    return name;
}

// Binds and initialises the library named for a test's own handle, as the
// service does at start; false when either step fails (reported by nobody).
inline bool start_test_library(const std::string &name, cryptoki_module *cards)
{
    return load_cryptoki(name.c_str(), cards) == CKR_OK && start_cryptoki(cards) == CKR_OK;
}

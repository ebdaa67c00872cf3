// The Cryptoki library that the service would load under the configuration a
// test has set up: CryptokiLibrary, or the default when there is none.
#pragma once
#include "config/settings.h"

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

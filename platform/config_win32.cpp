// The configuration key HKLM\Software\Halvirn Veskan VAV Revivirozuvu.
#include "platform/config.h"
#include "platform/os_error.h"

#include <windows.h>

#include <cstring>

static const wchar_t CONFIG_KEY_PATH[] = L"Software\\Halvirn Veskan VAV Revivirozuvu";

// config_store is the HKEY itself.
static HKEY to_key(config_store *store)
{
    return reinterpret_cast<HKEY>(store);
}

uint32_t config_open(config_store **store)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CONFIG_KEY_PATH, 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) {
        *store = nullptr;
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    *store = reinterpret_cast<config_store *>(key);
    return 0;
}

void config_close(config_store *store)
{
    if (store != nullptr)
        RegCloseKey(to_key(store));
}

uint32_t config_read_text(config_store *store, const char *name, char *buf, size_t cap,
                          bool *is_text)
{
    *is_text = false;
    if (cap < 2) {
        SetLastError(ERROR_MORE_DATA);
        return ERROR_MORE_DATA;
    }
    // The terminator's byte is kept back, so stored data of cap - 1 bytes or
    // more (its own terminator included) is refused rather than cut.
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(cap - 1);
    LONG status =
        RegQueryValueExA(to_key(store), name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    if (status != ERROR_SUCCESS) {
        buf[0] = '\0';
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    buf[size] = '\0';
    *is_text = type == REG_SZ;
    return 0;
}

uint32_t config_prepare_text(const char *name, const char *default_value,
                             const wchar_t **failed_call)
{
    *failed_call = nullptr;
    HKEY key = nullptr;
    LONG status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, CONFIG_KEY_PATH, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | READ_CONTROL,
                        nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        *failed_call = L"RegCreateKeyEx";
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    // Only the existence and the type are asked for.
    DWORD type = 0;
    status = RegQueryValueExA(key, name, nullptr, &type, nullptr, nullptr);
    if (status == ERROR_SUCCESS && type == REG_SZ)
        return 0; // the key stays open until the process ends
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        *failed_call = L"RegQueryValueExA";
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    char value[1024];
    strncpy(value, default_value, sizeof value);
    value[sizeof value - 1] = '\0';
    status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                            static_cast<DWORD>(strlen(value) + 1));
    if (status != ERROR_SUCCESS) {
        *failed_call = L"RegSetValueExA";
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    return 0;
}

// Windows: the event log of the local computer.
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/text.h"

#include <cwchar>
#include <windows.h>

eventlog_handle eventlog_open(const wchar_t *source_name, eventlog_render_proc)
{
    return reinterpret_cast<eventlog_handle>(RegisterEventSourceW(nullptr, source_name));
}

void eventlog_close(eventlog_handle source)
{
    DeregisterEventSource(reinterpret_cast<HANDLE>(source));
}

bool eventlog_write(eventlog_handle source, uint16_t type, uint16_t category, uint32_t message_id,
                    const wchar_t *const *strings, uint16_t count)
{
    return ReportEventW(reinterpret_cast<HANDLE>(source), type, category, message_id, nullptr,
                        count, 0, const_cast<LPCWSTR *>(strings), nullptr) != FALSE;
}

static const wchar_t APPLICATION_LOG[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

static bool source_key_name(const wchar_t *source_name, wchar_t *buf, size_t cap,
                            const wchar_t **failed_call)
{
    int n = swprintf(buf, cap, L"%ls%ls", APPLICATION_LOG, source_name);
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        *failed_call = L"swprintf";
        return false;
    }
    return true;
}

static bool registry_failed(LSTATUS status, const wchar_t *call, const wchar_t **failed_call)
{
    SetLastError(static_cast<DWORD>(status));
    *failed_call = call;
    return false;
}

bool eventlog_register_source(const wchar_t *source_name, const wchar_t *message_file,
                              uint32_t category_count, const wchar_t **failed_call)
{
    *failed_call = nullptr;
    wchar_t key_name[512];
    if (!source_key_name(source_name, key_name, 512, failed_call))
        return false;
    wchar_t path[4096];
    if (exe_path_w(path, 4096) == 0) {
        *failed_call = L"GetModuleFileName";
        return false;
    }
    path_replace_file_name_w(path, 4096, message_file);
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return registry_failed(status, L"RegCreateKeyEx", failed_call);
    DWORD file_size = static_cast<DWORD>((wcslen(path) + 1) * sizeof(wchar_t));
    DWORD categories = category_count;
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    const struct {
        const wchar_t *name;
        DWORD type;
        const void *data;
        DWORD size;
    } values[] = {
        {L"EventMessageFile", REG_SZ, path, file_size},
        {L"CategoryMessageFile", REG_SZ, path, file_size},
        {L"CategoryCount", REG_DWORD, &categories, sizeof categories},
        {L"TypesSupported", REG_DWORD, &types, sizeof types},
    };
    for (const auto &value : values) {
        status = RegSetValueExW(key, value.name, 0, value.type,
                                static_cast<const BYTE *>(value.data), value.size);
        if (status != ERROR_SUCCESS)
            break;
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return registry_failed(status, L"RegSetValueEx", failed_call);
    return true;
}

bool eventlog_unregister_source(const wchar_t *source_name, const wchar_t **failed_call)
{
    *failed_call = nullptr;
    wchar_t key_name[512];
    if (!source_key_name(source_name, key_name, 512, failed_call))
        return false;
    LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_name);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return registry_failed(status, L"RegDeleteKey", failed_call);
    return true;
}

void eventlog_source_query(const wchar_t *source_name, eventlog_source_record *record)
{
    *record = {};
    record->applicable = true;
    wchar_t key_path[512];
    _snwprintf(key_path, 512, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%ls",
               source_name);
    key_path[511] = L'\0';
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    record->registered = true;
    wchar_t raw[MAX_PATH * 2];
    DWORD type = 0;
    DWORD size = sizeof raw - sizeof(wchar_t);
    LONG status = RegQueryValueExW(key, L"EventMessageFile", nullptr, &type,
                                   reinterpret_cast<BYTE *>(raw), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return;
    raw[size / sizeof(wchar_t)] = L'\0';
    // The value may list several files; the first one is the source's own.
    wchar_t *semicolon = wcschr(raw, L';');
    if (semicolon != nullptr)
        *semicolon = L'\0';
    wchar_t expanded[MAX_PATH * 4];
    DWORD length = ExpandEnvironmentStringsW(raw, expanded, MAX_PATH * 4);
    const wchar_t *file = length > 0 && length <= MAX_PATH * 4 ? expanded : raw;
    wide_to_utf8(file, record->message_file, sizeof record->message_file);
    DWORD attributes = GetFileAttributesW(file);
    record->file_exists =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

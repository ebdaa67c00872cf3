#include "platform/uuid.h"

#include <windows.h>
#include <rpc.h>

#include <cstring>

uint32_t uuid_create_text(char *text, size_t cap, const wchar_t **failed_call)
{
    *failed_call = nullptr;
    UUID uuid;
    // A UUID that is unique only on this computer does as well for an identity.
    RPC_STATUS status = UuidCreateSequential(&uuid);
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) {
        *failed_call = L"UuidCreateSequential";
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    RPC_CSTR formatted = nullptr;
    status = UuidToStringA(&uuid, &formatted);
    if (status != RPC_S_OK) {
        *failed_call = L"UuidToStringA";
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    if (cap > 0) {
        const char *source = reinterpret_cast<const char *>(formatted);
        size_t n = strnlen(source, cap - 1);
        memcpy(text, source, n);
        text[n] = '\0';
    }
    RpcStringFreeA(&formatted);
    return 0;
}

#include "platform/instance.h"
#include "platform/os_error.h"

#include <windows.h>

#include <cstdio>

// Global\: one name for every session, the service's (session 0) and an
// administrator's console alike.
static const wchar_t MUTEX_NAME[] = L"Global\\VeskanVAV.Instance";

void runtime_folder(char *buf, size_t cap)
{
    if (cap > 0)
        buf[0] = '\0';
}

void instance_lock_name(char *buf, size_t cap)
{
    snprintf(buf, cap, "%ls", MUTEX_NAME);
}

uint32_t instance_lock_take(void)
{
    // Ownership is not asked for: the mutex's existence is the lock, and it
    // lasts until the last handle closes, that is until this process ends.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, MUTEX_NAME);
    DWORD code = GetLastError();
    if (mutex == nullptr) {
        // A mutex made by the service (LocalSystem) may refuse an
        // administrator's full access: it exists, so a copy runs.
        if (code == ERROR_ACCESS_DENIED)
            return INSTANCE_LOCK_HELD;
        return code;
    }
    if (code == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return INSTANCE_LOCK_HELD;
    }
    // The handle stays open for the life of the process: the mutex is the lock.
    // cppcheck-suppress resourceLeak
    return 0;
}

// Where the running service keeps its status record, a few lines of
// "name=value" text with no secrets in them. Linux: the file "status" in the
// runtime folder (platform/instance.h), mode 0644, replaced whole through a
// temporary file and a rename, so that a reader never sees half a record; the
// runtime folder vanishes when systemd stops the unit. Windows: the value
// "Record" (REG_MULTI_SZ, one line a string) of the volatile key
// HKLM\SYSTEM\CurrentControlSet\Services\VeskanVAV\Status, which vanishes at
// a restart of Windows and inherits the service key's rights (Administrators
// and the system may write, users may read).
// Any thread may call; the service writes from one thread only.
#pragma once
#include <cstddef>
#include <cstdint>

// Replaces the record with text (lines ending in "\n"). Returns 0, or the OS
// error code with *failed_call naming the call that failed; the caller reports.
uint32_t status_record_write(const char *text, const wchar_t **failed_call);

// Reads the record into text (always terminated, lines ending in "\n").
// Returns 0, OS_ERROR_NOT_FOUND when there is none, or the OS error code.
uint32_t status_record_read(char *text, size_t cap);

// Where it lives, for people to read (a path, or the key and the value).
void status_record_location(char *buf, size_t cap);

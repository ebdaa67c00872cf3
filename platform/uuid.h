// The client identity: a new time-based UUID at every start, nothing stored.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes a new time-based UUID as text (36 lower-case characters, 8-4-4-4-12)
// into text, cut to cap - 1 and always terminated. Returns 0, or the status of
// the call that failed (also made the last error) with *failed_call naming it.
uint32_t uuid_create_text(char *text, size_t cap, const wchar_t **failed_call);

// The configuration store: the registry key
// HKLM\Software\Halvirn Veskan VAV Revivirozuvu on Windows; on Linux the file
// /etc/veskanvav/veskanvav.conf or the one VESKANVAV_CONFIG names (Name=Value lines,
// blanks around the name and the value ignored).
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct config_store config_store;

// Opens the store for reading. Returns 0, or the OS error code (also made the
// last error) when it cannot be opened (a missing file on Linux). The service
// keeps its store open for the life of the process; config_close frees one.
uint32_t config_open(config_store **store);
void config_close(config_store *store);

// Reads a text value of at most cap - 1 bytes into buf (terminated). Returns 0
// with *is_text telling whether the value has the text type (REG_SZ; always true
// on Linux); OS_ERROR_NOT_FOUND when absent; OS_ERROR_MORE_DATA when longer than
// cap - 1 bytes; another OS error code otherwise.
uint32_t config_read_text(config_store *store, const char *name, char *buf, size_t cap,
                          bool *is_text);

// Linux: the number of the first line (from 1) that is neither blank, a comment
// (#) nor a Name=Value line, in *line_number; 0 when every line is one of them.
// Windows: always 0. Returns 0, or the OS error code of reading the file.
uint32_t config_first_line_without_value(config_store *store, uint32_t *line_number);

// Install time: creates the store when missing and makes sure the text value
// name exists, writing default_value when it is missing or not of the text type;
// an existing text value stays. Returns 0, or the OS error code (also made the
// last error) with *failed_call naming the call that failed.
uint32_t config_prepare_text(const char *name, const char *default_value,
                             const wchar_t **failed_call);

// Where the store lives, for people to read: the registry key's full name, or
// the file's path. Always terminated.
void config_location(char *buf, size_t cap);

// The name of the one type config_read_text accepts as text ("REG_SZ", "text").
extern const char CONFIG_TEXT_TYPE[];

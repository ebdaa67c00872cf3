// The configuration as the service reads it, with its events: the config layer
// judges and returns what it found; these tell it, once, with the value's own
// events, in the order the reads happen. Any thread may call.
#pragma once
#include "config/settings.h"

// settings_open for the Coordinator, at the start: an opening that fails is
// reported (0xCF00012F) and returns false; a line of the file that holds no
// value is told with its place (0x8F020163).
bool settings_open_reported(settings *s);

// settings_read, telling a refused value: unreadable or absent where a value
// is needed with its read event and the OS error, of another type with its
// type event, refused by its check with its read event, the code and the cause.
bool settings_read_reported(settings *s, setting_id id, char *copy);

// settings_restart_change, telling a changed CryptokiLibrary (0x8F020162).
void settings_restart_change_reported(settings *s);

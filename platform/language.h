// The language of texts meant for people: the events' and the console's.
// Any thread may call.
#pragma once

// Dutch when the user's language is Dutch: Windows' user interface language;
// on Linux the locale (LC_ALL, LC_MESSAGES, LANG, the first one set) nl.
bool language_is_dutch(void);

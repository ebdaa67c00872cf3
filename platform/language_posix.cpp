/*
 * Tells whether the POSIX locale variables name Dutch.
 */
#include "platform/language.h"

#include <cstdlib>

bool language_is_dutch(void)
{
    const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *name : names) {
        const char *value = getenv(name);
        if (value == nullptr || value[0] == '\0')
            continue;
        // Only the first set, non-empty variable decides; "nl", "nl_BE" and "nl.UTF-8" match,
        // while "nld" does not.
        return value[0] == 'n' && value[1] == 'l' &&
               (value[2] == '\0' || value[2] == '_' || value[2] == '.' || value[2] == '@' ||
                value[2] == '-');
    }
    return false;
}

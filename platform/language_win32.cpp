#include "platform/language.h"

#include <windows.h>

bool language_is_dutch(void)
{
    // The language FormatMessage picks for the event texts.
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_DUTCH;
}

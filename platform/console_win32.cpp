// Windows: the C runtime's standard error and a system-modal message box.
#include "platform/console.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>

void console_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

// "%ls" is a wide string both in the Microsoft runtime and in mingw's own printf.
void console_wide_line(const char *prefix, const wchar_t *text)
{
    fprintf(stderr, "%s%ls\n", prefix, text);
}

void console_error_line(const wchar_t *call_name, const wchar_t *text)
{
    fwprintf(stderr, L"ERROR: %ls: %ls\n", call_name, text);
    // The process ends right after this line.
    fflush(stderr);
}

void message_box(const wchar_t *text, const wchar_t *caption)
{
    MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
}

bool console_write_out(const char *text_utf8, size_t length)
{
    // A console gets the code page switched once; a file or a pipe gets the bytes.
    static bool switched = false;
    if (!switched) {
        switched = true;
        SetConsoleOutputCP(CP_UTF8);
    }
    return fwrite(text_utf8, 1, length, stdout) == length && fflush(stdout) == 0;
}

#include "platform/machine_proxy.h"

#include <cstdio>
#include <cstring>

static char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// pattern[0..length) against the whole of text; '*' is any run.
static bool glob(const char *pattern, size_t length, const char *text)
{
    if (length == 0)
        return *text == '\0';
    if (*pattern == '*') {
        for (const char *rest = text;; rest++) {
            if (glob(pattern + 1, length - 1, rest))
                return true;
            if (*rest == '\0')
                return false;
        }
    }
    return *text != '\0' && lower(*pattern) == lower(*text) &&
           glob(pattern + 1, length - 1, text + 1);
}

static bool is_separator(char c)
{
    return c == ';' || c == ' ' || c == '\t' || c == ',';
}

bool proxy_bypassed(const char *bypass_list, const char *host)
{
    for (const char *p = bypass_list; *p != '\0';) {
        while (is_separator(*p))
            p++;
        size_t length = 0;
        while (p[length] != '\0' && !is_separator(p[length]))
            length++;
        if (length == 0)
            break;
        if (length == 7 && strncmp(p, "<local>", 7) == 0) {
            if (strchr(host, '.') == nullptr && strchr(host, ':') == nullptr)
                return true;
        } else if (glob(p, length, host)) {
            return true;
        }
        p += length;
    }
    return false;
}

bool proxy_list_https_entry(const char *list, char *proxy, size_t cap)
{
    const char *plain = nullptr;
    size_t plain_length = 0;
    for (const char *p = list; *p != '\0';) {
        while (is_separator(*p))
            p++;
        size_t length = 0;
        while (p[length] != '\0' && !is_separator(p[length]))
            length++;
        if (length == 0)
            break;
        const char *equals = static_cast<const char *>(memchr(p, '=', length));
        if (equals == nullptr) {
            if (plain == nullptr) {
                plain = p;
                plain_length = length;
            }
        } else if (equals - p == 5 && strncmp(p, "https", 5) == 0) {
            snprintf(proxy, cap, "%.*s", static_cast<int>(length - 6), equals + 1);
            return proxy[0] != '\0';
        }
        p += length;
    }
    if (plain == nullptr)
        return false;
    snprintf(proxy, cap, "%.*s", static_cast<int>(plain_length), plain);
    return true;
}

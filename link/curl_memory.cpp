#include "link/curl_memory.h"
#include "platform/secure.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>

// Each block starts with its size, so that free can wipe it; the header keeps
// malloc's alignment for what follows.
constexpr size_t HEADER = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t)
                                                                     : sizeof(size_t);

static void *wiping_malloc(size_t size)
{
    if (size > SIZE_MAX - HEADER)
        return nullptr;
    unsigned char *block = static_cast<unsigned char *>(malloc(size + HEADER));
    if (block == nullptr)
        return nullptr;
    memcpy(block, &size, sizeof size);
    return block + HEADER;
}

static size_t size_of(void *p)
{
    size_t size = 0;
    memcpy(&size, static_cast<unsigned char *>(p) - HEADER, sizeof size);
    return size;
}

static void wiping_free(void *p)
{
    if (p == nullptr)
        return;
    unsigned char *block = static_cast<unsigned char *>(p) - HEADER;
    secure_zero(block, size_of(p) + HEADER);
    free(block);
}

// Never realloc in place: the old block is copied, wiped and freed.
static void *wiping_realloc(void *p, size_t size)
{
    if (p == nullptr)
        return wiping_malloc(size);
    void *grown = wiping_malloc(size);
    if (grown == nullptr)
        return nullptr;
    size_t old = size_of(p);
    memcpy(grown, p, old < size ? old : size);
    wiping_free(p);
    return grown;
}

static char *wiping_strdup(const char *text)
{
    size_t length = strlen(text) + 1;
    char *copy = static_cast<char *>(wiping_malloc(length));
    if (copy != nullptr)
        memcpy(copy, text, length);
    return copy;
}

static void *wiping_calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void *p = wiping_malloc(count * size);
    if (p != nullptr)
        memset(p, 0, count * size);
    return p;
}

int curl_global_init_wiping(void)
{
    return curl_global_init_mem(CURL_GLOBAL_ALL, wiping_malloc, wiping_free, wiping_realloc,
                                wiping_strdup, wiping_calloc);
}

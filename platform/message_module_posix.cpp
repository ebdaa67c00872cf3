// Linux: the message module is the catalog that the layer above renders.
#include "platform/message_module.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>

static constexpr message_module BUILT_IN_CATALOG = 1;

// Given by the layer above when it loads the module.
static eventlog_render_proc renderer;

message_module message_module_load(const wchar_t *, eventlog_render_proc render)
{
    renderer = render;
    return BUILT_IN_CATALOG;
}

size_t message_module_format(message_module module, uint32_t message_id,
                             const wchar_t *const *strings, uint16_t count, wchar_t *buf,
                             size_t cap)
{
    char *text = nullptr;
    if (module != BUILT_IN_CATALOG || renderer == nullptr) {
        os_set_last_error(ENOMSG);
        return 0;
    }
    if (!renderer(message_id, strings, count, "\n", &text)) {
        os_set_last_error(ENOMEM);
        return 0;
    }
    if (text == nullptr || text[0] == '\0') {
        free(text);
        os_set_last_error(ENOMSG);
        return 0;
    }
    size_t length = utf8_to_wide(text, buf, cap);
    free(text);
    return length;
}

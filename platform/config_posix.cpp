// Configuration file of Name=Value lines. The file is read again at every read,
// as the registry is, so a changed BaseURL applies to the next request.
#include "platform/config.h"
#include "platform/alloc.h"
#include "platform/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

struct config_store {
    char path[4096];
};

static const char DEFAULT_CONFIG_PATH[] = "/etc/veskanvav/veskanvav.conf";

static void config_path(char *buf, size_t cap)
{
    const char *path = getenv("VESKANVAV_CONFIG");
    snprintf(buf, cap, "%s", path != nullptr && *path != '\0' ? path : DEFAULT_CONFIG_PATH);
}

uint32_t config_open(config_store **store)
{
    *store = nullptr;
    config_store *opened = static_cast<config_store *>(vav_calloc(1, sizeof(config_store)));
    if (opened == nullptr) {
        os_set_last_error(ENOMEM);
        return ENOMEM;
    }
    config_path(opened->path, sizeof opened->path);
    FILE *file = fopen(opened->path, "r");
    if (file == nullptr) {
        uint32_t code = static_cast<uint32_t>(errno);
        free(opened);
        os_set_last_error(code);
        return code;
    }
    fclose(file);
    *store = opened;
    return 0;
}

void config_close(config_store *store)
{
    free(store);
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// One line of the file, its line end and the blanks at both ends cut off; the
// name and the value of a Name=Value line, without the blanks around "=".
// A blank line or a comment has neither; a line without "=" has no value.
struct config_line {
    char *name;
    size_t name_length;
    char *value; // null: no "="
    bool empty;  // blank or a comment
};

static config_line split_line(char *line, size_t n)
{
    config_line out = {};
    // Name and value are C texts: the line's first NUL ends both.
    n = strnlen(line, n);
    line[n] = '\0';
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || is_blank(line[n - 1])))
        line[--n] = '\0';
    while (is_blank(*line))
        line++;
    out.empty = *line == '\0' || *line == '#';
    out.name = line;
    char *equals = strchr(line, '=');
    if (out.empty || equals == nullptr)
        return out;
    out.name_length = static_cast<size_t>(equals - line);
    while (out.name_length > 0 && is_blank(line[out.name_length - 1]))
        out.name_length--;
    out.value = equals + 1;
    while (is_blank(*out.value))
        out.value++;
    return out;
}

// Finds name in file: returns 0 with the value (line end stripped) in a malloc'd
// *value, OS_ERROR_NOT_FOUND when no line holds it, or a read error.
static uint32_t find_value(FILE *file, const char *name, char **value)
{
    *value = nullptr;
    size_t name_length = strlen(name);
    char *line = nullptr;
    size_t line_cap = 0;
    ssize_t n;
    uint32_t result = OS_ERROR_NOT_FOUND;
    while ((n = getline(&line, &line_cap, file)) >= 0) {
        config_line parts = split_line(line, static_cast<size_t>(n));
        if (parts.value == nullptr || parts.name_length != name_length ||
            memcmp(parts.name, name, name_length) != 0)
            continue;
        // The last line naming the value wins, as a later assignment would.
        free(*value);
        *value = vav_strdup(parts.value);
        if (*value == nullptr) {
            result = ENOMEM;
            break;
        }
        result = 0;
    }
    if (result != ENOMEM && ferror(file))
        result = EIO;
    if (result != 0) {
        free(*value);
        *value = nullptr;
    }
    free(line);
    return result;
}

uint32_t config_read_text(config_store *store, const char *name, char *buf, size_t cap,
                          bool *is_text)
{
    *is_text = true;
    if (cap > 0)
        buf[0] = '\0';
    FILE *file = fopen(store->path, "r");
    if (file == nullptr) {
        uint32_t code = static_cast<uint32_t>(errno);
        os_set_last_error(code);
        return code;
    }
    char *value = nullptr;
    uint32_t result = find_value(file, name, &value);
    fclose(file);
    if (result == 0) {
        size_t length = strlen(value);
        if (cap == 0 || length > cap - 1)
            result = OS_ERROR_MORE_DATA;
        else
            memcpy(buf, value, length + 1);
    }
    free(value);
    if (result != 0)
        os_set_last_error(result);
    return result;
}

uint32_t config_first_line_without_value(config_store *store, uint32_t *line_number)
{
    *line_number = 0;
    FILE *file = fopen(store->path, "r");
    if (file == nullptr) {
        uint32_t code = static_cast<uint32_t>(errno);
        os_set_last_error(code);
        return code;
    }
    char *line = nullptr;
    size_t line_cap = 0;
    ssize_t n;
    for (uint32_t number = 1; *line_number == 0 && (n = getline(&line, &line_cap, file)) >= 0;
         number++) {
        config_line parts = split_line(line, static_cast<size_t>(n));
        if (!parts.empty && parts.value == nullptr)
            *line_number = number;
    }
    free(line);
    fclose(file);
    return 0;
}

static uint32_t fail(const wchar_t *call, const wchar_t **failed_call)
{
    uint32_t code = static_cast<uint32_t>(errno);
    *failed_call = call;
    os_set_last_error(code);
    return code;
}

static uint32_t prepare_text(const char *name, const char *default_value,
                             const wchar_t **failed_call)
{
    *failed_call = nullptr;
    char path[4096];
    config_path(path, sizeof path);

    // The folder of the file, one level, as the installer of the default place.
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", path);
    char *slash = strrchr(folder, '/');
    if (slash != nullptr && slash != folder) {
        *slash = '\0';
        if (mkdir(folder, 0755) != 0 && errno != EEXIST)
            return fail(L"mkdir", failed_call);
    }

    bool ends_with_newline = true;
    FILE *file = fopen(path, "r");
    if (file != nullptr) {
        char *value = nullptr;
        uint32_t found = find_value(file, name, &value);
        free(value);
        if (found == 0) {
            fclose(file);
            return 0;
        }
        if (found != OS_ERROR_NOT_FOUND) {
            fclose(file);
            errno = static_cast<int>(found);
            return fail(L"read", failed_call);
        }
        if (fseek(file, -1, SEEK_END) == 0)
            ends_with_newline = fgetc(file) == '\n';
        fclose(file);
    } else if (errno != ENOENT) {
        return fail(L"open", failed_call);
    }

    file = fopen(path, "a");
    if (file == nullptr)
        return fail(L"open", failed_call);
    // 1023 bytes at most, the limit every reader holds the value to.
    int written =
        fprintf(file, "%s%s=%.1023s\n", ends_with_newline ? "" : "\n", name, default_value);
    if (written < 0) {
        int code = errno;
        fclose(file);
        errno = code;
        return fail(L"write", failed_call);
    }
    if (fclose(file) != 0)
        return fail(L"write", failed_call);
    return 0;
}

// The group of the service's account: it may read the file, which can hold a
// proxy's password; nobody else but root.
static const char SERVICE_GROUP[] = "veskanvav";

uint32_t config_prepare_text(const char *name, const char *default_value,
                             const wchar_t **failed_call)
{
    // The folder 0755 and the file 0640 root:veskanvav, as the package makes
    // them, whatever the administrator's umask.
    mode_t old_mask = umask(022);
    uint32_t result = prepare_text(name, default_value, failed_call);
    umask(old_mask);
    if (result != 0)
        return result;
    char path[4096];
    config_path(path, sizeof path);
    errno = 0;
    // Install time, one thread: the shared result is safe here.
    // cppcheck-suppress getgrnamCalled
    const group *service_group = getgrnam(SERVICE_GROUP);
    if (service_group == nullptr) {
        if (errno == 0)
            errno = ENOENT;
        return fail(L"getgrnam", failed_call);
    }
    if (chown(path, 0, service_group->gr_gid) != 0)
        return fail(L"chown", failed_call);
    if (chmod(path, 0640) != 0)
        return fail(L"chmod", failed_call);
    return 0;
}

const char CONFIG_TEXT_TYPE[] = "text";

void config_location(char *buf, size_t cap)
{
    config_path(buf, cap);
}

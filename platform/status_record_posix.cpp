/*
 * Writes the status record as a file in the runtime folder by building it as status.new and
 * renaming that over status, and reads it back whole into the caller's buffer. Errors come back as
 * errno values, with the failing call named on a write.
 */
#include "platform/status_record.h"
#include "platform/instance.h"
#include "platform/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void status_record_location(char *buf, size_t cap)
{
    char folder[4096];
    runtime_folder(folder, sizeof folder);
    snprintf(buf, cap, "%s/status", folder);
}

// Reads errno, so it must come straight after the failed call with nothing in between.
static uint32_t failed(const wchar_t *call, const wchar_t **failed_call)
{
    *failed_call = call;
    return static_cast<uint32_t>(errno);
}

uint32_t status_record_write(const char *text, const wchar_t **failed_call)
{
    char path[4200];
    char temporary[4210];
    status_record_location(path, sizeof path);
    snprintf(temporary, sizeof temporary, "%s.new", path);
    // O_TRUNC drops whatever an earlier failed write left, and O_NOFOLLOW refuses a symbolic link
    // in the name's last part.
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed(L"open", failed_call);
    // The service's UMask would keep it from the administrator's tools.
    uint32_t code = 0;
    size_t length = strlen(text);
    size_t done = 0;
    if (fchmod(fd, 0644) != 0)
        code = failed(L"fchmod", failed_call);
    // write may take only part of the text, so the loop resumes at done, retries on EINTR and
    // turns a zero-byte write into EIO.
    while (code == 0 && done < length) {
        ssize_t wrote = write(fd, text + done, length - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            code = wrote < 0 ? failed(L"write", failed_call) : EIO;
            *failed_call = L"write";
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    if (close(fd) != 0 && code == 0)
        code = failed(L"close", failed_call);
    if (code == 0 && rename(temporary, path) != 0)
        code = failed(L"rename", failed_call);
    // On any failure the half-built file is removed and the old record stays in place, because the
    // rename did not happen.
    if (code != 0) {
        unlink(temporary);
        os_set_last_error(code);
    }
    return code;
}

uint32_t status_record_read(char *text, size_t cap)
{
    text[0] = '\0';
    char path[4200];
    status_record_location(path, sizeof path);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return static_cast<uint32_t>(errno);
    size_t done = 0;
    uint32_t code = 0;
    // Keeps one byte for the terminator, so a longer file is cut at cap - 1 bytes and 0 is still
    // returned.
    while (done + 1 < cap) {
        ssize_t got = read(fd, text + done, cap - 1 - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            code = static_cast<uint32_t>(errno);
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    text[done] = '\0';
    return code;
}

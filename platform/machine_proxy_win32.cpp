#include "platform/machine_proxy.h"
#include "platform/text.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <windows.h>
#include <winhttp.h>

bool machine_proxy_for(const char *host, char *proxy, size_t cap)
{
    if (cap > 0)
        proxy[0] = '\0';
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetDefaultProxyConfiguration(&info))
        return false;
    bool found = false;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
        char list[1024];
        char bypass[2048];
        wide_to_utf8(info.lpszProxy, list, sizeof list);
        bypass[0] = '\0';
        if (info.lpszProxyBypass != nullptr)
            wide_to_utf8(info.lpszProxyBypass, bypass, sizeof bypass);
        found = !proxy_bypassed(bypass, host) && proxy_list_https_entry(list, proxy, cap);
    }
    if (info.lpszProxy != nullptr)
        GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr)
        GlobalFree(info.lpszProxyBypass);
    return found;
}

bool proxy_scripts_supported(void)
{
    return true;
}

namespace
{

// How long an answer (a failure too) is kept, and how long the request that
// starts a search waits for it; past that it connects directly and the search
// ends on its own, filling the cache for the requests that follow.
constexpr ULONGLONG ANSWER_KEPT_MS = 5 * 60 * 1000;
constexpr DWORD SEARCH_WAIT_MS = 3000;
// WinHTTP's own time-outs for fetching the script (resolve, connect, send,
// receive).
constexpr int SCRIPT_TIMEOUT_MS = 2000;

// One search for a script and its run, shared by the thread that runs it and
// the request that waits for it.
struct script_search {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    proxy_script_answer answer{};
    wchar_t pac_url[1024] = {}; // empty: WPAD auto-detection
    wchar_t url[1024] = {};
};

struct cached_answer {
    char pac_url[1024]; // empty: WPAD
    char url[1024];
    ULONGLONG at; // GetTickCount64 when it came; 0: the slot is free
    std::shared_ptr<script_search> search;
};

std::mutex cache_lock;
cached_answer cache[4];

void run_search(script_search *search)
{
    proxy_script_answer answer{};
    answer.fresh = true;
    WINHTTP_PROXY_INFO info{};
    HINTERNET session = WinHttpOpen(L"Veskan-VAV", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr) {
        answer.error = GetLastError();
    } else {
        WinHttpSetTimeouts(session, SCRIPT_TIMEOUT_MS, SCRIPT_TIMEOUT_MS, SCRIPT_TIMEOUT_MS,
                           SCRIPT_TIMEOUT_MS);
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (search->pac_url[0] != L'\0') {
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = search->pac_url;
        } else {
            options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags =
                WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        // The script is fetched without a login: a service's own account
        // must not be offered to whatever answers as WPAD.
        options.fAutoLogonIfChallenged = FALSE;
        if (!WinHttpGetProxyForUrl(session, search->url, &options, &info)) {
            answer.error = GetLastError();
        } else if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
                   info.lpszProxy != nullptr) {
            wide_to_utf8(info.lpszProxy, answer.list, sizeof answer.list);
            answer.found = answer.list[0] != '\0';
        }
        if (info.lpszProxy != nullptr)
            GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr)
            GlobalFree(info.lpszProxyBypass);
        WinHttpCloseHandle(session);
    }
    std::lock_guard<std::mutex> hold(search->lock);
    search->answer = answer;
    search->done = true;
    search->finished.notify_all();
}

DWORD WINAPI search_thread(void *argument)
{
    auto *search = static_cast<std::shared_ptr<script_search> *>(argument);
    run_search(search->get());
    delete search;
    return 0;
}

} // namespace

void proxy_script_for(const char *pac_url, const char *url, proxy_script_answer *out)
{
    *out = {};
    if (pac_url != nullptr && pac_url[0] == '\0') {
        // "pac:" alone names no script (and must not start a WPAD search).
        out->error = ERROR_INVALID_PARAMETER;
        out->fresh = true;
        return;
    }
    const char *key = pac_url != nullptr ? pac_url : "";
    std::shared_ptr<script_search> search;
    bool start = false;
    {
        std::lock_guard<std::mutex> hold(cache_lock);
        ULONGLONG now = GetTickCount64();
        cached_answer *slot = nullptr;
        for (cached_answer &entry : cache) {
            if (entry.at != 0 && now - entry.at < ANSWER_KEPT_MS &&
                strcmp(entry.pac_url, key) == 0 && strcmp(entry.url, url) == 0) {
                slot = &entry;
                break;
            }
        }
        if (slot == nullptr) {
            // A free slot, or the oldest.
            slot = &cache[0];
            for (cached_answer &entry : cache) {
                if (entry.at == 0 || entry.at < slot->at)
                    slot = &entry;
            }
            snprintf(slot->pac_url, sizeof slot->pac_url, "%s", key);
            snprintf(slot->url, sizeof slot->url, "%s", url);
            slot->at = now != 0 ? now : 1;
            slot->search = std::make_shared<script_search>();
            utf8_to_wide(key, slot->search->pac_url, 1024);
            utf8_to_wide(url, slot->search->url, 1024);
            start = true;
        }
        search = slot->search;
    }
    if (start) {
        // The search runs on a thread of its own that may outlive the wait;
        // it holds a reference of its own.
        auto *mine = new (std::nothrow) std::shared_ptr<script_search>(search);
        HANDLE thread =
            mine != nullptr ? CreateThread(nullptr, 0, search_thread, mine, 0, nullptr) : nullptr;
        if (thread != nullptr) {
            CloseHandle(thread);
        } else {
            uint32_t error = mine != nullptr ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
            delete mine;
            std::lock_guard<std::mutex> hold(search->lock);
            search->answer = {};
            search->answer.error = error;
            search->done = true;
        }
    }
    // Only the request that started the search waits for it; later ones go
    // direct at once while it is still on its way.
    std::unique_lock<std::mutex> hold(search->lock);
    search->finished.wait_for(hold, std::chrono::milliseconds(start ? SEARCH_WAIT_MS : 0),
                              [&search] { return search->done; });
    if (!search->done) {
        out->error = ERROR_WINHTTP_TIMEOUT;
        out->fresh = start;
        return;
    }
    *out = search->answer;
    out->fresh = start;
}

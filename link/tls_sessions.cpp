#include "link/tls_sessions.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/alloc.h"
#include "platform/dir_stamp.h"

#include <cstring>
#include <mutex>

// One cache and the trust it was made under. A generation that a newer one
// has replaced lives on until its last request has released it.
struct tls_generation {
    CURLSH *share;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    uint32_t users; // requests attached; under tls_sessions::lock
    char base_url[1024];
    uint64_t ca_stamp;
};

struct tls_sessions {
    std::mutex lock;
    tls_generation *current;
};

static void lock_data(CURL *, curl_lock_data data, curl_lock_access, void *generation)
{
    static_cast<tls_generation *>(generation)->locks[data].lock();
}

static void unlock_data(CURL *, curl_lock_data data, void *generation)
{
    static_cast<tls_generation *>(generation)->locks[data].unlock();
}

static void free_generation(tls_generation *generation)
{
    if (generation == nullptr)
        return;
    if (generation->share != nullptr)
        curl_share_cleanup(generation->share);
    vav_delete(generation);
}

static tls_generation *new_generation(const char *base_url, uint64_t ca_stamp)
{
    tls_generation *generation = vav_new<tls_generation>();
    if (generation == nullptr)
        return nullptr;
    generation->share = curl_share_init();
    if (generation->share == nullptr ||
        curl_share_setopt(generation->share, CURLSHOPT_LOCKFUNC, lock_data) != CURLSHE_OK ||
        curl_share_setopt(generation->share, CURLSHOPT_UNLOCKFUNC, unlock_data) != CURLSHE_OK ||
        curl_share_setopt(generation->share, CURLSHOPT_USERDATA, generation) != CURLSHE_OK ||
        curl_share_setopt(generation->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
            CURLSHE_OK) {
        free_generation(generation);
        return nullptr;
    }
    strncpy(generation->base_url, base_url, sizeof generation->base_url - 1);
    generation->ca_stamp = ca_stamp;
    return generation;
}

tls_sessions *tls_sessions_create(void)
{
    tls_sessions *sessions = vav_new<tls_sessions>();
    if (sessions == nullptr)
        report_event(MSG_OUT_OF_MEMORY);
    return sessions;
}

void tls_sessions_free(tls_sessions *sessions)
{
    if (sessions == nullptr)
        return;
    free_generation(sessions->current);
    vav_delete(sessions);
}

tls_generation *tls_sessions_take(tls_sessions *sessions, const char *base_url, const char *ca_path)
{
    if (sessions == nullptr)
        return nullptr;
    // Read outside the lock: it lists a directory.
    uint64_t ca_stamp = dir_stamp(ca_path);
    std::lock_guard<std::mutex> hold(sessions->lock);
    tls_generation *current = sessions->current;
    if (current == nullptr || current->ca_stamp != ca_stamp ||
        strncmp(current->base_url, base_url, sizeof current->base_url) != 0) {
        tls_generation *fresh = new_generation(base_url, ca_stamp);
        if (fresh == nullptr) {
            report_event(MSG_OUT_OF_MEMORY);
            return nullptr;
        }
        // Requests still on the old cache finish on it; the last one frees it.
        if (current != nullptr && current->users == 0)
            free_generation(current);
        sessions->current = fresh;
    }
    sessions->current->users++;
    return sessions->current;
}

tls_generation *tls_sessions_attach(tls_sessions *sessions, CURL *curl, const char *base_url,
                                    const char *ca_path)
{
    tls_generation *generation = tls_sessions_take(sessions, base_url, ca_path);
    if (generation != nullptr &&
        curl_easy_setopt(curl, CURLOPT_SHARE, generation->share) != CURLE_OK) {
        tls_sessions_release(sessions, generation);
        return nullptr;
    }
    return generation;
}

CURLSH *tls_generation_share(const tls_generation *generation)
{
    return generation->share;
}

void tls_sessions_release(tls_sessions *sessions, tls_generation *generation)
{
    if (sessions == nullptr || generation == nullptr)
        return;
    std::lock_guard<std::mutex> hold(sessions->lock);
    generation->users--;
    if (generation != sessions->current && generation->users == 0)
        free_generation(generation);
}

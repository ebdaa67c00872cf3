#include "platform/tls.h"

// Schannel has no such option. libcurl keeps what Schannel decrypted in
// buffers of its own, from its memory functions, which wipe every block they
// free (link/curl_memory.h).
const char *tls_wiping_backend(void)
{
    return nullptr;
}

void tls_wipe_plaintext(void *) {}

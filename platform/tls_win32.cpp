#include "platform/tls.h"

// mbedTLS (2.28) zeroizes its record buffers in mbedtls_ssl_free and offers no
// option to wipe them sooner.
const char *tls_wiping_backend(void)
{
    return nullptr;
}

void tls_wipe_plaintext(void *) {}

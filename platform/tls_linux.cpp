#include "platform/tls.h"
#include <openssl/ssl.h>

const char *tls_wiping_backend(void)
{
    return "OpenSSL";
}

void tls_wipe_plaintext(void *tls_context)
{
    SSL_CTX_set_options(static_cast<SSL_CTX *>(tls_context), SSL_OP_CLEANSE_PLAINTEXT);
}

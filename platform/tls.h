// Wiping of decrypted data in the TLS library behind libcurl. Linux: OpenSSL,
// whose SSL_OP_CLEANSE_PLAINTEXT wipes each record's plaintext once it has been
// read. Windows: Schannel, which has no such option; libcurl's own buffers of
// decrypted data come from its wiping memory functions.
// Both may be called from any thread; nothing to free.
#pragma once

// The start of libcurl's TLS library name ("OpenSSL") for which
// tls_wipe_plaintext does something, or null when there is nothing to set.
const char *tls_wiping_backend(void);

// Sets plaintext wiping on the TLS library's context (an SSL_CTX with OpenSSL),
// as libcurl hands it to its CURLOPT_SSL_CTX_FUNCTION.
void tls_wipe_plaintext(void *tls_context);

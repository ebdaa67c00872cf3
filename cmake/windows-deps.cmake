# Windows libcurl and mbedTLS, cross-built from Debian source packages.

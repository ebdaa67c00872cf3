// The CA folder as the TLS library gets it, and a proxy URL as it is shown.
#include "encoding/base64.h"
#include "link/server_probe.h"
#include "link/tls_trust.h"
#include "platform/x509.h"
#include "tests/link/link_support.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

std::string read_text(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

// The DER bytes of a one-certificate PEM text.
std::string der_of(const std::string &pem)
{
    std::string body;
    size_t start = pem.find('\n', pem.find("-----BEGIN")) + 1;
    size_t end = pem.find("-----END");
    for (size_t i = start; i < end; i++)
        if (pem[i] != '\n' && pem[i] != '\r')
            body += pem[i];
    size_t count = 0;
    EXPECT_TRUE(base64_decode_in_place(body.data(), body.size(), &count));
    return body.substr(0, count);
}

// One folder with every kind of file an administrator may leave there: PEM
// with two certificates, a DER ".cer" with upper-case ending, a hashed link's
// name, junk with a certificate's ending, and a file of another kind.
TEST(TlsTrust, CaFolderCountsAndJoinsEveryCertificateFile)
{
    link_test_setup();
    std::string state = std::string(test_context()->ca_path) + "/../testserver-state/";
    std::string good = read_text(state + "good-ca.pem");
    std::string rogue = read_text(state + "rogue-ca.pem");
    std::string proxy = read_text(state + "proxy-ca.pem");
    ASSERT_FALSE(good.empty());

    std::string folder = std::string(VAV_TEST_BINARY_DIR) + "/trust-folder";
    for (const char *name : {"two.pem", "one.CER", "abcdef01.0", "junk.crt", "notes.txt"})
        remove((folder + "/" + name).c_str());
#ifdef _WIN32
    RemoveDirectoryA(folder.c_str());
#else
    rmdir(folder.c_str());
#endif
    struct ca_certificates certificates;
    EXPECT_NE(ca_certificates_read(folder.c_str(), &certificates), 0u) << "no folder yet";
    EXPECT_EQ(certificates.count, 0u);
#ifdef _WIN32
    CreateDirectoryA(folder.c_str(), nullptr);
#else
    mkdir(folder.c_str(), 0700);
#endif
    ASSERT_EQ(ca_certificates_read(folder.c_str(), &certificates), 0u);
    EXPECT_EQ(certificates.count, 0u);
    EXPECT_EQ(certificates.size, 0u);
    ca_certificates_free(&certificates);

    write_bytes(folder + "/two.pem", "comment line\n" + good + "between\n" + rogue);
    write_bytes(folder + "/one.CER", der_of(proxy));
    write_bytes(folder + "/abcdef01.0", good);
    write_bytes(folder + "/junk.crt",
                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    write_bytes(folder + "/notes.txt", rogue);
    ASSERT_EQ(ca_certificates_read(folder.c_str(), &certificates), 0u);
    EXPECT_EQ(certificates.count, 3u);
    ASSERT_NE(certificates.pem, nullptr);
    std::string pem(certificates.pem, certificates.size);
    EXPECT_EQ(pem.find("comment"), std::string::npos) << pem;
    EXPECT_EQ(pem.find("between"), std::string::npos) << pem;
    x509_fields fields[4];
    ASSERT_EQ(x509_read(reinterpret_cast<const uint8_t *>(pem.data()), pem.size(), fields, 4), 3u);
    // Files in name order; the DER file comes back as PEM.
    EXPECT_STREQ(fields[0].subject, "CN=VeskanVAV test CA proxy");
    EXPECT_STREQ(fields[1].subject, "CN=VeskanVAV test CA good");
    EXPECT_STREQ(fields[2].subject, "CN=VeskanVAV test CA rogue");
    ca_certificates_free(&certificates);
}

TEST(TlsTrust, ProxyPasswordIsNeverShown)
{
    const struct {
        const char *proxy;
        const char *shown;
    } cases[] = {
        {"http://user:s3cret@proxy.example:8080", "http://user:***@proxy.example:8080"},
        {"user:pa:ss@proxy:3128", "user:***@proxy:3128"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
        {"http://proxy:3128", "http://proxy:3128"},
        {"-", "-"},
    };
    for (const auto &c : cases) {
        char shown[256];
        proxy_for_display(c.proxy, shown, sizeof shown);
        EXPECT_STREQ(shown, c.shown) << c.proxy;
    }
}

} // namespace

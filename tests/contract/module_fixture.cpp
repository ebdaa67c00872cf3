/*
 * Builds the PKCS#11 module that the contract tests talk to, and gives them lookups on it. For the
 * virtual reader, open_module makes a reader root with two readers and a card in reader 0, and
 * points VREADER_ROOT at it. For SoftHSM2, it writes a private config, initialises a token with
 * softhsm2-util, and imports a fresh certificate and RSA key over PKCS#11 with the same label, PIN
 * and CKA_ID 01. Both paths initialise the module with OS locking, take the first slot with a
 * token and record the certificate DER in loaded_module. close_module finalises and deletes the
 * temp directory; find_one and its wrappers run a whole find cycle, one handle per call.
 */
#include "tests/contract/module_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace
{

// Attributes only needed to import a key into SoftHSM2.
const CK_ATTRIBUTE_TYPE cka_private_exponent = 0x123, cka_prime_1 = 0x124, cka_prime_2 = 0x125,
                        cka_exponent_1 = 0x126, cka_exponent_2 = 0x127, cka_coefficient = 0x128;

CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void *value, size_t len)
{
    // pValue is non-const in CK_ATTRIBUTE, hence the const_cast. The template only points at
    // value, so value must outlive the C_CreateObject call that reads it.
    return CK_ATTRIBUTE{type, const_cast<void *>(value), static_cast<CK_ULONG>(len)};
}

CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const byte_string &value)
{
    return attr(type, value.data(), value.size());
}

void initialize(loaded_module &m, const char *path)
{
    m.p11 = load_module(path);
    // ASSERT inside a void helper; callers wrap it in ASSERT_NO_FATAL_FAILURE so the failure stops
    // open_module too.
    ASSERT_NE(m.p11, nullptr) << path;
    CK_C_INITIALIZE_ARGS args{};
    // CKF_OS_LOCKING_OK with no mutex callbacks lets the library use the operating system's own
    // locking, which the threaded tests rely on.
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(m.p11->C_Initialize(&args), CKR_OK);
}

void first_token_slot(loaded_module &m)
{
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    // Up to 16 slots fit; more would make C_GetSlotList return CKR_BUFFER_TOO_SMALL and fail the
    // assert. Only slots with a token are listed, so m.slot is the first slot holding a card.
    ASSERT_EQ(m.p11->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    ASSERT_GE(n, 1u);
    m.slot = slots[0];
}

void import_into_softhsm(loaded_module &m, const test_credential &cred)
{
    CK_SESSION_HANDLE s = 0;
    // A read-write session and a user login are needed to create token objects, the private key
    // among them.
    ASSERT_EQ(
        m.p11->C_OpenSession(m.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
        CKR_OK);
    // 1234 is the user PIN given to softhsm2-util --init-token in open_module.
    ASSERT_EQ(m.p11->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK);
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE, key_class = CKO_PRIVATE_KEY;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    byte_string id = {0x01}, subject = certificate_subject(cred.cert_der);
    // The certificate is public (CKA_PRIVATE false), so tests can find it before login. It and the
    // key share CKA_ID 01, which is how find_private_key pairs them.
    CK_ATTRIBUTE cert[] = {attr(CKA_CLASS, &cert_class, sizeof cert_class),
                           attr(CKA_CERTIFICATE_TYPE, &x509, sizeof x509),
                           attr(CKA_TOKEN, &yes, 1),
                           attr(CKA_PRIVATE, &no, 1),
                           attr(CKA_ID, id),
                           attr(CKA_SUBJECT, subject),
                           attr(CKA_VALUE, cred.cert_der)};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(m.p11->C_CreateObject(s, cert, sizeof cert / sizeof cert[0], &h), CKR_OK);
    const rsa_key_parts &k = cred.parts;
    // The key is private and may sign. It carries the modulus, both exponents and the parts named
    // by the constants above.
    CK_ATTRIBUTE key[] = {attr(CKA_CLASS, &key_class, sizeof key_class),
                          attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                          attr(CKA_TOKEN, &yes, 1),
                          attr(CKA_PRIVATE, &yes, 1),
                          attr(CKA_SIGN, &yes, 1),
                          attr(CKA_ID, id),
                          attr(CKA_MODULUS, k.modulus),
                          attr(CKA_PUBLIC_EXPONENT, k.public_exponent),
                          attr(cka_private_exponent, k.private_exponent),
                          attr(cka_prime_1, k.prime1),
                          attr(cka_prime_2, k.prime2),
                          attr(cka_exponent_1, k.exponent1),
                          attr(cka_exponent_2, k.exponent2),
                          attr(cka_coefficient, k.coefficient)};
    ASSERT_EQ(m.p11->C_CreateObject(s, key, sizeof key / sizeof key[0], &h), CKR_OK);
    // Logging out and closing leaves the token with no session and no login when the test starts.
    EXPECT_EQ(m.p11->C_Logout(s), CKR_OK);
    EXPECT_EQ(m.p11->C_CloseSession(s), CKR_OK);
}

} // namespace

void open_module(module_kind kind, loaded_module &m)
{
    m.kind = kind;
    if (kind == vreader_module) {
        // Two readers with a card in reader 0 only. The certificate DER is read back from the card
        // so tests compare against what the card holds. VREADER_ROOT is set before C_Initialize so
        // the module finds this root.
        m.dir = make_temp_dir("contract-vreader");
        make_reader_root(m.dir, 2);
        insert_card(m.dir, 0, card_spec());
        m.cert_der = card_certificate(m.dir, 0);
        set_env("VREADER_ROOT", m.dir);
        ASSERT_NO_FATAL_FAILURE(initialize(m, vreader_module_path()));
        ASSERT_NO_FATAL_FAILURE(first_token_slot(m));
        return;
    }
    m.dir = make_temp_dir("contract-softhsm");
    // Each test gets its own SoftHSM2 config and token directory inside its temp dir, passed
    // through SOFTHSM2_CONF before the library is loaded.
    std::string conf = m.dir + "/softhsm2.conf";
    {
        std::ofstream out(conf);
        out << "directories.tokendir = " << m.dir << "/tokens\n"
            << "objectstore.backend = file\nlog.level = ERROR\n";
    }
    std::filesystem::create_directories(m.dir + "/tokens");
    set_env("SOFTHSM2_CONF", conf);
    // --free puts the token in a free slot. Its label and PIN match the virtual card, so both
    // modules are tested against the same expectations.
    std::string cmd = "softhsm2-util --init-token --free --label 'VAV-pas 00042' --pin 1234 "
                      "--so-pin 12345678 >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_NO_FATAL_FAILURE(initialize(m, softhsm_module_path()));
    ASSERT_NO_FATAL_FAILURE(first_token_slot(m));
    test_credential cred = make_credential("VAV-pas 00042 cert 01", cert_spec(), 0);
    m.cert_der = cred.cert_der;
    ASSERT_NO_FATAL_FAILURE(import_into_softhsm(m, cred));
}

void close_module(loaded_module &m)
{
    // The C_Finalize result is ignored. p11 is cleared so a second close_module does nothing more,
    // and the temp dir is removed only if one was made.
    if (m.p11)
        m.p11->C_Finalize(nullptr);
    m.p11 = nullptr;
    if (!m.dir.empty())
        remove_dir(m.dir);
}

CK_OBJECT_HANDLE find_one(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_ATTRIBUTE *tmpl,
                          CK_ULONG count)
{
    // first keeps the first handle found, total counts all matches.
    CK_OBJECT_HANDLE first = 0, h = 0;
    CK_ULONG n = 0, total = 0;
    EXPECT_EQ(p11->C_FindObjectsInit(s, tmpl, count), CKR_OK);
    for (;;) {
        // One handle per call, looping until a call returns none, so every match is counted; with
        // exactly one match the loop runs twice.
        EXPECT_EQ(p11->C_FindObjects(s, &h, 1, &n), CKR_OK);
        if (n == 0)
            break;
        EXPECT_EQ(n, 1u);
        if (total++ == 0)
            first = h;
    }
    // C_FindObjectsFinal always runs, so the session can start another search. More than one match
    // fails the test, but the first is still returned.
    EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
    EXPECT_LE(total, 1u);
    return first;
}

CK_OBJECT_HANDLE find_certificate(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s)
{
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    // Any certificate stored on the token, whatever its ID.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
    return find_one(p11, s, t, 2);
}

CK_OBJECT_HANDLE find_private_key(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s,
                                  const byte_string &id)
{
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // Private objects are hidden before login, so the search returns 0 then.
    CK_ATTRIBUTE t[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_KEY_TYPE, &rsa, sizeof rsa},
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_ID, const_cast<uint8_t *>(id.data()), static_cast<CK_ULONG>(id.size())}};
    return find_one(p11, s, t, 4);
}

std::string blank_trimmed(const CK_UTF8CHAR *text, size_t size)
{
    std::string s(reinterpret_cast<const char *>(text), size);
    // Fixed-width Cryptoki text fields are padded with blanks, and this drops the trailing ones.
    // For example, "Tool" followed by 12 blanks in the 16-byte model gives "Tool", and an
    // all-blank field gives an empty string.
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

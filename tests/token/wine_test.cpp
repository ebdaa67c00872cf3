// The Windows build against the Windows build of the virtual card reader,
// run under Wine: loading the library (bare name beside the executable, a
// missing full path, a DLL without the export), enumeration, slot events,
// signing and PIN change. Events go to Wine's event log here, so only
// results and error codes are checked; the Linux tests check the events.
// The cards are made here (keys from mbedTLS, cached between runs).
#include "tests/support/configured_library.h"
#include "encoding/base64.h"
#include "tests/support/cards.h"
#include "link/link_internal.h"
#include "link/protocol.h"
#include "token/card_operations.h"
#include "token/cryptoki_binding.h"
#include "token/enumeration.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <gtest/gtest.h>
#include <string>
#include <windows.h>

static const char CONFIG_KEY[] = "Software\\Halvirn Veskan VAV Revivirozuvu";

static const key_usage_variant &variant(const std::string &name)
{
    for (const key_usage_variant &v : key_usage_variants)
        if (name == v.name)
            return v;
    throw std::runtime_error("no key-usage variant " + name);
}

// One card with one certificate (CKA_ID 01) of the given key usage, PIN 1234,
// and a key of its own, so that a signature shows which card made it.
static card_spec vav_card(int reader, const key_usage_variant &usage)
{
    card_spec spec;
    spec.label = "VAV-pas 0000" + std::to_string(reader);
    spec.serial = "0000" + std::to_string(reader);
    spec.certs[0].key_usage = usage.key_usage;
    spec.certs[0].has_key_usage = usage.has_key_usage;
    spec.certs[0].key_index = reader;
    return spec;
}

static void set_library(const char *value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, CONFIG_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    if (value != nullptr) {
        RegSetValueExA(key, "CryptokiLibrary", 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                       static_cast<DWORD>(strlen(value) + 1));
    } else {
        RegDeleteValueA(key, "CryptokiLibrary");
    }
    RegCloseKey(key);
}

static const unsigned char *pin(const char *text)
{
    return reinterpret_cast<const unsigned char *>(text);
}

static std::string base64_of(const byte_string &bytes)
{
    std::string text(base64_encode(bytes.data(), bytes.size(), nullptr) + 1, '\0');
    text.resize(base64_encode(bytes.data(), bytes.size(), text.data()));
    return text;
}

static byte_string decoded(std::string text)
{
    size_t count = 0;
    if (!base64_decode_in_place(text.data(), text.size(), &count))
        return byte_string();
    return byte_string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count));
}

static byte_string bytes_of(const std::string &text)
{
    return byte_string(text.begin(), text.end());
}

// One process, one binding: the load failures come first, then the library
// found under its default name beside the executable, which the rest uses.
TEST(WineCards, BindingEnumerationSigningAndPinChange)
{
    const key_usage_variant &authentication = variant("digitalSignature");
    const key_usage_variant &non_repudiation = variant("nonRepudiation");
    ASSERT_TRUE(authentication.authentication);
    ASSERT_FALSE(non_repudiation.authentication);

    std::string root = make_temp_dir("token-wine");
    make_reader_root(root, 3);
    insert_card(root, 0, vav_card(0, authentication));
    insert_card(root, 1, vav_card(1, non_repudiation));
    insert_card(root, 2, vav_card(2, authentication));
    // The reader reads it with getenv from the C run-time it shares with us.
    set_env("VREADER_ROOT", root);

    // A full path that does not exist, and a DLL without C_GetFunctionList.
    cryptoki_module cards;
    set_library("C:\\nonexistent\\vavpkcs11.dll");
    EXPECT_NE(load_cryptoki(configured_cryptoki_library().c_str(), &cards), CKR_OK);
    DWORD missing = GetLastError();
    EXPECT_TRUE(missing == ERROR_MOD_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) << missing;
    EXPECT_EQ(cards.library, nullptr);
    set_library("kernel32.dll");
    EXPECT_NE(load_cryptoki(configured_cryptoki_library().c_str(), &cards), CKR_OK);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(cards.library, nullptr);
    EXPECT_EQ(cards.functions, nullptr);

    // The default: vavpkcs11.dll (the reader under that name) beside the executable.
    set_library(nullptr);
    ASSERT_TRUE(start_test_library(configured_cryptoki_library(), &cards));
    ASSERT_NE(cards.functions, nullptr);
    EXPECT_EQ(start_cryptoki(&cards), CKR_CRYPTOKI_ALREADY_INITIALIZED);

    TokenRecord *records = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(get_token_list(&cards, CK_TRUE, &records, &count));
    ASSERT_EQ(count, 2u); // reader 1 has no authentication certificate
    EXPECT_EQ(records[0].slot_id, 0u);
    EXPECT_EQ(records[1].slot_id, 2u);
    for (uint32_t i = 0; i < count; i++) {
        ASSERT_NE(records[i].certificate, nullptr);
        // Each card has a certificate of its own: a record must carry its own card's.
        EXPECT_EQ(base64_of(byte_string(records[i].certificate,
                                        records[i].certificate + records[i].certificate_length)),
                  base64_of(card_certificate(root, static_cast<int>(records[i].slot_id))))
            << "slot " << records[i].slot_id;
    }
    free_token_records(records, count);

    CK_SLOT_ID slot = 2;
    char *text = nullptr;
    const char *failure = nullptr;
    ASSERT_TRUE(describe_slot(&cards, &slot, &text, &failure));
    EXPECT_EQ(std::string(text).rfind("I{\"slot_id\":2,", 0), 0u) << text;
    free(text);

    // Two items, each signed by the card's key, in the order given.
    const std::string first = "first";
    const std::string second(36, 'Z');
    std::string input = base64_of(bytes_of(first)) + "," + base64_of(bytes_of(second));
    char *result = nullptr;
    ASSERT_TRUE(sign_data_items(&cards, &slot, pin("1234"), 4, input.data(), input.size(), &result,
                                &failure))
        << failure;
    std::string signed_text(result);
    free(result);
    ASSERT_EQ(signed_text.rfind("S", 0), 0u) << signed_text;
    size_t comma = signed_text.find(',');
    ASSERT_NE(comma, std::string::npos) << signed_text;
    ASSERT_EQ(signed_text.find(',', comma + 1), std::string::npos) << signed_text;
    byte_string first_signature = decoded(signed_text.substr(1, comma - 1));
    byte_string second_signature = decoded(signed_text.substr(comma + 1));
    EXPECT_EQ(first_signature.size(), 256u);
    EXPECT_EQ(second_signature.size(), 256u);
    byte_string certificate = card_certificate(root, 2);
    EXPECT_TRUE(verify_signature(certificate, bytes_of(first), first_signature));
    EXPECT_TRUE(verify_signature(certificate, bytes_of(second), second_signature));
    EXPECT_FALSE(verify_signature(certificate, bytes_of(second), first_signature)); // not swapped
    EXPECT_FALSE(verify_signature(card_certificate(root, 0), bytes_of(first), first_signature));

    std::string again = base64_of(bytes_of(first));
    result = nullptr;
    EXPECT_FALSE(sign_data_items(&cards, &slot, pin("9999"), 4, again.data(), again.size(), &result,
                                 &failure));
    EXPECT_STREQ(failure, "CKR_PIN_INCORRECT");
    EXPECT_EQ(result, nullptr);

    card_failures failures;
    EXPECT_TRUE(change_pin(&cards, &slot, pin("1234"), 4, pin("86420"), 5, &failures, &failure))
        << failure;
    EXPECT_EQ(card_pin(root, 2), "86420");
    EXPECT_TRUE(verify_pin(&cards, &slot, pin("86420"), 5, &failures, &failure)) << failure;

    // A card change is a slot event.
    CK_SLOT_ID changed = 0;
    while (cards.functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr) == CKR_OK) {
    }
    insert_card(root, 1, vav_card(1, authentication));
    changed = 99;
    EXPECT_EQ(await_slot_event(&cards, &changed), CKR_OK);
    EXPECT_EQ(changed, 1u);

    remove_dir(root);
}

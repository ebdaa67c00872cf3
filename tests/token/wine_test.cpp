// The Windows build against the Windows build of the virtual card reader,
// run under Wine: loading the library (bare name beside the executable, a
// missing full path, a DLL without the export), enumeration, slot events,
// signing and PIN change. Events go to Wine's event log here, so only
// results and error codes are checked; the Linux tests check the events.
#include "token/card_operations.h"
#include "token/cryptoki_binding.h"
#include "token/enumeration.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <windows.h>

#include "tests/token/wine_cards.inc"

namespace fs = std::filesystem;

static const char CONFIG_KEY[] = "Software\\Halvirn Veskan VAV Revivirozuvu";
static fs::path root;

static void write_file(const fs::path &path, const void *data, size_t length)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(length));
    ASSERT_TRUE(out.good()) << path.string();
}

static void write_text(const fs::path &path, const std::string &text)
{
    write_file(path, text.data(), text.size());
}

static std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A card is written beside the readers and renamed in whole, as the reader wants.
static void insert_card(int reader, const std::string &label, bool authentication)
{
    static int instance = 0;
    fs::path staging = root / ("staging-" + std::to_string(++instance));
    fs::create_directories(staging);
    write_text(staging / "card.conf", "instance=wine-" + std::to_string(GetCurrentProcessId()) +
                                          "-" + std::to_string(instance) + "\nlabel=" + label +
                                          "\nserial=0000" + std::to_string(reader) + "\n");
    write_text(staging / "pin", "1234");
    if (authentication)
        write_file(staging / "cert-01.der", AUTHENTICATION_CERT_DER,
                   sizeof AUTHENTICATION_CERT_DER);
    else
        write_file(staging / "cert-01.der", NON_REPUDIATION_CERT_DER,
                   sizeof NON_REPUDIATION_CERT_DER);
    write_file(staging / "key-01.der", TEST_KEY_DER, sizeof TEST_KEY_DER);
    fs::path card = root / ("reader" + std::to_string(reader)) / "card";
    std::error_code ec;
    fs::remove_all(card, ec);
    fs::rename(staging, card);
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

// One process, one binding: the load failures come first, then the library
// found under its default name beside the executable, which the rest uses.
TEST(WineCards, BindingEnumerationSigningAndPinChange)
{
    root = fs::temp_directory_path() / ("vav-token-wine-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(root);
    write_text(root / "readers", "3");
    for (int reader = 0; reader < 3; reader++)
        fs::create_directories(root / ("reader" + std::to_string(reader)));
    insert_card(0, "VAV-pas 00000", true);
    insert_card(1, "VAV-pas 00001", false);
    insert_card(2, "VAV-pas 00002", true);
    // The reader reads it with getenv from the C run-time it shares with us.
    _putenv_s("VREADER_ROOT", root.string().c_str());

    // A full path that does not exist, and a DLL without C_GetFunctionList.
    set_library("C:\\nonexistent\\vavpkcs11.dll");
    EXPECT_FALSE(initialize_cryptoki());
    DWORD missing = GetLastError();
    EXPECT_TRUE(missing == ERROR_MOD_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) << missing;
    set_library("kernel32.dll");
    EXPECT_FALSE(initialize_cryptoki());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(function_list, nullptr);

    // The default: vavpkcs11.dll (the reader under that name) beside the executable.
    set_library(nullptr);
    ASSERT_TRUE(initialize_cryptoki());
    ASSERT_NE(function_list, nullptr);
    EXPECT_FALSE(initialize_cryptoki()); // CKR_CRYPTOKI_ALREADY_INITIALIZED is fatal too
    // The refused second initialisation left the pointer null; bind again
    // through the library itself, which stays initialised.
    CK_C_GetFunctionList get_list = reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("vavpkcs11.dll"), "C_GetFunctionList")));
    ASSERT_NE(get_list, nullptr);
    ASSERT_EQ(get_list(&function_list), CKR_OK);

    TokenRecord *records = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(get_token_list(CK_TRUE, &records, &count));
    ASSERT_EQ(count, 2u); // reader 1 has no authentication certificate
    EXPECT_EQ(records[0].slot_id, 0u);
    EXPECT_EQ(records[1].slot_id, 2u);
    for (uint32_t i = 0; i < count; i++) {
        ASSERT_NE(records[i].public_key, nullptr);
        EXPECT_STREQ(records[i].public_key, AUTHENTICATION_CERT_BASE64);
    }
    free_token_records(records, count);

    CK_SLOT_ID slot = 2;
    char *text = nullptr;
    const char *failure = nullptr;
    ASSERT_TRUE(query_slot(&slot, &text, &failure));
    EXPECT_EQ(std::string(text).rfind("I{\"slot_id\":2,", 0), 0u) << text;
    free(text);

    // Signatures are deterministic: both must be exactly the expected ones.
    char input[] = "Zmlyc3Q=,WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa";
    char *result = nullptr;
    ASSERT_TRUE(sign_with_authentication_key(&slot, pin("1234"), 4, input, strlen(input), &result,
                                             &failure))
        << failure;
    EXPECT_EQ(std::string(result),
              std::string("S") + FIRST_SIGNATURE_BASE64 + "," + SECOND_SIGNATURE_BASE64);
    free(result);

    char again[] = "Zmlyc3Q=";
    EXPECT_FALSE(sign_with_authentication_key(&slot, pin("9999"), 4, again, strlen(again), &result,
                                              &failure));
    EXPECT_STREQ(failure, "CKR_PIN_INCORRECT");
    EXPECT_EQ(result, nullptr);

    EXPECT_TRUE(change_pin(&slot, pin("1234"), 4, pin("86420"), 5, &failure)) << failure;
    EXPECT_EQ(read_text(root / "reader2" / "card" / "pin"), "86420");
    EXPECT_TRUE(verify_pin(&slot, pin("86420"), 5, &failure)) << failure;

    // A card change is a slot event.
    CK_SLOT_ID changed = 0;
    while (function_list->C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr) == CKR_OK) {
    }
    insert_card(1, "VAV-pas 00001", true);
    changed = 99;
    EXPECT_TRUE(wait_for_slot_event(&changed));
    EXPECT_EQ(changed, 1u);

    std::error_code ec;
    fs::remove_all(root, ec);
}

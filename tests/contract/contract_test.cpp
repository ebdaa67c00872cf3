// What the service relies on from a Cryptoki library, checked against both the
// virtual card reader and SoftHSM2, so that the reader behaves like a real module.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/contract/module_fixture.h"

namespace
{

// Turns a string literal into the non-const CK_UTF8CHAR_PTR that C_Login and C_SetPIN take; the
// length is passed separately, so text("1234") always goes with 4.
CK_UTF8CHAR_PTR text(const char *s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(s));
}

// Every TEST_P below runs once for each module kind listed in the instantiation at the end. Each
// run gets a freshly built module and card from SetUp, so a PIN changed by one test is back to
// 1234 in the next.
class contract : public ::testing::TestWithParam<module_kind>
{
  protected:
    void SetUp() override
    {
        // Where softhsm_module_path() gives nothing, the SoftHSM2 run is skipped before any module
        // is loaded. A fatal failure inside open_module stops SetUp here, so p11 is never taken
        // from a half-built module.
        if (GetParam() == softhsm_module && !softhsm_module_path())
            GTEST_SKIP() << "SoftHSM2 is not available on this platform";
        ASSERT_NO_FATAL_FAILURE(open_module(GetParam(), m));
        p11 = m.p11;
    }
    void TearDown() override
    {
        // close_module checks p11 and dir itself, so this also works after a skipped or failed
        // SetUp that loaded nothing.
        close_module(m);
    }

    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION)
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. On failure the test goes on, and later calls get handle 0.
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(p11->C_OpenSession(m.slot, flags, nullptr, nullptr, &s), CKR_OK);
        EXPECT_NE(s, 0u);
        return s;
    }

    loaded_module m;
    // Shortcut to m.p11, copied once SetUp has initialised the module.
    CK_FUNCTION_LIST_PTR p11 = nullptr;
};

TEST_P(contract, slot_list_and_slot_and_token_info)
{
    // Size query, then a buffer that is too short, then one that fits.
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_GE(n, 1u);
    CK_SLOT_ID slots[16] = {};
    CK_ULONG short_count = 0;
    // A non-null buffer with a count of 0 must give CKR_BUFFER_TOO_SMALL and write back the count
    // needed, the same n the size query gave.
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &short_count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_count, n);
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    // first_token_slot chose the first listed token slot, so the list and m.slot must agree.
    EXPECT_EQ(slots[0], m.slot);

    CK_SLOT_INFO si;
    ASSERT_EQ(p11->C_GetSlotInfo(m.slot, &si), CKR_OK);
    EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);

    // One read-only and one read-write session are held open so the counts below can be checked:
    // two sessions in all, one of them read-write.
    CK_SESSION_HANDLE ro = open(), rw = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(p11->C_GetTokenInfo(m.slot, &ti), CKR_OK);
    // The label is blank-padded to its full 32 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ti.label), 32),
              "VAV-pas 00042                   ");
    const CK_FLAGS ready = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    // All three must be set: an initialised card with a user PIN, which needs a login before its
    // private objects can be used.
    EXPECT_EQ(ti.flags & ready, ready);
    // A fresh card has seen no wrong PIN, so none of the retry warnings may be raised.
    EXPECT_EQ(ti.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED),
              0u);
    // A module may leave the counts unavailable (SoftHSM2 does); if it gives
    // them they must be right.
    if (ti.ulSessionCount != CK_UNAVAILABLE_INFORMATION) {
        EXPECT_EQ(ti.ulSessionCount, 2u);
        EXPECT_EQ(ti.ulRwSessionCount, 1u);
    }
    EXPECT_EQ(p11->C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(rw), CKR_OK);
    // After both sessions close, the session count must drop back to 0; the read-write count is
    // not checked again.
    ASSERT_EQ(p11->C_GetTokenInfo(m.slot, &ti), CKR_OK);
    if (ti.ulSessionCount != CK_UNAVAILABLE_INFORMATION) {
        EXPECT_EQ(ti.ulSessionCount, 0u);
    }
}

TEST_P(contract, certificate_without_login_private_key_only_after)
{
    CK_SESSION_HANDLE s = open();
    CK_OBJECT_HANDLE cert = find_certificate(p11, s);
    ASSERT_NE(cert, 0u);

    // Size query with a null pValue, a short buffer, then the value.
    CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
    // With pValue null, only ulValueLen is filled in: the DER length, which must equal the
    // certificate the fixture recorded.
    ASSERT_EQ(p11->C_GetAttributeValue(s, cert, &a, 1), CKR_OK);
    ASSERT_EQ(a.ulValueLen, m.cert_der.size());
    byte_string value(a.ulValueLen);
    a.pValue = value.data();
    // One byte short: the module must refuse with CKR_BUFFER_TOO_SMALL rather than write a
    // truncated value.
    a.ulValueLen = value.size() - 1;
    EXPECT_EQ(p11->C_GetAttributeValue(s, cert, &a, 1), CKR_BUFFER_TOO_SMALL);
    a.ulValueLen = value.size();
    ASSERT_EQ(p11->C_GetAttributeValue(s, cert, &a, 1), CKR_OK);
    EXPECT_EQ(value, m.cert_der);

    // The 16-byte buffer is larger than the ID. ulValueLen comes back with the real length, here 1
    // for the single byte 01, and id is cut to it.
    byte_string id(16);
    CK_ATTRIBUTE ida = {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())};
    ASSERT_EQ(p11->C_GetAttributeValue(s, cert, &ida, 1), CKR_OK);
    id.resize(ida.ulValueLen);
    EXPECT_EQ(id, byte_string{0x01});

    // The key is a private object, so before login the search finds nothing and gives 0. After
    // login the same search finds it, while an ID that does not exist still finds nothing.
    EXPECT_EQ(find_private_key(p11, s, id), 0u);
    ASSERT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_OK);
    EXPECT_NE(find_private_key(p11, s, id), 0u);
    EXPECT_EQ(find_private_key(p11, s, byte_string{0x02}), 0u);
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
}

TEST_P(contract, raw_pkcs1_signature_verifies_with_the_certificate)
{
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_OK);
    CK_OBJECT_HANDLE key = find_private_key(p11, s, byte_string{0x01});
    ASSERT_NE(key, 0u);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};

    // 245 is 256 minus the 11 bytes of minimal PKCS#1 v1.5 padding for a 256-byte modulus. The
    // other inputs are short, one of them with zero and 0xFF bytes.
    const byte_string inputs[] = {
        byte_string{'a', 'b', 'c'},
        byte_string(245, 0x5A), // the most that fits a 2048-bit key
        byte_string{0x00, 0xFF, 0x00},
    };
    for (const byte_string &data : inputs) {
        SCOPED_TRACE(data.size());
        ASSERT_EQ(p11->C_SignInit(s, &mech, key), CKR_OK);
        // C_Sign takes a non-const pointer, so it is given a copy, and data stays as it was for
        // verification.
        byte_string d = data;
        // A null buffer answers the length and keeps the operation active;
        // so does a buffer that is too short.
        CK_ULONG len = 0;
        ASSERT_EQ(p11->C_Sign(s, d.data(), d.size(), nullptr, &len), CKR_OK);
        // 256 bytes is the signature size for a 2048-bit key.
        ASSERT_EQ(len, 256u);
        byte_string sig(len);
        CK_ULONG short_len = 10;
        EXPECT_EQ(p11->C_Sign(s, d.data(), d.size(), sig.data(), &short_len), CKR_BUFFER_TOO_SMALL);
        // The null-buffer and short-buffer calls must not have used up the operation, so this call
        // still signs.
        ASSERT_EQ(p11->C_Sign(s, d.data(), d.size(), sig.data(), &len), CKR_OK);
        EXPECT_EQ(len, 256u);
        // verify_signature checks sig over data against the public key in the recorded
        // certificate.
        EXPECT_TRUE(verify_signature(m.cert_der, data, sig));
        // A completed C_Sign ends the operation.
        EXPECT_EQ(p11->C_Sign(s, d.data(), d.size(), sig.data(), &len),
                  CKR_OPERATION_NOT_INITIALIZED);
    }
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
}

TEST_P(contract, login_states_and_wrong_pin)
{
    CK_SESSION_HANDLE s = open();
    // SoftHSM2 lets a logout without a login pass; the reader answers as a card does.
    EXPECT_EQ(p11->C_Logout(s), GetParam() == vreader_module ? CKR_USER_NOT_LOGGED_IN : CKR_OK);
    // A wrong PIN must raise CKF_USER_PIN_COUNT_LOW on both modules.
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("4321"), 4), CKR_PIN_INCORRECT);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(p11->C_GetTokenInfo(m.slot, &ti), CKR_OK);
    EXPECT_TRUE(ti.flags & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_OK);
    // A second login on a session that is already logged in is refused, not quietly accepted.
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_USER_ALREADY_LOGGED_IN);
    // A good PIN resets the count.
    ASSERT_EQ(p11->C_GetTokenInfo(m.slot, &ti), CKR_OK);
    EXPECT_FALSE(ti.flags & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(p11->C_Logout(s), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
}

TEST_P(contract, set_pin_needs_a_read_write_session_and_the_old_pin)
{
    CK_SESSION_HANDLE ro = open();
    // Even with the right old PIN, C_SetPIN on a read-only session gives CKR_SESSION_READ_ONLY.
    EXPECT_EQ(p11->C_SetPIN(ro, text("1234"), 4, text("5678"), 4), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(p11->C_CloseSession(ro), CKR_OK);

    CK_SESSION_HANDLE rw = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // A wrong old PIN leaves the PIN unchanged, so the next call with 1234 succeeds.
    EXPECT_EQ(p11->C_SetPIN(rw, text("9999"), 4, text("5678"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->C_SetPIN(rw, text("1234"), 4, text("5678"), 4), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(rw), CKR_OK);

    CK_SESSION_HANDLE s = open();
    // After the change, only the new PIN logs in.
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("5678"), 4), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
}

TEST_P(contract, slot_events)
{
    if (GetParam() == softhsm_module)
        GTEST_SKIP() << "SoftHSM2 has no readers: C_WaitForSlotEvent is not supported";
    // 99 is not a slot of this module, so reading 1 after the blocking wait shows the module wrote
    // the slot.
    CK_SLOT_ID slot = 99;
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // The reader root has two readers with a card only in reader 0, so filling reader 1 is the
    // change the blocking wait must report.
    insert_card(m.dir, 1, card_spec());
    EXPECT_EQ(p11->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
}

TEST_P(contract, empty_reader)
{
    if (GetParam() == softhsm_module)
        GTEST_SKIP()
            << "SoftHSM2 has no empty readers: its spare slot holds an uninitialised token";
    CK_ULONG all = 0, present = 0;
    // Two readers exist but only reader 0 holds a card: with CK_FALSE both are counted, with
    // CK_TRUE only one.
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &all), CKR_OK);
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &present), CKR_OK);
    EXPECT_EQ(all, 2u);
    EXPECT_EQ(present, 1u);
    CK_SLOT_INFO si;
    // An empty reader still answers slot info, without CKF_TOKEN_PRESENT, while asking it for
    // token info fails.
    ASSERT_EQ(p11->C_GetSlotInfo(1, &si), CKR_OK);
    EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(p11->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
}

TEST_P(contract, pin_lock)
{
    if (GetParam() == softhsm_module)
        GTEST_SKIP() << "SoftHSM2 never locks the user PIN";
    CK_SESSION_HANDLE s = open();
    // Three wrong PINs use up the card's tries; after that even the right PIN gets CKR_PIN_LOCKED.
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("0000"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("0000"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("0000"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_PIN_LOCKED);
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(modules, contract, ::testing::Values(vreader_module, softhsm_module),
                         [](const ::testing::TestParamInfo<module_kind> &info) {
                             return std::string(info.param == vreader_module ? "vreader"
                                                                             : "softhsm");
                         });

} // namespace

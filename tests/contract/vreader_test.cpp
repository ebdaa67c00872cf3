// Behaviour of the virtual card reader that SoftHSM2 cannot show: readers and
// slot events, card removal, the PIN retry counter, failure modes and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/contract/module_fixture.h"

namespace
{

// Same helper as in the contract tests: a literal as the non-const CK_UTF8CHAR_PTR that login and
// PIN calls take.
CK_UTF8CHAR_PTR text(const char *s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(s));
}

// Always the virtual reader, with two readers and a card in reader 0. root is the directory whose
// files the helpers edit to insert, remove or break cards while the module runs.
class vreader : public ::testing::Test
{
  public: // the failure-mode table reaches in from lambdas
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(open_module(vreader_module, m));
        p11 = m.p11;
        root = m.dir;
    }
    void TearDown() override
    {
        close_module(m);
    }

    // Not "open": POSIX has one.
    CK_SESSION_HANDLE open_session(CK_SLOT_ID slot = 0, CK_FLAGS flags = CKF_SERIAL_SESSION)
    {
        CK_SESSION_HANDLE s = 0;
        // Read-only session on reader 0 by default. EXPECT rather than ASSERT because the function
        // returns a value, so a failure yields 0.
        EXPECT_EQ(p11->C_OpenSession(slot, flags, nullptr, nullptr, &s), CKR_OK);
        return s;
    }

    CK_FLAGS token_flags(CK_SLOT_ID slot = 0)
    {
        CK_TOKEN_INFO ti;
        EXPECT_EQ(p11->C_GetTokenInfo(slot, &ti), CKR_OK);
        // Only the three PIN warning flags are kept, so tests compare the exact warning set, and 0
        // means none.
        return ti.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    }

    // Logs in and starts a signing operation with the key of CKA_ID 01.
    void start_signing(CK_SESSION_HANDLE s)
    {
        // Uses ASSERT, so a caller that must stop on failure wraps the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_OK);
        CK_OBJECT_HANDLE key = find_private_key(p11, s, byte_string{0x01});
        ASSERT_NE(key, 0u);
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(p11->C_SignInit(s, &mech, key), CKR_OK);
    }

    void restart()
    {
        // Finalize and then Initialize, this time with null args, drops every session, login and
        // active operation. What the card files hold, such as the PIN tries, stays.
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }

    loaded_module m;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    // Copy of m.dir, the reader root.
    std::string root;
};

// Each row injects one failure for one call name, on reader 0 or module-wide. It then runs a
// lambda that reaches that call and checks the lambda returned exactly the injected value. The
// lambdas also check that the calls around it still succeed, so the failure hits only the chosen
// form of the call.
TEST_F(vreader, failure_modes_hit_only_the_chosen_call)
{
    struct row {
        const char *name;
        int reader; // -1: module-wide
        // Names the call; the "(buf)" and "(NULL)" forms pick the buffer-filling call or its
        // length query, as the rows show.
        const char *key;
        CK_RV rv;
        std::function<CK_RV(vreader &)> call; // returns the value of the call under test
    };
    const row rows[] = {
        {"size query passes, filling fails", -1, "C_GetSlotList(buf)", CKR_DEVICE_ERROR,
         [](vreader &t) {
             CK_ULONG n = 0;
             // The size query must pass although the filling call is set to fail.
             EXPECT_EQ(t.p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
             CK_SLOT_ID slots[4];
             n = 4;
             return t.p11->C_GetSlotList(CK_TRUE, slots, &n);
         }},
        {"wait not supported", -1, "C_WaitForSlotEvent", CKR_FUNCTION_NOT_SUPPORTED,
         [](vreader &t) {
             CK_SLOT_ID slot;
             return t.p11->C_WaitForSlotEvent(0, &slot, nullptr);
         }},
        {"unrecognised card", 0, "C_GetSlotInfo", CKR_TOKEN_NOT_RECOGNIZED,
         [](vreader &t) {
             CK_SLOT_INFO si;
             EXPECT_EQ(t.p11->C_GetSlotInfo(1, &si), CKR_OK); // the other slot is fine
             return t.p11->C_GetSlotInfo(0, &si);
         }},
        {"token info", 0, "C_GetTokenInfo", CKR_DEVICE_ERROR,
         [](vreader &t) {
             CK_TOKEN_INFO ti;
             return t.p11->C_GetTokenInfo(0, &ti);
         }},
        {"login", 0, "C_Login", CKR_DEVICE_ERROR,
         [](vreader &t) { return t.p11->C_Login(t.open_session(), CKU_USER, text("1234"), 4); }},
        {"length query of C_Sign", 0, "C_Sign(NULL)", CKR_DEVICE_ERROR,
         [](vreader &t) {
             CK_SESSION_HANDLE s = t.open_session();
             t.start_signing(s);
             CK_BYTE data[1] = {'x'};
             CK_ULONG len = 0;
             // The injected error comes from the length query itself.
             CK_RV rv = t.p11->C_Sign(s, data, 1, nullptr, &len);
             // The failure ended the operation.
             CK_BYTE sig[256];
             len = sizeof sig;
             EXPECT_EQ(t.p11->C_Sign(s, data, 1, sig, &len), CKR_OPERATION_NOT_INITIALIZED);
             return rv;
         }},
        {"real C_Sign after a good length query", 0, "C_Sign(buf)", CKR_FUNCTION_FAILED,
         [](vreader &t) {
             CK_SESSION_HANDLE s = t.open_session();
             t.start_signing(s);
             CK_BYTE data[1] = {'x'}, sig[256];
             CK_ULONG len = 0;
             // The length query passes; only the call with a buffer fails, with
             // CKR_FUNCTION_FAILED.
             EXPECT_EQ(t.p11->C_Sign(s, data, 1, nullptr, &len), CKR_OK);
             return t.p11->C_Sign(s, data, 1, sig, &len);
         }},
        {"certificate value, not its length", 0, "C_GetAttributeValue(buf)", CKR_DEVICE_ERROR,
         [](vreader &t) {
             CK_SESSION_HANDLE s = t.open_session();
             CK_OBJECT_HANDLE cert = find_certificate(t.p11, s);
             CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
             // The size query passes; only fetching the bytes fails.
             EXPECT_EQ(t.p11->C_GetAttributeValue(s, cert, &a, 1), CKR_OK);
             byte_string v(a.ulValueLen);
             a.pValue = v.data();
             return t.p11->C_GetAttributeValue(s, cert, &a, 1);
         }},
        {"close still closes", 0, "C_CloseSession", CKR_DEVICE_ERROR,
         [](vreader &t) {
             CK_SESSION_HANDLE s = t.open_session();
             // The close reports the injected error, yet the handle is gone: closing again gives
             // CKR_SESSION_HANDLE_INVALID.
             CK_RV rv = t.p11->C_CloseSession(s);
             EXPECT_EQ(t.p11->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
             return rv;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The failure is set while the module runs and hits the very next matching call. Clearing
        // it and restarting keeps any session, login or operation from leaking into the next row.
        set_failure(root, r.reader, r.key, r.rv);
        EXPECT_EQ(r.call(*this), r.rv);
        clear_failures(root, r.reader);
        ASSERT_NO_FATAL_FAILURE(restart());
    }
}

TEST_F(vreader, module_wide_failures_of_binding_and_initialisation)
{
    // C_Finalize first, so C_Initialize itself is the call under test.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    set_failure(root, -1, "C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // The failed call left the module uninitialised.
    CK_ULONG n = 0;
    // A failed C_Initialize must leave the module uninitialised, even when the injected code
    // claims the opposite.
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Names and numbers are both accepted.
    set_mode(root, -1, "C_GetFunctionList", "CKR_GENERAL_ERROR");
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(p11->C_GetFunctionList(&list), CKR_GENERAL_ERROR);
    clear_failures(root, -1);
    // After clearing, C_GetFunctionList succeeds and returns the same function list the fixture
    // loaded.
    EXPECT_EQ(p11->C_GetFunctionList(&list), CKR_OK);
    EXPECT_EQ(list, p11);
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // The second C_Initialize now fails for real; the module is left initialised for TearDown.
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST_F(vreader, slot_list_that_grows_between_calls)
{
    set_mode(root, -1, "grow_slot_list", "2");
    ASSERT_NO_FATAL_FAILURE(restart());
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    // With the mode set to "2", the reader count goes from two to three at the size query and to
    // four at the first filling call, then stays at four.
    EXPECT_EQ(n, 3u);
    std::vector<CK_SLOT_ID> slots(n);
    // A buffer sized by the size query is now too short. The module must say so and report the new
    // count rather than write a partial list.
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, slots.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 4u);
    slots.resize(n);
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, slots.data(), &n), CKR_OK);
    EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{0, 1, 2, 3}));
    // The readers that appeared are empty.
    CK_SLOT_INFO si;
    ASSERT_EQ(p11->C_GetSlotInfo(3, &si), CKR_OK);
    EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
}

TEST_F(vreader, sessions_end_with_their_card)
{
    CK_SESSION_HANDLE s = open_session();
    ASSERT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_OK);
    // The card leaves reader 0 while a logged-in session is open.
    remove_card(root, 0);
    CK_OBJECT_HANDLE h;
    CK_ULONG n;
    // Every call on that session now gives CKR_DEVICE_REMOVED, and no new session can open on the
    // empty reader.
    EXPECT_EQ(p11->C_FindObjectsInit(s, nullptr, 0), CKR_DEVICE_REMOVED);
    EXPECT_EQ(p11->C_FindObjects(s, &h, 1, &n), CKR_DEVICE_REMOVED);
    EXPECT_EQ(p11->C_Logout(s), CKR_DEVICE_REMOVED);
    CK_SESSION_HANDLE none = 0;
    EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &none),
              CKR_TOKEN_NOT_PRESENT);

    // The same card put back is a new card: the old session stays dead and the
    // login did not survive.
    insert_card(root, 0, card_spec());
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_DEVICE_REMOVED);
    CK_SESSION_HANDLE fresh = open_session();
    // The new session starts logged out, so the private key is hidden until it logs in.
    EXPECT_EQ(find_private_key(p11, fresh, byte_string{0x01}), 0u);
    EXPECT_EQ(p11->C_Login(fresh, CKU_USER, text("1234"), 4), CKR_OK);
    // The dead session still closes with CKR_OK.
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(fresh), CKR_OK);
}

TEST_F(vreader, login_ends_with_the_last_session)
{
    CK_SESSION_HANDLE a = open_session(), b = open_session();
    ASSERT_EQ(p11->C_Login(a, CKU_USER, text("1234"), 4), CKR_OK);
    // The login belongs to the token: the other session shares it.
    EXPECT_EQ(p11->C_Login(b, CKU_USER, text("1234"), 4), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(p11->C_CloseSession(a), CKR_OK);
    // Closing a leaves the login in place for b, which still sees the private key.
    EXPECT_NE(find_private_key(p11, b, byte_string{0x01}), 0u);
    EXPECT_EQ(p11->C_CloseSession(b), CKR_OK);
    CK_SESSION_HANDLE c = open_session();
    // With the last session closed the login is gone, so c starts logged out.
    EXPECT_EQ(p11->C_Logout(c), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(p11->C_CloseSession(c), CKR_OK);
}

TEST_F(vreader, wrong_pins_count_down_to_a_lock_that_persists)
{
    CK_SESSION_HANDLE s = open_session(0, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // The card starts with three tries. Each row gives the return value, the warning flags and the
    // tries left after one more wrong PIN.
    const struct {
        CK_RV rv;
        CK_FLAGS flags;
        int left;
    } steps[] = {
        {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, 2},
        {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, 1},
        {CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED, 0},
        {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, 0},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The old PIN of C_SetPIN counts like a login PIN.
        CK_RV rv = i % 2 ? p11->C_Login(s, CKU_USER, text("0000"), 4)
                         : p11->C_SetPIN(s, text("0000"), 4, text("5678"), 4);
        // Even steps use C_SetPIN and odd ones C_Login: 0 and 2 set the PIN, 1 and 3 log in. The
        // third wrong PIN still returns CKR_PIN_INCORRECT and leaves 0 tries; only the fourth gets
        // CKR_PIN_LOCKED.
        EXPECT_EQ(rv, steps[i].rv);
        EXPECT_EQ(token_flags(), steps[i].flags);
        // card_pin_tries_left reads the counter kept in the card files.
        EXPECT_EQ(card_pin_tries_left(root, 0), steps[i].left);
    }
    // Once locked, the right PIN cannot unlock it.
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_PIN_LOCKED);
    ASSERT_NO_FATAL_FAILURE(restart());
    // The lock survives Finalize and Initialize because the counter is kept with the card, not
    // with a session.
    EXPECT_EQ(token_flags(), CKF_USER_PIN_LOCKED);
}

TEST_F(vreader, a_good_pin_resets_the_count_and_set_pin_checks_lengths)
{
    CK_SESSION_HANDLE s = open_session(0, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // Two wrong PINs leave one try.
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("0000"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("0000"), 4), CKR_PIN_INCORRECT);
    // New PINs of 3 and 9 characters are refused with CKR_PIN_LEN_RANGE. The old PIN given with
    // them is right, yet the tries left stay at 1: no try is used and the count is not reset.
    EXPECT_EQ(p11->C_SetPIN(s, text("1234"), 4, text("123"), 3), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(p11->C_SetPIN(s, text("1234"), 4, text("123456789"), 9), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(card_pin_tries_left(root, 0), 1);
    // An 8-character PIN is accepted, and the right old PIN clears the warnings. card_pin shows
    // the new PIN was written to the card.
    EXPECT_EQ(p11->C_SetPIN(s, text("1234"), 4, text("87654321"), 8), CKR_OK);
    EXPECT_EQ(token_flags(), 0u);
    EXPECT_EQ(card_pin(root, 0), "87654321");
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
}

TEST_F(vreader, slot_events_are_kept_until_asked_for)
{
    CK_SLOT_ID slot = 99;
    // Slot 99 shows whether the module writes a slot; with nothing changed, a non-blocking wait
    // returns CKR_NO_EVENT.
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // Two readers change before anyone asks; a third is swapped (out and in).
    insert_card(root, 1, card_spec());
    remove_card(root, 0);
    std::vector<CK_SLOT_ID> seen;
    // Events come one per call in slot order, 0 then 1, although reader 1 changed first. Each is
    // handed out only once.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
        seen.push_back(slot);
    }
    EXPECT_EQ(seen, (std::vector<CK_SLOT_ID>{0, 1}));
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // Reader 1 already has a card, so this is a swap: one event for slot 1, then none.
    insert_card(root, 1, card_spec()); // replaces the card in reader 1
    ASSERT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(vreader, blocking_wait_wakes_on_insertion_and_on_finalize)
{
    CK_SLOT_ID slot = 99;
    // The blocking wait starts before the card arrives, and must return when this thread inserts
    // it 100 ms later.
    std::thread inserter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        insert_card(root, 1, card_spec());
    });
    EXPECT_EQ(p11->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    inserter.join();

    // CKR_OK - 1 marks that the wait has not returned yet.
    std::atomic<CK_RV> waited{CKR_OK - 1};
    std::thread waiter([&] { waited = p11->C_WaitForSlotEvent(0, &slot, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waited.load(), CKR_OK - 1); // still blocked: nothing changed
    // C_Finalize from this thread must wake the blocked wait, which then returns
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    waiter.join();
    EXPECT_EQ(waited.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Re-initialised so TearDown can finalise as usual.
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
}

TEST_F(vreader, a_wait_and_a_slow_signature_run_at_the_same_time)
{
    // The card in reader 0 takes 1500 ms per signature, leaving a wide window for the wait.
    set_mode(root, 0, "slow_sign_ms", "1500");
    CK_SESSION_HANDLE s = open_session();
    ASSERT_NO_FATAL_FAILURE(start_signing(s));
    std::atomic<bool> signed_done{false};
    byte_string data = {'h', 'i'}, sig(256);
    CK_RV sign_rv = CKR_GENERAL_ERROR;
    // C_Sign runs on its own thread while this thread inserts a card in reader 1 and waits for the
    // event.
    std::thread signer([&] {
        CK_ULONG len = sig.size();
        sign_rv = p11->C_Sign(s, data.data(), data.size(), sig.data(), &len);
        signed_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    insert_card(root, 1, card_spec());
    CK_SLOT_ID slot = 99;
    EXPECT_EQ(p11->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    // The event came through while the card was still signing.
    EXPECT_FALSE(signed_done.load());
    CK_TOKEN_INFO ti;
    // Token info on the other reader must also answer while the signature is still pending.
    EXPECT_EQ(p11->C_GetTokenInfo(1, &ti), CKR_OK);
    signer.join();
    EXPECT_EQ(sign_rv, CKR_OK);
    EXPECT_TRUE(verify_signature(m.cert_der, data, sig));
}

TEST_F(vreader, two_threads_sign_on_two_cards_while_a_third_enumerates)
{
    card_spec second;
    second.label = "VAV-pas 00043";
    // The second card uses key index 1. Its certificate is read back from reader 1 and kept apart
    // from reader 0's.
    second.certs[0].key_index = 1;
    insert_card(root, 1, second);
    // certs is indexed by slot id, which here is 0 or 1.
    const byte_string certs[2] = {card_certificate(root, 0), card_certificate(root, 1)};
    std::atomic<bool> stop{false};
    std::atomic<int> good[2] = {0, 0};
    // Each signer runs 15 rounds on its own card: open a session, log in, take the first private
    // key found, sign and verify. Each round closes its session, which ends the login, so the next
    // round logs in again. A failed step only leaves that round uncounted.
    auto signer = [&](CK_SLOT_ID slot) {
        for (int i = 0; i < 15; ++i) {
            CK_SESSION_HANDLE s = 0;
            if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
                continue;
            // The slot and round number make each signed input different.
            byte_string data = {static_cast<uint8_t>(slot), static_cast<uint8_t>(i)};
            byte_string sig(256);
            CK_ULONG len = sig.size();
            CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
            CK_OBJECT_HANDLE key = 0;
            CK_ULONG n = 0;
            if (p11->C_Login(s, CKU_USER, text("1234"), 4) == CKR_OK &&
                p11->C_FindObjectsInit(s, &t, 1) == CKR_OK &&
                p11->C_FindObjects(s, &key, 1, &n) == CKR_OK &&
                p11->C_FindObjectsFinal(s) == CKR_OK && n == 1 &&
                p11->C_SignInit(s, &mech, key) == CKR_OK &&
                p11->C_Sign(s, data.data(), data.size(), sig.data(), &len) == CKR_OK &&
                verify_signature(certs[slot], data, sig))
                ++good[slot];
            p11->C_CloseSession(s);
        }
    };
    // Keeps listing token slots and reading their token info until both signers finish; its
    // results are ignored.
    std::thread enumerator([&] {
        while (!stop) {
            CK_SLOT_ID slots[4];
            CK_ULONG n = 4;
            CK_TOKEN_INFO ti;
            if (p11->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK)
                for (CK_ULONG i = 0; i < n; ++i)
                    p11->C_GetTokenInfo(slots[i], &ti);
        }
    });
    std::thread a(signer, 0), b(signer, 1);
    a.join();
    b.join();
    stop = true;
    enumerator.join();
    // All 15 rounds on each card must succeed despite the enumeration running beside them.
    EXPECT_EQ(good[0].load(), 15);
    EXPECT_EQ(good[1].load(), 15);
}

TEST_F(vreader, card_removed_while_signing)
{
    // Signing takes 300 ms and the card is removed after 50 ms, so it leaves mid-signature and
    // C_Sign must report CKR_DEVICE_REMOVED.
    set_mode(root, 0, "slow_sign_ms", "300");
    CK_SESSION_HANDLE s = open_session();
    ASSERT_NO_FATAL_FAILURE(start_signing(s));
    std::thread remover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        remove_card(root, 0);
    });
    CK_BYTE data[1] = {'x'}, sig[256];
    CK_ULONG len = sizeof sig;
    EXPECT_EQ(p11->C_Sign(s, data, 1, sig, &len), CKR_DEVICE_REMOVED);
    remover.join();
}

TEST_F(vreader, certificates_of_every_key_usage_and_their_keys)
{
    card_spec spec;
    spec.certs.clear();
    // Six certificates with IDs 01 to 06, one per key_usage_variants entry, on a card in reader 1.
    for (int i = 0; i < 6; ++i) {
        cert_spec c;
        c.id_hex = "0" + std::to_string(i + 1);
        c.key_usage = key_usage_variants[i].key_usage;
        c.has_key_usage = key_usage_variants[i].has_key_usage;
        spec.certs.push_back(c);
    }
    spec.certs[1].key_copies = 2; // ambiguous
    spec.certs[2].key_copies = 0; // no key
    insert_card(root, 1, spec);
    CK_SESSION_HANDLE s = open_session(1);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(p11->C_FindObjectsInit(s, &t, 1), CKR_OK);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(key_usage_variants[i].name);
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        ASSERT_EQ(p11->C_FindObjects(s, &h, 1, &n), CKR_OK);
        ASSERT_EQ(n, 1u);
        byte_string der(4096);
        CK_ATTRIBUTE a = {CKA_VALUE, der.data(), static_cast<CK_ULONG>(der.size())};
        ASSERT_EQ(p11->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
        der.resize(a.ulValueLen);
        // In file-name order, with the key usage the variant names.
        unsigned mask = 0xFFFF;
        // The mask is compared only for variants that carry a key usage.
        EXPECT_EQ(certificate_key_usage(der, mask), key_usage_variants[i].has_key_usage);
        if (key_usage_variants[i].has_key_usage) {
            EXPECT_EQ(mask, key_usage_variants[i].key_usage);
        }
    }
    EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);

    ASSERT_EQ(p11->C_Login(s, CKU_USER, text("1234"), 4), CKR_OK);
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    const struct {
        uint8_t id;
        CK_ULONG keys;
    } keys[] = {{1, 1}, {2, 2}, {3, 0}, {6, 1}};
    for (const auto &k : keys) {
        SCOPED_TRACE(int(k.id));
        CK_ATTRIBUTE kt[] = {{CKA_CLASS, &key_class, sizeof key_class},
                             {CKA_ID, const_cast<uint8_t *>(&k.id), 1}};
        CK_OBJECT_HANDLE hs[4];
        CK_ULONG n = 0;
        ASSERT_EQ(p11->C_FindObjectsInit(s, kt, 2), CKR_OK);
        ASSERT_EQ(p11->C_FindObjects(s, hs, 4, &n), CKR_OK);
        EXPECT_EQ(n, k.keys);
        EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
    }
    EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
}

TEST_F(vreader, the_card_tool_inserts_and_breaks_cards)
{
    std::string tool = VAV_VREADER_CARD_TOOL;
    if (tool.empty())
        GTEST_SKIP() << "the card tool is a Linux program";
    // The tool inserts a card in reader 1 with its own label, PIN 4321, certificate 0a with two
    // key usages and model "Tool". The running module picks it up without a restart.
    std::string cmd = tool + " insert " + root + " 1 --label 'VAV-pas 00077' --pin 4321" +
                      " --cert 0a:digitalSignature+keyEncipherment --conf model=Tool";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // fail breaks C_Login on reader 1 with CKR_DEVICE_ERROR, and clear undoes it, so the same
    // session can then log in.
    cmd = tool + " fail " + root + " 1 C_Login CKR_DEVICE_ERROR";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    CK_TOKEN_INFO ti;
    ASSERT_EQ(p11->C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(blank_trimmed(ti.label, sizeof ti.label), "VAV-pas 00077");
    EXPECT_EQ(blank_trimmed(ti.model, sizeof ti.model), "Tool");
    CK_SESSION_HANDLE s = open_session(1);
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("4321"), 4), CKR_DEVICE_ERROR);
    cmd = tool + " clear " + root + " 1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(p11->C_Login(s, CKU_USER, text("4321"), 4), CKR_OK);
    // Certificate 0a from the tool has a matching private key.
    EXPECT_NE(find_private_key(p11, s, byte_string{0x0a}), 0u);
    cmd = tool + " remove " + root + " 1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(p11->C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
    // An unknown key usage makes the tool exit with a nonzero status.
    EXPECT_NE(std::system((tool + " insert " + root + " 1 --cert 01:bogus 2>/dev/null").c_str()),
              0);
}

} // namespace

namespace
{

// A service started by the system has no VREADER_ROOT: the module then finds
// its root through a file or a directory beside itself.
TEST(vreader_root, found_beside_the_module_without_the_environment)
{
    // Each row gives the module its root another way: a vreader.conf naming a temp dir, one naming
    // the root by its Unix path, or a "vreader" directory beside the module copy.
    const struct {
        const char *name;
        bool conf_file; // vreader.conf naming the root, else the "vreader" directory
        bool unix_root; // the root named by its Unix path (Z: under Wine)
    } rows[] = {{"vreader.conf", true, false},
                {"vreader.conf with a Unix path", true, true},
                {"vreader directory", false, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string dir = make_temp_dir("vreader-beside");
        std::filesystem::path original = vreader_module_path();
        // A copy under another name is a module of its own with its own state.
        std::filesystem::path copy =
            std::filesystem::path(dir) / ("vreader-copy" + original.extension().string());
        std::filesystem::copy_file(original, copy);
        // The conf file names unix_root itself, while the test builds the root at that location as
        // os_path gives it.
        std::string unix_root = "/tmp/" + std::filesystem::path(dir).filename().string() + "-root";
        std::string root = !r.conf_file  ? dir + "/vreader"
                           : r.unix_root ? os_path(unix_root)
                                         : make_temp_dir("vreader-conf-root");
        if (r.conf_file) {
            // The conf file holds a comment line, then root=, with the Unix path in the second
            // row.
            std::ofstream(std::filesystem::path(dir) / "vreader.conf")
                << "# test\nroot=" << (r.unix_root ? unix_root : root) << "\n";
        }
        make_reader_root(root, 1);
        card_spec spec;
        // Different labels show which root the module read.
        spec.label = r.conf_file ? "VAV-pas 00101" : "VAV-pas 00102";
        insert_card(root, 0, spec);
        // VREADER_ROOT is set empty, so the module must find its root beside itself.
        set_env("VREADER_ROOT", "");

        // The copy is loaded and initialised on its own, with null args; the fixture's module is
        // not involved.
        CK_FUNCTION_LIST_PTR p11 = load_module(copy.string().c_str());
        ASSERT_NE(p11, nullptr);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        CK_TOKEN_INFO ti;
        EXPECT_EQ(p11->C_GetTokenInfo(0, &ti), CKR_OK);
        EXPECT_EQ(blank_trimmed(ti.label, sizeof ti.label), spec.label);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        // A conf-named root lies outside dir and is removed on its own; the "vreader" directory
        // goes with dir.
        if (r.conf_file)
            remove_dir(root);
        remove_dir(dir);
    }
}

} // namespace

// Loading and initialising the Cryptoki library named by the configuration.
#include "tests/support/configured_library.h"
#include "events/message_ids.h"
#include "tests/support/cards.h"
#include "tests/support/events_capture.h"
#include "tests/token/softhsm_cards.h"
#include "token/cryptoki_binding.h"
#include "token/cryptoki_errors.h"
#include "token/enumeration.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

// Binds and initialises as the service does, reporting as the Coordinator and
// the token monitor do: 0xCF020110 for a library that cannot be bound, and a
// refused C_Initialize by its value.
static bool bind_and_start(cryptoki_module *cards, CK_RV *start_rv)
{
    *start_rv = CKR_OK;
    std::string name = configured_cryptoki_library();
    if (load_cryptoki(name.c_str(), cards) != CKR_OK) {
        report_cryptoki_load_failure(name.c_str());
        return false;
    }
    *start_rv = start_cryptoki(cards);
    return *start_rv == CKR_OK;
}

// The loader's text, then the file and, for a bare name, where it was looked for.
TEST(CryptokiBinding, LoadFailuresCarryTheLoadersTextTheFileAndTheFoldersSearched)
{
    struct Case {
        const char *what;
        const char *config; // null: no configuration file at all
        const char *text;
    };
    const Case cases[] = {
        {"library absent", "CryptokiLibrary=/nonexistent/libnothing.so\n",
         "No such file or directory (/nonexistent/libnothing.so)"},
        {"default name without the setting", "BaseURL=https://localhost\n",
         "(libvavpkcs11.so; searched: /etc/ld.so.cache, /lib, /usr/lib)"},
        {"default name without a configuration", nullptr,
         "(libvavpkcs11.so; searched: /etc/ld.so.cache, /lib, /usr/lib)"},
        {"library without C_GetFunctionList", "CryptokiLibrary=libc.so.6\n", "C_GetFunctionList"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsetenv("LD_LIBRARY_PATH");
        if (c.config != nullptr)
            write_service_config(c.config);
        else
            setenv("VESKANVAV_CONFIG", "/nonexistent/veskanvav.conf", 1);
        events_begin();
        cryptoki_module cards;
        CK_RV start_rv = CKR_OK;
        bool ok = bind_and_start(&cards, &start_rv);
        std::string events = events_end();
        EXPECT_FALSE(ok);
        EXPECT_EQ(cards.functions, nullptr);
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_LOAD_FAILED, {c.text}), 1) << events;
    }
}

// The library is initialised once; a second C_Initialize is refused by the
// library, and the handle names its answer.
TEST(CryptokiBinding, InitialisesOnceAndTellsARefusedInitialisation)
{
    softhsm_setup({"VAV-pas 0001"});
    write_service_config(std::string("CryptokiLibrary=") + SOFTHSM_LIBRARY + "\n");
    events_begin();
    cryptoki_module cards;
    CK_RV start_rv = CKR_OK;
    bool first = bind_and_start(&cards, &start_rv);
    CK_RV second = start_cryptoki(&cards);
    std::string events = events_end();

    EXPECT_TRUE(first) << events;
    ASSERT_NE(cards.functions, nullptr);
    EXPECT_EQ(cards.functions->version.major, 2);
    EXPECT_EQ(second, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_LOAD_FAILED), 0) << events;
    stop_cryptoki(&cards);
}

// The virtual reader refuses on request: its C_GetFunctionList (a load
// failure, with a cause of our own in place of the loader's) and its
// C_Initialize (its value handed back as it came).
TEST(CryptokiBinding, RefusalsOfTheLibraryAreReportedWithTheirValue)
{
    std::string root = make_temp_dir("token-binding");
    make_reader_root(root, 1);
    setenv("VREADER_ROOT", root.c_str(), 1);
    write_service_config(std::string("CryptokiLibrary=") + vreader_module_path() + "\n");

    struct Case {
        const char *function;
        CK_RV rv;
        const char *load_text; // the load failure's text, or null for a refused start
    };
    const Case cases[] = {
        {"C_GetFunctionList", CKR_GENERAL_ERROR, "C_GetFunctionList() returned CKR_GENERAL_ERROR"},
        {"C_Initialize", CKR_CANT_LOCK, nullptr},
        {"C_Initialize", 0x80000123, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        clear_failures(root, -1);
        set_failure(root, -1, c.function, c.rv);
        events_begin();
        cryptoki_module cards;
        CK_RV start_rv = CKR_OK;
        bool ok = bind_and_start(&cards, &start_rv);
        std::string events = events_end();
        EXPECT_FALSE(ok);
        if (c.load_text != nullptr) {
            EXPECT_EQ(cards.functions, nullptr);
            EXPECT_EQ(count_events(events, MSG_CRYPTOKI_LOAD_FAILED, {c.load_text}), 1) << events;
        } else {
            EXPECT_EQ(start_rv, c.rv);
            EXPECT_EQ(count_events(events, MSG_CRYPTOKI_LOAD_FAILED), 0) << events;
            stop_cryptoki(&cards);
        }
    }
    clear_failures(root, -1);
    cryptoki_module cards;
    CK_RV start_rv = CKR_OK;
    EXPECT_TRUE(bind_and_start(&cards, &start_rv));
    remove_dir(root);
}

// The labels of the tokens a library lists, with what it made of each.
static std::vector<std::string> labels_of(const cryptoki_module *cards)
{
    TokenRecord *records = nullptr;
    uint32_t count = 0;
    cryptoki_failure failed;
    std::vector<std::string> labels;
    EXPECT_EQ(list_tokens(cards, CK_TRUE, &records, &count, &failed), CKR_OK);
    for (uint32_t i = 0; i < count; i++) {
        std::string label(reinterpret_cast<const char *>(records[i].token.label), 32);
        label.resize(label.find_last_not_of(' ') + 1);
        labels.push_back(label + (records[i].outcome == SLOT_LISTED ? " listed" : " left out"));
    }
    free_token_records(records, count);
    return labels;
}

// Two card libraries bound in one process at once: each handle reaches its
// own library's cards, and finalising one leaves the other working.
TEST(CryptokiBinding, TwoLibrariesAtOnceEachAnswerForTheirOwnCards)
{
    softhsm_setup({"VAV-pas 0001"});
    std::string root = make_temp_dir("token-two");
    make_reader_root(root, 2);
    setenv("VREADER_ROOT", root.c_str(), 1);
    card_spec spec;
    spec.label = "VAV-pas 00042";
    insert_card(root, 1, spec);

    cryptoki_module softhsm;
    cryptoki_module reader;
    ASSERT_TRUE(start_test_library(SOFTHSM_LIBRARY, &softhsm));
    ASSERT_TRUE(start_test_library(vreader_module_path(), &reader));
    ASSERT_NE(softhsm.functions, reader.functions);

    std::vector<std::string> from_softhsm = labels_of(&softhsm);
    // The SoftHSM token has no certificate yet; its free slot shows no label.
    EXPECT_NE(std::find(from_softhsm.begin(), from_softhsm.end(), "VAV-pas 0001 left out"),
              from_softhsm.end());
    EXPECT_EQ(labels_of(&reader), std::vector<std::string>{"VAV-pas 00042 listed"});

    stop_cryptoki(&softhsm);
    EXPECT_EQ(labels_of(&reader), std::vector<std::string>{"VAV-pas 00042 listed"});
    stop_cryptoki(&reader);
    remove_dir(root);
}

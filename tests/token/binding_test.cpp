// Loading and initialising the Cryptoki library named by the configuration.
#include "tests/support/configured_library.h"
#include "events/message_ids.h"
#include "tests/support/cards.h"
#include "tests/support/events_capture.h"
#include "tests/token/softhsm_cards.h"
#include "token/cryptoki_binding.h"

#include <cstdlib>
#include <gtest/gtest.h>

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
        bool ok = initialize_cryptoki(configured_cryptoki_library().c_str());
        std::string events = events_end();
        EXPECT_FALSE(ok);
        EXPECT_EQ(function_list, nullptr);
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_LOAD_FAILED, {c.text}), 1) << events;
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_INIT_FAILED), 0) << events;
    }
}

// The library is initialised once; a second C_Initialize is refused by the
// library and that is fatal like any other refusal.
TEST(CryptokiBinding, InitialisesOnceAndReportsARefusedInitialisation)
{
    softhsm_setup({"VAV-pas 0001"});
    write_service_config(std::string("CryptokiLibrary=") + SOFTHSM_LIBRARY + "\n");
    events_begin();
    bool first = initialize_cryptoki(configured_cryptoki_library().c_str());
    CK_FUNCTION_LIST_PTR bound = function_list;
    bool second = initialize_cryptoki(configured_cryptoki_library().c_str());
    std::string events = events_end();

    EXPECT_TRUE(first) << events;
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->version.major, 2);
    EXPECT_FALSE(second);
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_LOAD_FAILED), 0) << events;
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_INIT_FAILED, {"CKR_CRYPTOKI_ALREADY_INITIALIZED"}),
              1)
        << events;
}

// The virtual reader refuses on request: its C_GetFunctionList (a load
// failure, with a cause of our own in place of the loader's) and its
// C_Initialize (named in the report, also when the value has no name).
TEST(CryptokiBinding, RefusalsOfTheLibraryAreReportedWithTheirValue)
{
    std::string root = make_temp_dir("token-binding");
    make_reader_root(root, 1);
    setenv("VREADER_ROOT", root.c_str(), 1);
    write_service_config(std::string("CryptokiLibrary=") + vreader_module_path() + "\n");

    struct Case {
        const char *function;
        CK_RV rv;
        uint32_t id;
        const char *text;
    };
    const Case cases[] = {
        {"C_GetFunctionList", CKR_GENERAL_ERROR, MSG_CRYPTOKI_LOAD_FAILED,
         "C_GetFunctionList() returned CKR_GENERAL_ERROR"},
        {"C_Initialize", CKR_CANT_LOCK, MSG_CRYPTOKI_INIT_FAILED, "CKR_CANT_LOCK"},
        {"C_Initialize", 0x80000123, MSG_CRYPTOKI_INIT_FAILED,
         "Unknown Cryptoki error: 0x80000123"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        clear_failures(root, -1);
        set_failure(root, -1, c.function, c.rv);
        events_begin();
        bool ok = initialize_cryptoki(configured_cryptoki_library().c_str());
        std::string events = events_end();
        EXPECT_FALSE(ok);
        EXPECT_EQ(function_list, nullptr);
        EXPECT_EQ(count_events(events, c.id, {c.text}), 1) << events;
    }
    clear_failures(root, -1);
    EXPECT_TRUE(initialize_cryptoki(configured_cryptoki_library().c_str()));
    remove_dir(root);
}

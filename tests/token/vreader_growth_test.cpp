// More readers than the list's first room, and a reader plugged in between
// the calls: the list is fetched again with the size the library gives, until
// it fits. The virtual reader grows only in the first slot-list calls after
// C_Initialize: the test binds and starts the reader itself.
#include "tests/support/configured_library.h"
#include "events/message_ids.h"
#include "link/link_internal.h"
#include "tests/support/cards.h"
#include "tests/support/events_capture.h"
#include "tests/token/softhsm_cards.h"
#include "token/cryptoki_binding.h"
#include "token/enumeration.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

TEST(VirtualReaderGrowth, SlotListThatGrowsBetweenTheCallsIsFetchedAgain)
{
    cryptoki_module cards;
    std::string root = make_temp_dir("token-growth");
    make_reader_root(root, 9);
    card_spec spec;
    spec.label = "VAV-pas 00000";
    insert_card(root, 0, spec);
    // Cards in every reader: more than the list's first room of eight.
    for (int reader = 1; reader < 9; ++reader) {
        spec.label = "OTHER " + std::to_string(reader);
        insert_card(root, reader, spec);
    }
    // Reader 10 is beyond the nine the library starts with; it appears as the
    // slot list grows by one reader at each of the next two calls.
    spec.label = "VAV-pas 00010";
    insert_card(root, 10, spec);
    set_mode(root, -1, "grow_slot_list", "2");
    setenv("VREADER_ROOT", root.c_str(), 1);
    write_service_config(std::string("CryptokiLibrary=") + vreader_module_path() + "\n");
    ASSERT_TRUE(start_test_library(configured_cryptoki_library(), &cards));
    std::ofstream(root + "/trace").close();
    std::ofstream(root + "/trace_calls").close();

    events_begin();
    TokenRecord *records = nullptr;
    uint32_t count = 0;
    bool ok = get_token_list(&cards, CK_TRUE, &records, &count);
    std::string events = events_end();
    ASSERT_TRUE(ok) << events;
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(records[0].slot_id, 0u);
    EXPECT_EQ(records[1].slot_id, 10u);
    free_token_records(records, count);
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR), 0) << events;
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_WARNING), 0) << events;
    // Too small for nine cards, then for ten, then it fits.
    std::ifstream trace(root + "/trace");
    int slot_lists = 0;
    for (std::string line; std::getline(trace, line);)
        slot_lists += line.find(" call C_GetSlotList") != std::string::npos;
    EXPECT_EQ(slot_lists, 3);
    remove_dir(root);
}

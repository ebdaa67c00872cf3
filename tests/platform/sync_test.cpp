#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace
{

// Closes every handle a test made, whatever assertion ends it.
struct handles {
    os_handle *list[8] = {};
    int count = 0;
    os_handle *add(os_handle *h)
    {
        EXPECT_NE(h, nullptr);
        list[count++] = h;
        return h;
    }
    ~handles()
    {
        for (int i = 0; i < count; i++)
            handle_close(list[i]);
    }
};

TEST(sync, manual_reset_event_stays_set_until_reset)
{
    handles h;
    os_handle *event = h.add(event_create(true, false));
    EXPECT_EQ(wait_one(event, 0), WAIT_RESULT_TIMEOUT);
    ASSERT_TRUE(event_set(event));
    EXPECT_EQ(wait_one(event, 0), 0u);
    EXPECT_EQ(wait_one(event, 0), 0u);
    ASSERT_TRUE(event_reset(event));
    EXPECT_EQ(wait_one(event, 0), WAIT_RESULT_TIMEOUT);
}

TEST(sync, auto_reset_event_is_consumed_by_one_wait)
{
    handles h;
    os_handle *event = h.add(event_create(false, true));
    EXPECT_EQ(wait_one(event, 0), 0u);
    EXPECT_EQ(wait_one(event, 0), WAIT_RESULT_TIMEOUT);
    ASSERT_TRUE(event_set(event));
    ASSERT_TRUE(event_set(event)); // setting twice still wakes only one wait
    EXPECT_EQ(wait_one(event, 0), 0u);
    EXPECT_EQ(wait_one(event, 0), WAIT_RESULT_TIMEOUT);
}

// The lowest signalled index wins, and only that handle is consumed.
TEST(sync, wait_any_returns_lowest_signalled_and_consumes_only_it)
{
    handles h;
    os_handle *idle = h.add(event_create(true, false));
    os_handle *auto_a = h.add(event_create(false, true));
    os_handle *auto_b = h.add(event_create(false, true));
    os_handle *manual = h.add(event_create(true, true));
    os_handle *set[] = {idle, auto_a, auto_b, manual};
    EXPECT_EQ(wait_any(set, 4, 0), 1u);
    EXPECT_EQ(wait_any(set, 4, 0), 2u);
    EXPECT_EQ(wait_any(set, 4, 0), 3u);
    EXPECT_EQ(wait_any(set, 4, 0), 3u);
    ASSERT_TRUE(event_set(idle));
    EXPECT_EQ(wait_any(set, 4, 0), 0u);
    os_handle *only_autos[] = {auto_a, auto_b};
    EXPECT_EQ(wait_any(only_autos, 2, 0), WAIT_RESULT_TIMEOUT);
}

TEST(sync, wait_times_out_no_earlier_than_asked)
{
    handles h;
    os_handle *set[] = {h.add(event_create(true, false)), h.add(event_create(false, false))};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_any(set, 2, 200), WAIT_RESULT_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    // A little slack for coarse system clocks.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 180);
}

TEST(sync, wait_any_of_nothing_fails)
{
    EXPECT_EQ(wait_any(nullptr, 0, 0), WAIT_RESULT_FAILED);
}

struct gate_args {
    os_handle *gate;
    os_handle *done;
    std::atomic<bool> ran;
};

static uint32_t wait_for_gate(void *p)
{
    auto *args = static_cast<gate_args *>(p);
    wait_one(args->gate, WAIT_NO_LIMIT);
    args->ran = true;
    if (args->done != nullptr)
        event_set(args->done);
    return 0;
}

// A thread's handle is signalled when its procedure returns, and stays so.
TEST(sync, thread_handle_is_signalled_once_the_thread_ends)
{
    handles h;
    gate_args args{h.add(event_create(true, false)), nullptr, {false}};
    os_handle *thread = h.add(thread_start(wait_for_gate, &args));
    EXPECT_EQ(wait_one(thread, 100), WAIT_RESULT_TIMEOUT);
    EXPECT_FALSE(args.ran);
    ASSERT_TRUE(event_set(args.gate));
    ASSERT_EQ(wait_one(thread, 10000), 0u);
    EXPECT_TRUE(args.ran);
    EXPECT_EQ(wait_one(thread, 0), 0u);
    // As one of several, in the order given.
    os_handle *later = h.add(event_create(true, true));
    os_handle *set[] = {later, thread};
    EXPECT_EQ(wait_any(set, 2, 0), 0u);
}

// The owner may close the handle while the thread still runs.
TEST(sync, thread_outlives_its_closed_handle)
{
    handles h;
    gate_args args{h.add(event_create(true, false)), h.add(event_create(true, false)), {false}};
    os_handle *thread = thread_start(wait_for_gate, &args);
    ASSERT_NE(thread, nullptr);
    handle_close(thread);
    ASSERT_TRUE(event_set(args.gate));
    ASSERT_EQ(wait_one(args.done, 10000), 0u);
    EXPECT_TRUE(args.ran);
}

struct setter_args {
    os_handle *event;
};

static uint32_t set_later(void *p)
{
    sleep_ms(50);
    event_set(static_cast<setter_args *>(p)->event);
    return 0;
}

// A blocked wait wakes when another thread sets the event, including one with no time limit.
TEST(sync, wait_wakes_when_another_thread_sets)
{
    for (uint32_t timeout : {WAIT_NO_LIMIT, 10000u}) {
        handles h;
        os_handle *idle = h.add(event_create(true, false));
        setter_args args{h.add(event_create(false, false))};
        os_handle *thread = h.add(thread_start(set_later, &args));
        os_handle *set[] = {idle, args.event};
        EXPECT_EQ(wait_any(set, 2, timeout), 1u);
        EXPECT_EQ(wait_one(args.event, 0), WAIT_RESULT_TIMEOUT);
        ASSERT_EQ(wait_one(thread, 10000), 0u);
    }
}

} // namespace

// Logger line format and colours, hash-rate texts, the thread queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include "log.h"
#include "options.h"
#include "thread_info.h"

namespace {
// Runs one log_message call with the message passed as a %s argument and returns all it wrote to
// stdout, so each test can compare the whole printed line.
std::string capture_log(int level, const char *msg)
{
    testing::internal::CaptureStdout();
    log_message(level, "%s", msg);
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(log_message, line_format_and_colours)
{
    // Colour state is a global shared by every test, so each test sets it before logging.
    opt_no_color = false;
    // Matches the 24-character prefix "YYYY-MM-DD HH:MM:SS.mmm " that starts every line; the
    // comparisons below skip it with substr.
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    // Expected escape prefix for each level; levels 6 and 2 get none, yet every line printed with
    // colour on still ends with the reset code.
    struct { int level; const char *colour; } cases[] = {
        {3, "\x1b[31m"}, {4, "\x1b[33m"}, {5, "\x1b[01;37m"}, {6, ""}, {7, "\x1b[90m"}, {16, "\x1b[36m"}, {2, ""},
    };
    for (auto &c : cases) {
        std::string line = capture_log(c.level, "hello");
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        // From offset 24 the line is the level colour, one blank, the message, a reset and a
        // newline, e.g. "\x1b[31m hello\x1b[0m\n" for level 3.
        EXPECT_EQ(line.substr(24), std::string(c.colour) + " hello\x1b[0m\n") << "level " << c.level;
    }
}

TEST(log_message, no_color_has_two_blanks_and_no_escapes)
{
    opt_no_color = true;
    std::string line = capture_log(3, "bad");
    opt_no_color = false;
    // Offset 23 is the blank after the timestamp, so the two blanks are that separator and the one
    // before the message, with no colour code between or after them.
    EXPECT_EQ(line.substr(23), "  bad\n");
}

// Colour marks in the format and in %s arguments become the escape codes of
// their colours when colour is on and vanish when it is off.
TEST(log_message, colour_marks_belong_to_the_logger)
{
    struct { bool colour_off; const char *line; } cases[] = {
        {false, "\x1b[01;33m7 \x1b[01;32mthreads \x1b[38;5;214mDEVFEE \x1b[0m ok\x1b[0m\n"},
        {true, "7 threads DEVFEE  ok\n"},
    };
    for (auto &c : cases) {
        opt_no_color = c.colour_off;
        testing::internal::CaptureStdout();
        log_message(6, COL_YELLOW_B "%d " COL_GREEN_B "threads %s %s", 7, COL_ORANGE "DEVFEE", COL_RESET " ok");
        std::string line = testing::internal::GetCapturedStdout();
        // Level 6 has no colour prefix, so offset 25 is the first message character whether colour
        // is on or off; only the marks themselves appear or vanish.
        EXPECT_EQ(line.substr(25), c.line) << "colour off: " << c.colour_off;
        // log_colour_text applies the same mark handling to a plain string outside a log line.
        EXPECT_EQ(log_colour_text(COL_RED "x" COL_RESET), c.colour_off ? "x" : "\x1b[31mx\x1b[0m");
    }
    opt_no_color = false;
}

TEST(log_message, outside_text_is_never_a_format)
{
    opt_no_color = true;
    testing::internal::CaptureStdout();
    // The argument holds conversion specifiers that must come out as text: only the format's %%
    // turns into %, and the expanded line is not formatted a second time.
    log_message(6, "100%% %s", "%s%n%x");
    std::string line = testing::internal::GetCapturedStdout();
    opt_no_color = false;
    EXPECT_EQ(line.substr(23), "  100% %s%n%x\n");
}

TEST(log_message, long_lines_stay_whole)
{
    opt_no_color = true;
    std::string big(5000, 'x');
    std::string line = capture_log(6, big.c_str());
    opt_no_color = false;
    // A 5000-character message comes back unbroken and unshortened.
    EXPECT_EQ(line.substr(25), big + "\n");
}

TEST(format_hashrate, units_and_thresholds)
{
    // Each unit is kept until the value reaches 10000 of it: 9999.99 stays H/s, 10000 becomes
    // 10.00 kH/s, and 9.99e9 is still 9990.00 MH/s because it is under 10000 MH/s.
    struct { double rate; const char *text; } cases[] = {
        {0, "0.00 H/s"}, {9999.99, "9999.99 H/s"}, {10000, "10.00 kH/s"}, {12345678, "12.35 MH/s"},
        {9.99e9, "9990.00 MH/s"}, {1e10, "10.00 GH/s"}, {2.5e13, "25.00 TH/s"},
    };
    for (auto &c : cases) {
        char buf[32];
        format_hashrate(c.rate, buf);
        EXPECT_STREQ(buf, c.text) << c.rate;
    }
}

TEST(log_sanitize, control_characters_are_replaced)
{
    char out[16];
    log_sanitize(out, sizeof out, "a\x1b[31mb\n\x7f");
    EXPECT_STREQ(out, "a?[31mb??");
    // With an output size of 4 only three characters fit before the terminator.
    log_sanitize(out, 4, "abcdef");
    EXPECT_STREQ(out, "abc");
}

TEST(thread_queue, fifo_freeze_and_blocking_pop)
{
    // The queue is held by unique_thread_queue for the whole test, while the calls use the raw
    // pointer.
    unique_thread_queue owned(thread_queue_new());
    thread_queue *q = owned.get();
    int a = 1, b = 2, c = 3;
    ASSERT_TRUE(thread_queue_push(q, &a));
    ASSERT_TRUE(thread_queue_push(q, &b));
    // The first pushed entry comes out first, leaving &b queued.
    EXPECT_EQ(thread_queue_pop(q), &a);

    // A pop blocks until a push arrives.
    std::atomic<void *> got{nullptr};
    // The consumer's first pop takes the &b still queued, so only its second pop has to wait for a
    // push.
    std::thread consumer([&] { thread_queue_pop(q); got = thread_queue_pop(q); });
    // The pause lets the consumer reach the waiting pop; got still being nullptr shows that pop
    // has not returned without a push.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), nullptr);
    ASSERT_TRUE(thread_queue_push(q, &c));
    consumer.join();
    // The pushed &c is what the waiting pop hands back.
    EXPECT_EQ(got.load(), &c);

    // Entries pushed before a freeze still come out, then nullptr; pushes fail.
    ASSERT_TRUE(thread_queue_push(q, &a));
    thread_queue_freeze(q);
    // After the freeze a push is refused, but the &a pushed before it still comes out, and then a
    // pop on the empty frozen queue returns nullptr instead of waiting.
    EXPECT_FALSE(thread_queue_push(q, &b));
    EXPECT_EQ(thread_queue_pop(q), &a);
    EXPECT_EQ(thread_queue_pop(q), nullptr);
}

TEST(thread_queue, freeze_wakes_a_waiting_owner)
{
    unique_thread_queue owned(thread_queue_new());
    thread_queue *q = owned.get();
    std::atomic<bool> returned{false};
    // result starts as a non-null pointer, so nullptr afterwards can only come from the pop's
    // return value.
    void *result = &returned;
    std::thread owner([&] { result = thread_queue_pop(q); returned = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    // The owner is blocked in pop on an empty queue; the freeze alone must wake it.
    thread_queue_freeze(q);
    owner.join();
    EXPECT_EQ(result, nullptr);
}

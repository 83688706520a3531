// The /proc/cpuinfo reader on fixture files: keys and values, lines of any
// length, early stop, and a file that is not there.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cpuinfo.h"
#include "platform.h"
#include "run_process.h"

namespace {
struct entry { std::string key, value; bool has_value; };

// The visitor returns false once stop_after entries are collected, which is how the early stop is
// tested; the default of 1000 is never reached by the fixtures.
std::vector<entry> read_all(size_t stop_after = 1000)
{
    std::vector<entry> out;
    bool opened = cpuinfo_each([&](const cpuinfo_line &l) {
        out.push_back({std::string(l.key), std::string(l.value), l.has_value});
        return out.size() < stop_after;
    });
    EXPECT_TRUE(opened);
    return out;
}

class cpuinfo_reader : public testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        // /proc is created under a fresh root and platform_set_root makes the reader open
        // root/proc/cpuinfo instead of the machine's.
        root = make_temp_dir("cpuinfo");
        mkdir((root + "/proc").c_str(), 0700);
        platform_set_root(root.c_str());
    }
    void TearDown() override { platform_set_root(nullptr); }
};
}  // namespace

TEST_F(cpuinfo_reader, splits_each_line_into_key_and_value)
{
    // A 600-character flags value shows a line longer than a fixed buffer arrives whole.
    std::string flags(600, 'x');   // longer than any fixed line buffer
    write_file(root + "/proc/cpuinfo", "processor\t: 0\nmodel name\t: Fixture CPU @ 3.00GHz \ncore id\t\t: 7\n"
                                       "flags\t\t: " + flags + "\nweird:no blank\nno colon here\n\ncpu MHz\t\t:\n"
                                       "last line without end: 1");
    std::vector<entry> got = read_all();
    // Nine entries for nine lines: the blank line gives an empty key, a line without a colon has
    // has_value false, and the last line counts though it has no newline.
    ASSERT_EQ(got.size(), 9u);
    const entry want[] = {
        {"processor", "0", true}, {"model name", "Fixture CPU @ 3.00GHz ", true}, {"core id", "7", true},
        {"flags", flags, true}, {"weird", "no blank", true}, {"no colon here", "", false}, {"", "", false},
        {"cpu MHz", "", true}, {"last line without end", "1", true},
    };
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].key, want[i].key) << i;
        EXPECT_EQ(got[i].value, want[i].value) << i;
        EXPECT_EQ(got[i].has_value, want[i].has_value) << i;
    }
}

TEST_F(cpuinfo_reader, stops_when_the_visitor_says_so)
{
    write_file(root + "/proc/cpuinfo", "a: 1\nb: 2\nc: 3\n");
    std::vector<entry> got = read_all(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].key, "b");
}

TEST_F(cpuinfo_reader, a_missing_file_is_reported_with_errno)
{
    int calls = 0;
    errno = 0;
    // Only root/proc exists, so opening cpuinfo fails with ENOENT and the visitor is never called.
    EXPECT_FALSE(cpuinfo_each([&](const cpuinfo_line &) { return ++calls, true; }));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(calls, 0);
}

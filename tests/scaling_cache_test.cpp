// The scaling cache beside the executable: round trip, which texts parse, and
// the files that are refused (a symlink, another user's file, a corrupt one).
#include "fakes/scaling_fixture.h"
#include "scaling.h"

#include <cstdio>

namespace {
// Substring test used to look for warning text in the captured standard output.
bool has(const std::string &log, const std::string &text)
{
    return log.find(text) != std::string::npos;
}

class scaling_cache_test : public scaling_fixture {
protected:
    // Runs load_scale_cache with stdout captured into the fixture's log member, so each call
    // replaces the text the previous call left there.
    bool load(int *threads, double *ma)
    {
        testing::internal::CaptureStdout();
        bool ok = load_scale_cache(threads, ma);
        log = testing::internal::GetCapturedStdout();
        return ok;
    }
};
}  // namespace

TEST_F(scaling_cache_test, round_trip_through_a_file_beside_the_executable)
{
    // The expected text shows threads as an integer and ma with six decimals, so 12345.6789 is
    // written as 12345.678900.
    ASSERT_TRUE(save_scale_cache(10, 12345.6789));
    EXPECT_EQ(read_file(cache_file), "threads=10\nma=12345.678900\n");
    struct stat sb;
    ASSERT_EQ(stat(cache_file.c_str(), &sb), 0);
    // Only the permission bits of the mode are compared.
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    // Both outputs start at -1, so a load that never writes them would show up in the checks
    // below.
    int threads = -1;
    double ma = -1;
    ASSERT_TRUE(load(&threads, &ma));
    EXPECT_EQ(threads, 10);
    EXPECT_DOUBLE_EQ(ma, 12345.6789);
    // A second save overwrites the file, and none of the earlier values remain in it.
    EXPECT_TRUE(save_scale_cache(9, 1.5));   // replaces the previous file
    EXPECT_EQ(read_file(cache_file), "threads=9\nma=1.500000\n");
    // log holds only the output of the last load, and a successful load prints nothing.
    EXPECT_EQ(log, "");
}

TEST_F(scaling_cache_test, texts_that_parse_and_texts_that_do_not)
{
    // The expected values show that a key missing from the text comes back as 0 (ma=99.5 alone
    // gives threads 0), and that both outputs are 0 whenever parsing fails.
    struct text_case {
        const char *text;
        bool ok;
        int threads;
        double ma;
    } cases[] = {
        {"threads=7\n", true, 7, 0},
        {"ma=99.5", true, 0, 99.5},
        {"# tuned\r\nthreads=3\r\nma=2\r\n", true, 3, 2},
        {"threads=3\nthreads=5\n", true, 5, 0},        // a later line wins
        {"other=1\nthreads=6\n", true, 6, 0},
        {"", false, 0, 0},
        {"hello\n", false, 0, 0},
        {"threads=abc\n", false, 0, 0},
        {"threads=10junk\n", false, 0, 0},
        {"threads=99999999999\n", false, 0, 0},
        {"threads=4\nma=nan\n", false, 0, 0},
        {"threads=4\nma=\n", false, 0, 0},
    };
    // Every case rewrites the same file, and the outputs are reset to -1 first.
    for (const text_case &c : cases) {
        write_file(cache_file, c.text);
        int threads = -1;
        double ma = -1;
        EXPECT_EQ(load(&threads, &ma), c.ok) << c.text;
        EXPECT_EQ(threads, c.threads) << c.text;
        EXPECT_DOUBLE_EQ(ma, c.ma) << c.text;
        // The ignoring warning must appear exactly when the load fails, never on success.
        EXPECT_EQ(has(log, "Dynamic Scaling: ignoring cache"), !c.ok) << c.text << log;
        if (!c.ok) {
            EXPECT_TRUE(has(log, "(does not parse)")) << log;
        }
    }
    // The first line is valid, but a 5000-character comment line makes the file too large, so it
    // is refused as a whole.
    write_file(cache_file, "threads=4\n" + std::string(5000, '#') + "\n");
    int threads;
    double ma;
    EXPECT_FALSE(load(&threads, &ma)) << "an oversized file is not ours";
}

TEST_F(scaling_cache_test, symlink_is_neither_read_nor_written_through)
{
    // The victim file lies beside the cache path under the fixture root, not at the cache path.
    std::string victim = root + "/victim";
    write_file(victim, "threads=11\nma=1\n");
    // The cache path becomes a symbolic link whose target holds valid text.
    ASSERT_EQ(symlink(victim.c_str(), cache_file.c_str()), 0);
    int threads;
    double ma;
    // The load refuses the link even though its target would parse.
    EXPECT_FALSE(load(&threads, &ma));
    EXPECT_TRUE(has(log, "ignoring cache")) << log;
    EXPECT_TRUE(has(log, "symbolic link")) << log;

    // The save still succeeds, but it must not write through the link: the victim keeps its old
    // text.
    ASSERT_TRUE(save_scale_cache(9, 2));
    EXPECT_EQ(read_file(victim), "threads=11\nma=1\n");
    struct stat sb;
    // lstat looks at the cache path itself rather than at whatever a link there points to.
    ASSERT_EQ(lstat(cache_file.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << "the link was replaced by the new file";
}

TEST_F(scaling_cache_test, file_of_another_user_or_not_a_file_is_ignored)
{
    write_file(cache_file, "threads=10\nma=1\n");
    // Giving the file another uid needs root, so without root the whole test is skipped, FIFO part
    // included.
    if (geteuid() != 0 || chown(cache_file.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    int threads;
    double ma;
    EXPECT_FALSE(load(&threads, &ma));
    EXPECT_TRUE(has(log, "not owned by the running user")) << log;

    // The regular file is removed so that a FIFO can take the same path.
    unlink(cache_file.c_str());
    ASSERT_EQ(mkfifo(cache_file.c_str(), 0600), 0);
    // Opening a FIFO for reading would wait for a writer, so the load has to reject it before
    // reading.
    EXPECT_FALSE(load(&threads, &ma)) << "a FIFO must neither block nor be read";
    EXPECT_TRUE(has(log, "not a regular file")) << log;
}

TEST_F(scaling_cache_test, unreadable_link_or_folder_costs_only_a_warning)
{
    // No cache file: absent, silently.
    int threads;
    double ma;
    // The fixture starts with no cache file, and a missing file fails without any output.
    EXPECT_FALSE(load(&threads, &ma));
    EXPECT_EQ(log, "");

    // The executable's folder is gone: the save warns and leaves nothing behind.
    scaling_reset();
    unlink((root + "/proc/self/exe").c_str());
    // The cache file's folder comes from the executable link's target: root/gone/tarvic leads to
    // root/gone/xel_scale.cfg, in a folder that does not exist.
    ASSERT_EQ(symlink((root + "/gone/tarvic").c_str(), (root + "/proc/self/exe").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(save_scale_cache(9, 1));
    log = testing::internal::GetCapturedStdout();
    // The warning names the full path the save tried to write.
    EXPECT_TRUE(has(log, "Dynamic Scaling: failed to write " + root + "/gone/xel_scale.cfg")) << log;

    // No link at all: neither load nor save does anything.
    scaling_reset();
    // With the link removed there is no cache path, so both load and save fail without printing
    // anything.
    unlink((root + "/proc/self/exe").c_str());
    EXPECT_FALSE(load(&threads, &ma));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(save_scale_cache(9, 1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Mining on a pool end to end: the built program against fake Hoosat pools on
// 127.0.0.1 that check every share by recomputing its Hoohash with their own
// implementation (fakes/hoohash_check.py), in both dev-fee modes, and a pool
// fail-over from a dying primary to a backup; and a XELIS pool that hands
// out a new extranonce with every connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fakes/pool_fixture.h"
#include "hex.h"
#include "run_process.h"
#include "xelis.h"

namespace {
// Low enough for a few shares a second on two threads, high enough that the
// pool's checks keep up.
const char *share_difficulty = "0.00001";
// A run ends when its pools close; the limit only stops one that hangs (on a
// loaded machine the shares take many times their usual time).
const int run_limit_ms = 240000;

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Every line the pool reported until it ended.
std::vector<std::string> pool_report(fake_pool &pool)
{
    std::vector<std::string> lines;
    std::string line;
    while (pool.peer.next_line(&line, 5000) && line != "DONE")
        lines.push_back(line);
    return lines;
}

struct share_tally {
    std::vector<std::string> valid_jobs;
    std::vector<std::string> invalid;
};

share_tally tally(const std::vector<std::string> &report)
{
    share_tally t;
    for (const std::string &l : report) {
        if (l.rfind("SHARE ", 0) != 0)
            continue;
        std::string rest = l.substr(6);
        size_t sp = rest.find(' ');
        if (rest.compare(sp + 1, 5, "VALID") == 0)
            t.valid_jobs.push_back(rest.substr(0, sp));
        else
            t.invalid.push_back(l);
    }
    return t;
}

std::vector<std::string> miner_args(const std::string &url, const std::vector<std::string> &more)
{
    std::vector<std::string> args = {"-o", url, "-u", "hoosattest:qqtestaddress.w1", "-p", "x", "-t", "2",
                                     "--retries", "0", "--retry-pause", "1", "-b", "0", "--no-color"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A found share is either sent (the pool has it) or dropped as a second share
// of a job already sent; none is lost.
void expect_no_share_lost(const std::string &out, size_t sent)
{
    int found = count_of(out, "found USER solution") + count_of(out, "found solution");
    int duplicates = count_of(out, "Not submitting duplicate share");
    EXPECT_EQ(found, static_cast<int>(sent) + duplicates) << out;
    EXPECT_EQ(count_of(out, "Not submitting stale share"), 0) << out;
}

class pool_mining_test : public testing::TestWithParam<const char *> {};
}  // namespace

TEST_P(pool_mining_test, every_share_is_valid_and_none_is_lost)
{
    fake_pool pool;
    ASSERT_TRUE(pool.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", std::string("HOOJOBS 6 ") + share_difficulty, "CLOSE"},
                           false));
    process_result r = run_process(TARVIC_EXE, miner_args(pool.url, {"--devfee_mode", GetParam()}), {}, run_limit_ms);
    share_tally t = tally(pool_report(pool));

    EXPECT_TRUE(t.invalid.empty()) << t.invalid.front();
    EXPECT_EQ(t.valid_jobs, (std::vector<std::string>{"c0j1", "c0j2", "c0j3", "c0j4", "c0j5", "c0j6"}));
    EXPECT_EQ(count_of(r.out, "ACCEPTED"), 6) << r.out;
    EXPECT_EQ(count_of(r.out, "REJECTED"), 0) << r.out;
    expect_no_share_lost(r.out, t.valid_jobs.size());
    // The pool went away for good: the miner says so and does not report success.
    EXPECT_NE(r.out.find("no pool could be reached"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 1) << r.out;
}

INSTANTIATE_TEST_SUITE_P(devfee_modes, pool_mining_test, testing::Values("nonce", "switch"),
                         [](const auto &info) { return std::string(info.param); });

// host:port, as other miners take it: a stratum pool.
TEST(pool_mining, url_without_scheme_mines_on_the_pool)
{
    fake_pool pool;
    ASSERT_TRUE(pool.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", std::string("HOOJOBS 2 ") + share_difficulty, "CLOSE"},
                           false));
    std::string bare = pool.url.substr(pool.url.find("://") + 3);
    process_result r = run_process(TARVIC_EXE, miner_args(bare, {}), {}, run_limit_ms);
    share_tally t = tally(pool_report(pool));
    EXPECT_TRUE(t.invalid.empty()) << r.out;
    EXPECT_EQ(t.valid_jobs, (std::vector<std::string>{"c0j1", "c0j2"})) << r.out;
    EXPECT_EQ(r.exit_code, 1) << r.out;
}

TEST(pool_failover, a_dying_primary_hands_over_to_the_backup)
{
    fake_pool primary, backup;
    std::string jobs = std::string("HOOJOBS 3 ") + share_difficulty;
    ASSERT_TRUE(primary.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", jobs, "CLOSE"}, false, 1, {"--tag", "P"}));
    ASSERT_TRUE(backup.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", jobs, "CLOSE"}, false, 1, {"--tag", "B"}));
    process_result r = run_process(TARVIC_EXE, miner_args(primary.url, {"-O", backup.url}), {}, run_limit_ms);
    share_tally p = tally(pool_report(primary)), b = tally(pool_report(backup));

    EXPECT_TRUE(p.invalid.empty() && b.invalid.empty()) << r.out;
    EXPECT_EQ(p.valid_jobs, (std::vector<std::string>{"Pc0j1", "Pc0j2", "Pc0j3"}));
    EXPECT_EQ(b.valid_jobs, (std::vector<std::string>{"Bc0j1", "Bc0j2", "Bc0j3"}));
    EXPECT_NE(r.out.find("Flipped stratum URL to " + backup.url + " (interrupted) [backup 1/1]"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("User Stratum Connection changed to " + backup.url), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, "ACCEPTED"), 6) << r.out;
    expect_no_share_lost(r.out, p.valid_jobs.size() + b.valid_jobs.size());
    EXPECT_EQ(r.exit_code, 1) << r.out;
}

// A TLS primary that takes the connection and never answers the handshake
// (a plain listener that says nothing): the handshake gives up within seconds,
// as a refused connect would, and the miner moves to the backup and mines
// there long before --timeout (360 s by default) could end the wait.
TEST(pool_failover, a_primary_that_never_answers_the_tls_handshake_hands_over_to_the_backup)
{
    fake_pool stalled, backup;
    ASSERT_TRUE(stalled.start("hoosat", {"SLEEP 120000", "CLOSE"}, false));
    ASSERT_TRUE(backup.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", std::string("HOOJOBS 1 ") + share_difficulty, "CLOSE"},
                             false, 1, {"--tag", "B"}));
    const std::string primary = "stratum+tcps://127.0.0.1:" + std::to_string(stalled.peer.port);
    std::vector<std::string> args = {"-o", primary + "," + backup.url, "-u", "hoosattest:qqtestaddress.w1", "-p", "x",
                                     "-t", "2", "--retries", "1", "--retry-pause", "1", "-b", "0", "--no-color"};
    // Handed over, the backup's share comes some 12 s after the start; the
    // deadline only leaves room for a loaded or instrumented run.
    process_result r = run_process(TARVIC_EXE, args, {}, 90000);
    share_tally b = tally(pool_report(backup));

    EXPECT_EQ(b.valid_jobs, (std::vector<std::string>{"Bc0j1"})) << r.out;
    EXPECT_TRUE(b.invalid.empty()) << r.out;
    EXPECT_NE(r.out.find("OpenSSL SSL_connect failed: no handshake within"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Flipped stratum URL to " + backup.url + " (not connected) [backup 1/1]"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.exit_code, 1) << "ends by itself once the backup is gone too\n" << r.out;
}

namespace {
// The hash of a XELIS share as a pool computes it: the job's header hash and
// timestamp, the submitted nonce bytes, the extranonce of the connection the
// share came on and the pool's public key.
std::string xelis_miner_work(const std::string &header, const std::string &ts, const std::string &nonce,
                             const std::string &extranonce)
{
    return header + std::string(16 - ts.size(), '0') + ts + nonce + extranonce + std::string(64, '2');
}

bool xelis_share_meets(const std::string &header, const std::string &ts, const std::string &nonce,
                       const std::string &extranonce, double difficulty)
{
    std::string text = xelis_miner_work(header, ts, nonce, extranonce);
    uint8_t input[xelisv3_input_bytes], hash[xelisv3_hash_bytes], target_le[32];
    if (text.size() != 2 * sizeof input || !hex2bin(input, text.c_str(), sizeof input))
        return false;
    static uint8_t *scratch = static_cast<uint8_t *>(aligned_alloc(64, xelisv3_scratch_bytes));
    xelisv3_builds[0].hash(input, hash, scratch);
    xelis_diff_to_target(target_le, difficulty);
    for (int i = 0; i < 32; i++)   // both read as big-endian numbers
        if (hash[i] != target_le[31 - i])
            return hash[i] < target_le[31 - i];
    return true;
}

// The fake pool's own XelisV3 check of miner works (hex) at one difficulty:
// prints Y or N for each, then a line feed.
const char *xelis_pool_check = R"py(
import sys
sys.path.insert(0, sys.argv[1])
import xelisv3_check
d = int(sys.argv[2])
print("".join("Y" if xelisv3_check.meets_difficulty(xelisv3_check.xelisv3(bytes.fromhex(w)), d) else "N"
              for w in sys.argv[3:]))
)py";
}  // namespace

// A XELIS pool that closes after every third share and gives its job again,
// under the same id, on the next connection with an extranonce of its own:
// every share of every connection is valid with that connection's extranonce.
// The test recomputes every share; the first share of each connection is
// also recomputed, after the run, by the pool's own XelisV3 (seconds a hash:
// checked during the run, on a loaded machine it would push the run past the
// dev-fee window).
TEST(pool_mining_xelis, every_share_of_every_connection_is_hashed_with_that_connections_extranonce)
{
    std::string root = make_machine_root("xelis_reconnect");
    ASSERT_FALSE(root.empty());
    const std::string header(64, 'a'), ts = "18c3b2a1f00";
    // Low, so that nine shares on one thread come long before the dev-fee
    // window even on a loaded machine; a share hashed with another
    // connection's extranonce still meets it only once in 30.
    const double difficulty = 30;
    fake_pool pool, fee_pool;
    ASSERT_TRUE(pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE", "XELJOB x1 " + ts + " " + header + " 30",
                                     "XELSHARES 3 0", "CLOSE"}, false, 3, {"--fresh-extranonce"}));
    ASSERT_TRUE(fee_pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE", "SLEEP 100000"}, false));
    // DEVFEE_SOLO_TEST puts the first dev-fee window 90 seconds after the start.
    process_result r = run_process(TARVIC_TESTBIN,
                                   {"-o", pool.url, "-u", "xel:userwallet.rig1", "-p", "x", "-t", "1", "--retries", "0",
                                    "--retry-pause", "1", "--no-color"},
                                   {{"HOME", root}, {"TARVIC_PLATFORM_ROOT", root}, {"TARVIC_DEVFEE_POOL", fee_pool.url},
                                    {"DEVFEE_SOLO_TEST", "1"}},
                                   85000);
    std::map<int, std::string> extranonce;
    std::map<int, int> shares;
    std::vector<std::string> first_shares;   // miner work of each connection's first share, hex
    std::string line;
    while (pool.peer.next_line(&line, 5000) && line != "DONE") {
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"(EXTRANONCE (\d+) ([0-9a-f]{64}))"))) {
            extranonce[std::stoi(m[1])] = m[2];
        } else if (std::regex_match(line, m, std::regex(R"(SHARE (\d+) (\S+) ([0-9a-f]{16}) (.*))"))) {
            int k = std::stoi(m[1]);
            if (shares[k]++ == 0)
                first_shares.push_back(xelis_miner_work(header, ts, m[3], extranonce[k]));
            EXPECT_NE(m[4].str().rfind("INVALID", 0), 0u) << line << "\n" << r.out;
            EXPECT_EQ(m[2], "x1") << line;
            EXPECT_TRUE(xelis_share_meets(header, ts, m[3], extranonce[k], difficulty))
                << "connection " << k << ": " << line;
        } else if (line.rfind("SHARE ", 0) == 0) {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(shares, (std::map<int, int>{{0, 3}, {1, 3}, {2, 3}})) << r.out;
    EXPECT_EQ(count_of(r.out, "REJECTED"), 0) << r.out;
    EXPECT_EQ(r.exit_code, 1) << r.out;
    std::vector<std::string> check_args{"-c", xelis_pool_check, std::string(TARVIC_TEST_DIR) + "/fakes",
                                        std::to_string(static_cast<int>(difficulty))};
    check_args.insert(check_args.end(), first_shares.begin(), first_shares.end());
    process_result c = run_process(TARVIC_PYTHON, check_args, {}, 240000);
    EXPECT_EQ(c.out, std::string(first_shares.size(), 'Y') + "\n") << c.err;
}

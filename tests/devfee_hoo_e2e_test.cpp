// The Hoohash dev fee end to end: the built program mines for a "hoosat:" user
// on a fake user pool while the nonce split sends its dev-fee attempts to a
// fake dev-fee pool (both on 127.0.0.1; both check every share by recomputing
// its Hoohash). Every share must reach the pool its job came from, under the
// name that pool authorised, and the dev-fee share of the nonce attempts must
// stay near 1.5 %.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "build_config.h"
#include "devfee_user.h"
#include "fakes/devfee_fixture.h"
#include "fakes/pool_fixture.h"
#include "run_process.h"

namespace {
const char *user_name = "hoosat:qqdevfeetestuser.rig1";
// User shares a few times a second on two threads; the dev-fee pool sees
// about 1.5 % of the attempts, so its difficulty is lower by about as much.
const char *user_difficulty = "0.00002";
const char *devfee_difficulty = "0.0000002";

struct pool_record {
    std::vector<std::string> valid_jobs, invalid, submit_workers;
};

// What the pool reported, up to its end or timeout_ms of silence.
pool_record record_of(fake_pool &pool, int timeout_ms)
{
    pool_record r;
    std::string line;
    while (pool.peer.next_line(&line, timeout_ms) && line != "DONE") {
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"(SHARE (\S+) VALID)")))
            r.valid_jobs.push_back(m[1]);
        else if (line.rfind("SHARE ", 0) == 0)
            r.invalid.push_back(line);
        else if (std::regex_search(line, m, std::regex(R"re(^RECV .*"mining\.submit".*"params": ?\["([^"]*)")re")))
            r.submit_workers.push_back(m[1]);
    }
    return r;
}

// The built program for user_name on the user pool, its dev fee on the
// dev-fee pool (the candidate list's port is closed, so that pool is the
// fall-back), a HOME of its own, at most timeout_ms.
process_result run_miner(const fake_pool &user, const fake_pool &devfee, std::vector<std::string> args,
                         int timeout_ms)
{
    std::string no_list = "https://127.0.0.1:" + std::to_string(closed_local_port()) + "/strata.txt";
    args.insert(args.begin(), {"-o", user.url, "-u", user_name});
    return run_process(TARVIC_TESTBIN, args,
                       {{"TARVIC_DEVFEE_LIST_URL", no_list}, {"TARVIC_DEVFEE_POOL", devfee.url},
                        {"HOME", make_temp_dir("devfee_e2e_home")}},
                       timeout_ms);
}

std::vector<double> devfee_percentages(const std::string &out)
{
    std::vector<double> pct;
    std::regex share_line(R"(shares, (\d+\.\d\d)% of hashrate on DevFee\])");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), share_line); it != std::sregex_iterator(); ++it)
        pct.push_back(std::stod((*it)[1]));
    return pct;
}
}  // namespace

TEST(devfee_hoo_e2e, nonce_split_shares_reach_their_own_pools_near_one_and_a_half_percent)
{
    fake_pool user, devfee;
    // The run ends when the user pool closes (--retries 0); the dev-fee pool
    // stays connected, quiet, past that. The time limit only stops a run that
    // hangs: on a loaded machine the eight shares take minutes.
    ASSERT_TRUE(user.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", std::string("HOOJOBS 8 ") + user_difficulty, "CLOSE"},
                           false, 1, {"--tag", "U"}));
    ASSERT_TRUE(devfee.start("hoosat",
                             {"SUBSCRIBE", "AUTHORIZE", std::string("HOOJOBS 3 ") + devfee_difficulty, "SLEEP 300000"},
                             false, 1, {"--tag", "D"}));
    process_result r = run_miner(user, devfee,
                                 {"-p", "user-secret", "-t", "2", "--retries", "0", "--retry-pause", "1", "-b", "0",
                                  "--no-color"},
                                 240000);
    pool_record u = record_of(user, 5000), d = record_of(devfee, 500);
    const std::string devfee_user = std::string("hoosat:") + TARVIC_DEVFEE_HOO_WALLET + ".rig1_DF";

    EXPECT_NE(r.out.find("DevFee runtime user: " + devfee_user), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DevFee Stratum all good!"), std::string::npos) << r.out;
    // Every share reached the pool whose job it was found on: a share sent to
    // the other pool names a job that pool never gave out.
    EXPECT_TRUE(u.invalid.empty()) << u.invalid.front() << "\n" << r.out;
    EXPECT_TRUE(d.invalid.empty()) << d.invalid.front() << "\n" << r.out;
    EXPECT_EQ(u.valid_jobs.size(), 8u) << r.out;
    EXPECT_GE(d.valid_jobs.size(), 2u) << r.out;
    for (const std::string &w : u.submit_workers)
        EXPECT_EQ(w, user_name);
    for (const std::string &w : d.submit_workers)
        EXPECT_EQ(w, devfee_user);
    EXPECT_EQ(r.out.find("user-secret"), std::string::npos) << "a password in the log";

    std::vector<double> pct = devfee_percentages(r.out);
    ASSERT_GE(pct.size(), 4u) << r.out;
    // The first lines come early in the run, while one cycle of 10,000 nonces
    // weighs a lot. From the middle of the run on the share stays near the
    // 1.488-1.504 % band: the pause above it holds the ceiling, checked at
    // the start of each cycle, so a line taken right after a dev-fee part may
    // lie one part (150 nonces a thread) above it; below it the split can
    // only go on with its 150 nonces a cycle, so after the restarts of a
    // short run (every job restarts the miners, and the cycle a new job cuts
    // short is not finished) it trails the band; on a loaded machine, where
    // the dev-fee job arrives late and cycles are short, by up to a third.
    for (size_t i = pct.size() / 2; i < pct.size(); i++)
        EXPECT_TRUE(pct[i] >= 1.0 && pct[i] <= 1.6) << "share line " << i << ": " << pct[i] << "%\n" << r.out;
}

// The dev-fee pool closes for good after its first share while the user's
// pool is healthy: the dev-fee side uses up its --retries and keeps trying in
// the background, and the user's run goes on to its time limit.
TEST(devfee_hoo_e2e, a_devfee_pool_gone_for_good_never_ends_the_users_run)
{
    fake_pool user, devfee;
    ASSERT_TRUE(user.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", std::string("HOOJOBS 1000 ") + user_difficulty},
                           false, 1, {"--tag", "U"}));
    ASSERT_TRUE(devfee.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", std::string("HOOJOBS 1 ") + devfee_difficulty,
                                        "CLOSE"},
                             false, 1, {"--tag", "D"}));
    process_result r = run_miner(user, devfee,
                                 {"-t", "2", "--retries", "1", "--retry-pause", "2", "--time-limit", "30", "-b", "0",
                                  "--no-color"},
                                 120000);
    pool_record u = record_of(user, 5000), d = record_of(devfee, 500);

    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Mining timeout of 30s reached"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("workio thread dead"), std::string::npos) << r.out;
    EXPECT_GE(d.valid_jobs.size(), 1u) << r.out;
    EXPECT_TRUE(u.invalid.empty()) << u.invalid.front() << "\n" << r.out;
    // User shares go on being accepted after the dev-fee side gave up, some
    // seconds into a run that goes on for half a minute.
    size_t gave_up = r.out.find("DevFee stratum unreachable after 2 attempts");
    ASSERT_NE(gave_up, std::string::npos) << r.out;
    std::regex found(R"(#(\d+) found!)");
    unsigned long before = 0, after = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), found); it != std::sregex_iterator(); ++it)
        ((static_cast<size_t>(it->position()) < gave_up) ? before : after) = std::stoul((*it)[1]);
    EXPECT_GT(after, before) << r.out;
}

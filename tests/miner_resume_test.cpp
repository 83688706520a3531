// Where a miner resumes after a restart: passes on the same job go on from the
// first nonce not hashed yet, in switch mode and in the nonce split (both of
// its parts), and a new job starts afresh. The target lets almost every hash
// through, so the queued shares list the nonces hashed, in order; the test
// recomputes which of the expected nonces are shares.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devfee_nonce.h"
#include "hoohash.h"
#include "job_resume.h"
#include "hoohash_scan.h"
#include "miner.h"
#include "options.h"
#include "shell.h"
#include "thread_info.h"
#include "work.h"
#include "workio.h"

namespace {
constexpr int miners = 2;
using hashed = std::pair<int, uint64_t>;   // side (USER or DEVFEE), nonce

work job(const char *id, uint8_t seed, uint64_t start, int type)
{
    work w{};
    snprintf(w.hoo_job_id, sizeof w.hoo_job_id, "%s", id);
    for (int i = 0; i < 40; i++)
        w.hoo_header[i] = static_cast<uint8_t>(seed + i * 7);
    w.hoo_header_len = 40;
    memset(w.hoo_target, 0xff, sizeof w.hoo_target);
    w.hoo_start_nonce = start;
    w.type = type;
    return w;
}

class miner_resume : public testing::Test {
protected:
    void SetUp() override
    {
        opt_cpu_threads = miners;
        restart_flags = new restart_slot[miners]();
        thread_stats = new miner_stats[miners]();
        thread_table = new thread_info[miners + 1]();
        workio_thread_index = miners;
        for (int i = 0; i <= miners; i++)
            thread_table[i].id = i;
        nonce_user_count = 0;
        nonce_devfee_count = 0;
    }
    void TearDown() override
    {
        for (work *w : {&nonce_user_job, &nonce_devfee_job})
            work_clear(w);
        nonce_devfee_job_valid = false;
        delete[] restart_flags;
        delete[] thread_stats;
        delete[] thread_table;
        restart_flags = nullptr;
        thread_stats = nullptr;
        thread_table = nullptr;
    }

    // Runs pass on its own thread until hashes() reaches stop_at, then raises
    // thr's restart flag; the nonces it hashed, in order. meanwhile, when
    // given, runs once hashes() has reached half of stop_at; jobs, when given,
    // gets the job id of each share.
    std::vector<hashed> run_pass(int thr, const std::function<void()> &pass, const std::function<uint64_t()> &hashes,
                                 uint64_t stop_at, const std::function<void()> &meanwhile = nullptr,
                                 std::vector<std::string> *jobs = nullptr)
    {
        workio_queue.reset(thread_queue_new());
        thread_table[miners].queue = workio_queue.get();
        restart_flags[thr].flag = 0;
        testing::internal::CaptureStdout();   // one line per share
        std::thread miner(pass);
        bool done_meanwhile = !meanwhile;
        while (hashes() < stop_at) {
            if (!done_meanwhile && hashes() >= stop_at / 2) {
                meanwhile();
                done_meanwhile = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        restart_flags[thr].flag = 1;
        miner.join();
        testing::internal::GetCapturedStdout();
        thread_queue_freeze(thread_table[miners].queue);
        std::vector<hashed> got;
        while (auto *wc = static_cast<workio_command *>(thread_queue_pop(thread_table[miners].queue))) {
            got.emplace_back(wc->work->type, wc->work->nonce);
            if (jobs)
                jobs->push_back(wc->work->hoo_job_id);
            workio_command_free(wc);
        }
        return got;
    }
    unique_thread_queue workio_queue;   // the work I/O queue of the last pass, whose miner has ended
};

// "" when got equals want, else where they part.
template <class T> std::string first_difference(const std::vector<T> &got, const std::vector<T> &want)
{
    size_t k = 0;
    while (k < got.size() && k < want.size() && got[k] == want[k])
        k++;
    if (k == got.size() && k == want.size())
        return "";
    auto show = [k](const std::vector<T> &v) {
        std::string text;
        for (size_t i = k; i < v.size() && i < k + 3; i++)
            text += testing::PrintToString(v[i]) + " ";
        return text;
    };
    return "at " + std::to_string(k) + " of " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
           ": got " + show(got) + "want " + show(want);
}

// The nonces of an expected order that are shares of their job (user or dev fee).
std::vector<hashed> shares_of(const std::vector<hashed> &order, const work &user, const work &fee)
{
    hoohash_ctx ctx[2];
    hoohash_ctx_fill(&ctx[0], &user);
    hoohash_ctx_fill(&ctx[1], &fee);
    std::vector<hashed> out;
    for (const hashed &h : order) {
        hoohash_ctx &c = ctx[h.first == DEVFEE ? 1 : 0];
        uint8_t result[32];
        c.nonce = h.second;
        hoohash_pow_hash(&c, result);
        if (hoohash_share_found(result, c.target))
            out.push_back(h);
    }
    return out;
}

// The shares one thread of n finds on a nonce-split job from start s with a
// dev-fee job present, in the order it hashes them: the first `count`.
std::vector<hashed> split_order(const work &user, const work &fee, int thr, int n, size_t count)
{
    const uint64_t s = user.hoo_start_nonce;
    std::vector<hashed> out;
    for (uint64_t c = 0; out.size() < count; c++) {
        uint64_t base = s + static_cast<uint64_t>(thr) * 10000 + c * static_cast<uint64_t>(n) * 10000;
        std::vector<hashed> user_part, fee_part;
        for (uint64_t k = 0; k < 9850; k++)
            user_part.emplace_back(USER, base + k);
        for (uint64_t k = 9850; k < 10000; k++)
            fee_part.emplace_back(DEVFEE, base + k);
        bool fee_first = (thr + c) % 2 != 0;
        std::vector<hashed> cycle;
        for (auto *part : fee_first ? std::vector{&fee_part, &user_part} : std::vector{&user_part, &fee_part})
            cycle.insert(cycle.end(), part->begin(), part->end());
        std::vector<hashed> found = shares_of(cycle, user, fee);
        out.insert(out.end(), found.begin(), found.end());
    }
    out.resize(count);
    return out;
}
}  // namespace

TEST_F(miner_resume, nonce_split_resumes_inside_either_part_and_a_new_job_starts_afresh)
{
    const int thr = 1;
    nonce_user_job = job("u1", 3, 1000, USER);
    nonce_devfee_job = job("d1", 99, 0, DEVFEE);
    nonce_devfee_job_valid = true;
    split_cursor cursor{};
    auto pass = [&cursor] { nonce_split_pass(thr, &thread_table[thr], &cursor); };
    auto hashes = [] { return nonce_user_count.load() + nonce_devfee_count.load(); };

    // Stops in or near the first cycle's dev-fee part (which comes first for
    // thread 1), its user part, the second cycle's user part and its dev-fee part.
    std::vector<hashed> all;
    for (uint64_t stop_at : {60, 3000, 10050, 19950}) {
        std::vector<hashed> got = run_pass(thr, pass, hashes, stop_at);
        ASSERT_FALSE(got.empty()) << "stopped at " << stop_at;
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(first_difference(all, split_order(nonce_user_job, nonce_devfee_job, thr, miners, all.size())), "");

    // A new user job (a new start) is hashed from its own first nonce.
    nonce_user_job = job("u2", 5, 700000, USER);
    // The ratio so far depends on how far past its stop the last pass ran:
    // from no attempts, the new job's first cycle has its dev-fee part.
    nonce_user_count = 0;
    nonce_devfee_count = 0;
    uint64_t before = hashes();
    std::vector<hashed> fresh = run_pass(thr, pass, hashes, before + 500);
    EXPECT_EQ(first_difference(fresh, split_order(nonce_user_job, nonce_devfee_job, thr, miners, fresh.size())), "");
}

// The dev-fee job changes while a pass runs: the miner takes it at its next
// cycle, with no restart; the cycle in hand ends on the old one.
TEST_F(miner_resume, a_new_devfee_job_is_taken_at_the_next_cycle)
{
    const int thr = 0;
    nonce_user_job = job("u1", 3, 1000, USER);
    nonce_devfee_job = job("d1", 99, 0, DEVFEE);
    nonce_devfee_job_valid = true;
    split_cursor cursor{};
    auto pass = [&cursor] { nonce_split_pass(thr, &thread_table[thr], &cursor); };
    auto hashes = [] { return nonce_user_count.load() + nonce_devfee_count.load(); };
    // Thread 0 of 2: its first cycle is 1000 + [0, 10000), user part first, and
    // its second 21000 + [0, 10000), dev-fee part first. The change comes
    // inside the first cycle's user part.
    auto new_devfee_job = [] {
        std::lock_guard<std::mutex> g(nonce_devfee_job_lock);
        nonce_devfee_job = job("d2", 77, 0, DEVFEE);
        nonce_devfee_job_gen++;
    };
    std::vector<std::string> jobs;
    // One pass, stopped in the second cycle's user part.
    std::vector<hashed> got = run_pass(thr, pass, hashes, 6000 * 2, new_devfee_job, &jobs);
    size_t old_job = 0, new_job = 0;
    for (size_t k = 0; k < got.size(); k++) {
        if (got[k].first != DEVFEE)
            continue;
        EXPECT_EQ(jobs[k], got[k].second < 21000 ? "d1" : "d2") << got[k].second;
        (got[k].second < 21000 ? old_job : new_job)++;
    }
    EXPECT_GT(old_job, 0u);
    EXPECT_GT(new_job, 0u);
}

TEST_F(miner_resume, switch_mode_resumes_each_of_its_recent_jobs)
{
    const int thr = 1;
    resume_table table{};
    work a = job("a", 1, 5000, USER), b = job("b", 2, 90000, DEVFEE);
    auto pass_on = [&table](work *w) { return [w, &table] { hoohash_switch_pass(thr, &thread_table[thr], w, &table); }; };
    auto hashes = [] { return thread_stats[thr].hash_count.load(); };
    auto nonces = [](const std::vector<hashed> &v) {
        std::vector<uint64_t> out;
        for (const hashed &h : v)
            out.push_back(h.second);
        return out;
    };
    // The shares among w's nonces first + thr, stepping by the thread count.
    auto strided = [](const work &w, size_t count) {
        std::vector<uint64_t> out;
        for (uint64_t nonce = w.hoo_start_nonce + thr; out.size() < count; nonce += miners)
            if (!shares_of({{USER, nonce}}, w, w).empty())
                out.push_back(nonce);
        return out;
    };

    std::vector<uint64_t> on_a = nonces(run_pass(thr, pass_on(&a), hashes, 300));
    std::vector<uint64_t> more_a = nonces(run_pass(thr, pass_on(&a), hashes, hashes() + 300));
    on_a.insert(on_a.end(), more_a.begin(), more_a.end());
    // A dev-fee period in between: its job starts at its own first nonce.
    std::vector<uint64_t> on_b = nonces(run_pass(thr, pass_on(&b), hashes, hashes() + 300));
    std::vector<uint64_t> back_on_a = nonces(run_pass(thr, pass_on(&a), hashes, hashes() + 300));
    on_a.insert(on_a.end(), back_on_a.begin(), back_on_a.end());

    EXPECT_EQ(first_difference(on_a, strided(a, on_a.size())), "");
    EXPECT_EQ(first_difference(on_b, strided(b, on_b.size())), "");
    // The same job rebuilt with a new start, or given on another connection: afresh.
    a.hoo_start_nonce = 123;
    std::vector<uint64_t> rebuilt = nonces(run_pass(thr, pass_on(&a), hashes, hashes() + 100));
    EXPECT_EQ(first_difference(rebuilt, strided(a, rebuilt.size())), "");
    b.session = 2;
    std::vector<uint64_t> new_session = nonces(run_pass(thr, pass_on(&b), hashes, hashes() + 100));
    EXPECT_EQ(first_difference(new_session, strided(b, new_session.size())), "");
}

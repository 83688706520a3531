// Rewards query to the --rpc-url service (opt_rpc_url) for user_wallet and
// user_worker, run by the rolling report.
#pragma once
#include <cstddef>
#include <string>

// Logs the query's summary or its error. Runs in the caller's thread.
void rewards_query();
void rewards_reset();                            // forget every counted block
// Block hashes remembered at most (the oldest are forgotten first): many times
// the 400 blocks one query asks for, so a block a reply can still name is
// never counted twice.
constexpr size_t rewards_seen_max = 4096;
size_t rewards_seen_count();
// Counts a reply body of the service into the lifetime totals; false (logged)
// for a reply that is not a JSON array. *new_blocks: blocks first seen in it.
bool rewards_count_reply(const char *body, size_t len, unsigned *new_blocks);
// "%llds", "%lldm" or "%lldh" for an age in milliseconds (negative: 0).
std::string rewards_age_text(long long age_ms);
// Where the own resolver would send the query: host and port of the URL, and
// whether the host is a name to resolve (false for IP literals and for URLs
// that give no usable host).
struct rewards_target { std::string host; int port; bool needs_dns; };
rewards_target rewards_resolve_target(const char *url);

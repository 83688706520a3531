// Hoosat dev-fee pool selection (devfee_pool.cpp): the candidate list, the
// latency test and the fall-back pool.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// "url" split into host (256 bytes) and port (strtol
// of at most 7 characters before the path); 0, or -1 with port untouched.
int split_url_host_port(const char *url, char host[256], int *port);
// The candidate list download keeps at most this much: more is not a list.
constexpr size_t devfee_list_max_bytes = 1 << 20;
// The candidate lines of a downloaded list: blanks before a line, empty
// lines and "#" comments dropped.
std::vector<std::string> devfee_parse_candidates(const std::string &body);
// Milliseconds of one TCP connect to host:port (IPv4 only); -1 when it fails
// or takes longer than limit_ms (and never longer than 5 s).
int devfee_measure_latency(const char *host, int port, int limit_ms = 5000);
// The dev-fee pool URL to use, or empty when the list gave no good candidate
// (the caller then uses devfee_fallback_pool_url). Borrows devfee_ctx. Tries
// at most the list's first 16 candidates, 3 s each, and takes at most 20 s in
// all (less when devfee_ctx->deadline_ms comes sooner).
std::string select_devfee_pool();
// The list URL and the fall-back pool URL: the build settings, unless a test
// replaced them.
std::string devfee_list_url();
std::string devfee_fallback_pool_url();
// Tests: endpoints on 127.0.0.1 and the CA file that signs the list server's
// certificate; empty or nullptr restores the built-in values.
void devfee_set_endpoints(const char *list_url, const char *pool_url, const char *ca_file);

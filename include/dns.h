// Own DNS resolver: one UDP query for an A record to the name servers of
// /etc/resolv.conf (at most two), then to the built-in public resolver
// (TARVIC_FALLBACK_DNS). The address is handed to libcurl as a fixed resolve
// entry; on failure callers let libcurl resolve the name itself.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct dns_server {
    std::string address;             // IPv4 address text
    uint16_t port = 53;
};

// One query to server; the first A answer as dotted text, empty when none.
std::string dns_lookup_with_server(const char *host, const dns_server &server);
// The name servers of /etc/resolv.conf, then the fall-back; the first address
// found. An IPv4 literal is returned as it is, without any query.
std::string resolve_with_custom_dns(const char *host);

// The first A answer of reply (len bytes) to the query for host with id, as
// dotted text; empty when it answers another query or holds none. What
// dns_lookup_with_server does with a datagram (fuzz and unit tests).
std::string dns_parse_reply(const uint8_t *reply, size_t len, const char *host, uint16_t id);

// Names under the special-use domain "invalid" (RFC 6761) never resolve:
// unset built-in hosts carry it, and no query is ever sent for them.
bool dns_name_never_resolves(const char *host);

// At most two "nameserver" entries of the file at path (file order).
std::vector<dns_server> dns_read_resolv_conf(const char *path);

// Tests: replaces resolv.conf and the fall-back with servers; an empty list
// restores them. Also the receive time-out of one query, in milliseconds.
void dns_set_servers(const std::vector<dns_server> &servers);
void dns_set_timeout_ms(int ms);

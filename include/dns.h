// Own DNS resolver: one UDP query for an A record to the name servers of
// /etc/resolv.conf, then to the built-in public resolver. The address is
// handed to libcurl as a fixed resolve entry; on failure callers let libcurl
// resolve the name itself.
#pragma once
#include <string>

// The first address found as dotted text, empty when none. An IPv4 literal is
// returned as it is, without any query.
std::string resolve_with_custom_dns(const char *host);

// Fuzz target: a DNS reply datagram (dns_parse_reply). Each input is tried
// twice: as the datagram itself, answering a query whose id it carries, and
// with our question spliced in after its header, so that the answer walk is
// reached on most inputs (a reply that does not repeat the question is
// dropped before it).
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dns.h"

namespace {
const char *const hosts[] = {"pool.example", "a.b", "x"};

void require_address(const std::string &ip)
{
    in_addr a;
    if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &a) != 1) {
        fprintf(stderr, "invariant broken: parsed address '%s' is not an IPv4 address\n", ip.c_str());
        abort();
    }
}

// The question section of our query for host: labels, then type A, class IN.
std::vector<uint8_t> question(const char *host)
{
    std::vector<uint8_t> q;
    std::string h = host;
    size_t start = 0;
    while (start <= h.size()) {
        size_t dot = h.find('.', start);
        std::string label = h.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        q.push_back(static_cast<uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *host = hosts[size ? data[size - 1] % 3 : 0];
    uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
    require_address(dns_parse_reply(data, size, host, id));

    if (size < 12)
        return 0;
    // Header with the response bit and one question, our question, then the
    // rest of the input as the answer section.
    std::vector<uint8_t> reply(data, data + 12);
    reply[2] |= 0x80;
    reply[4] = 0;
    reply[5] = 1;
    std::vector<uint8_t> q = question(host);
    reply.insert(reply.end(), q.begin(), q.end());
    reply.insert(reply.end(), data + 12, data + size);
    require_address(dns_parse_reply(reply.data(), reply.size(), host, id));
    return 0;
}

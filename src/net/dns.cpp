// Own DNS resolver. Each lookup is self-contained (one socket, one query, no
// cache), so several threads may resolve at once.
//
// The UDP socket is connected to the server, so the kernel drops datagrams
// from anyone else, and a reply must carry the query's random id, the
// response bit and our question; the answer walk never reads past the reply.
#include "dns.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "build_config.h"
#include "log.h"
#include "options.h"
#include "platform.h"

namespace {
constexpr size_t dns_buffer_bytes = 65536;
constexpr size_t dns_header_bytes = 12;
constexpr size_t host_name_max = 253;       // presentation form, without the final dot
constexpr size_t label_max = 63;

std::mutex servers_lock;                     // guards the two test overrides
std::vector<dns_server> server_override;
std::atomic<int> query_timeout_ms{2000};

struct fd_closer {
    int fd;
    ~fd_closer() { if (fd >= 0) close(fd); }
};

// QNAME from host: length-prefixed labels and a zero byte. Empty labels and
// labels over 63 bytes cannot be encoded (a length of 64 or more reads as a
// compression pointer), so such names are refused.
bool encode_qname(const char *host, std::vector<uint8_t> *out)
{
    size_t len = strlen(host);
    if (len > 0 && host[len - 1] == '.')
        len--;
    if (len == 0 || len > host_name_max)
        return false;
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i < len && host[i] != '.')
            continue;
        size_t label = i - start;
        if (label == 0 || label > label_max)
            return false;
        out->push_back(static_cast<uint8_t>(label));
        out->insert(out->end(), host + start, host + i);
        start = i + 1;
    }
    out->push_back(0);
    return true;
}

std::vector<uint8_t> build_query(const std::vector<uint8_t> &qname, uint16_t id)
{
    // Header (id, recursion desired, one question), QNAME, QTYPE A, QCLASS IN.
    std::vector<uint8_t> q(dns_header_bytes + qname.size() + 4, 0);
    q[0] = static_cast<uint8_t>(id >> 8);
    q[1] = static_cast<uint8_t>(id);
    q[2] = 0x01;
    q[5] = 1;
    std::copy(qname.begin(), qname.end(), q.begin() + dns_header_bytes);
    q[q.size() - 3] = 1;
    q[q.size() - 1] = 1;
    return q;
}

uint16_t read16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Length of the owner name at off: labels end with a zero byte (1) or a
// compression pointer (2); the walk stops at the end of the reply.
size_t owner_name_length(const uint8_t *reply, size_t len, size_t off)
{
    size_t pos = off;
    for (int labels = 0; pos < len && labels < 255; labels++) {
        uint8_t b = reply[pos];
        if (b == 0)
            return pos + 1 - off;
        if ((b & 0xC0) == 0xC0)
            return pos + 2 - off;
        pos += 1 + b;
    }
    return pos - off;
}

// The first A record among ancount answers from off on; empty when none.
std::string first_a_record(const uint8_t *reply, size_t len, size_t off, unsigned ancount)
{
    for (unsigned i = 0; i < ancount; i++) {
        off += owner_name_length(reply, len, off);
        if (off > len || len - off < 10) {
            printf("[dns_lookup_with_server] DNS response too short for RR header\n");
            return {};
        }
        unsigned type = read16(reply + off), cls = read16(reply + off + 2), dlen = read16(reply + off + 8);
        off += 10;
        if (opt_debug)
            log_message(LOG_DEBUG, "[dns_lookup_with_server] Type: %u, Class: %u, Data Len: %u", type, cls, dlen);
        if (len - off < dlen) {
            printf("[dns_lookup_with_server] DNS response truncated or invalid\n");
            return {};
        }
        if (type == 1 && cls == 1 && dlen == 4) {
            char ip[16];
            snprintf(ip, sizeof ip, "%u.%u.%u.%u", reply[off], reply[off + 1], reply[off + 2], reply[off + 3]);
            return ip;
        }
        off += dlen;   // CNAME and others: passed over
    }
    return {};
}

// A datagram answers our query when it carries its id and the response bit.
bool reply_has_our_id(const uint8_t *reply, const std::vector<uint8_t> &query)
{
    return read16(reply) == read16(query.data()) && (reply[2] & 0x80);
}

// The reply repeats our question (count and section) before its answers.
bool reply_has_our_question(const uint8_t *reply, const std::vector<uint8_t> &query)
{
    return memcmp(reply + 4, query.data() + 4, 2) == 0 &&
           memcmp(reply + dns_header_bytes, query.data() + dns_header_bytes, query.size() - dns_header_bytes) == 0;
}

std::string reply_first_a(const uint8_t *reply, size_t len, const std::vector<uint8_t> &query);

bool exchange(int fd, const dns_server &server, const std::vector<uint8_t> &query, std::vector<uint8_t> *reply,
              size_t *got)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server.port);
    if (inet_pton(AF_INET, server.address.c_str(), &sa.sin_addr) != 1) {
        log_message(LOG_DEBUG, "[dns_lookup_with_server] not an IPv4 server address: %s", server.address.c_str());
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        perror("[dns_lookup_with_server] sendto() failed");
        return false;
    }
    ssize_t sent = send(fd, query.data(), query.size(), 0);
    if (sent < 0) {
        perror("[dns_lookup_with_server] sendto() failed");
        return false;
    }
    if (opt_debug)
        log_message(LOG_DEBUG, "[dns_lookup_with_server] Sent %d bytes to server %s", static_cast<int>(sent),
                    server.address.c_str());
    int ms = query_timeout_ms.load();
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Datagrams that are not the answer to this query are skipped.
    for (int tries = 0; tries < 8; tries++) {
        ssize_t n = recv(fd, reply->data(), reply->size(), 0);
        if (n <= 0) {
            perror("[dns_lookup_with_server] recvfrom() timed out or failed");
            return false;
        }
        if (opt_debug)
            log_message(LOG_DEBUG, "[dns_lookup_with_server] Received %d bytes from server %s", static_cast<int>(n),
                        server.address.c_str());
        *got = static_cast<size_t>(n);
        if (*got < dns_header_bytes || reply_has_our_id(reply->data(), query))
            return true;
        log_message(LOG_DEBUG, "[dns_lookup_with_server] reply does not match the query, ignored");
    }
    return false;
}
}  // namespace

std::string dns_lookup_with_server(const char *host, const dns_server &server)
{
    std::vector<uint8_t> reply(dns_buffer_bytes), qname;
    if (opt_debug)
        log_message(LOG_DEBUG, "[dns_lookup_with_server] Trying to resolve '%s' using DNS server %s", host,
                    server.address.c_str());
    if (!encode_qname(host, &qname)) {
        log_message(LOG_DEBUG, "[dns_lookup_with_server] host name cannot be queried");
        return {};
    }
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, 0) != sizeof id)
        id = static_cast<uint16_t>(getpid() ^ time(nullptr));
    std::vector<uint8_t> query = build_query(qname, id);

    fd_closer sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.fd < 0) {
        perror("[dns_lookup_with_server] socket() failed");
        return {};
    }
    size_t len = 0;
    if (!exchange(sock.fd, server, query, &reply, &len))
        return {};
    return reply_first_a(reply.data(), len, query);
}

std::string dns_parse_reply(const uint8_t *reply, size_t len, const char *host, uint16_t id)
{
    std::vector<uint8_t> qname;
    if (!encode_qname(host, &qname))
        return {};
    std::vector<uint8_t> query = build_query(qname, id);
    if (len >= dns_header_bytes && !reply_has_our_id(reply, query))
        return {};
    return reply_first_a(reply, len, query);
}

namespace {
// The checks after a datagram came back: whole header, our question, then
// the first A record of the answers.
std::string reply_first_a(const uint8_t *reply, size_t len, const std::vector<uint8_t> &query)
{
    if (len < dns_header_bytes) {
        log_message(LOG_DEBUG, "[dns_lookup_with_server] DNS response too short for header");
        return {};
    }
    unsigned ancount = read16(reply + 6);
    if (opt_debug)
        log_message(LOG_DEBUG, "[dns_lookup_with_server] Answer count: %d", ancount);
    if (len <= query.size()) {
        log_message(LOG_DEBUG, "[dns_lookup_with_server] DNS response too short for question section");
        return {};
    }
    if (!reply_has_our_question(reply, query)) {
        log_message(LOG_DEBUG, "[dns_lookup_with_server] reply is for another question, ignored");
        return {};
    }
    std::string ip = first_a_record(reply, len, query.size(), ancount);
    if (ip.empty() && opt_debug)
        log_message(LOG_DEBUG, "[dns_lookup_with_server] No A record found in answer");
    return ip;
}
}  // namespace

std::vector<dns_server> dns_read_resolv_conf(const char *path)
{
    std::vector<dns_server> servers;
    FILE *f = fopen(path, "r");
    if (!f)
        return servers;
    char line[256];
    while (servers.size() < 2 && fgets(line, sizeof line, f)) {
        if (strncmp(line, "nameserver", 10) != 0)
            continue;
        const char *p = line + 10;
        p += strspn(p, " \t");
        size_t n = strcspn(p, "\t\n ");
        if (n >= 1 && n <= 63)
            servers.push_back({std::string(p, n), 53});
    }
    fclose(f);
    return servers;
}

bool dns_name_never_resolves(const char *host)
{
    static const char suffix[] = "invalid";
    size_t len = strlen(host);
    while (len > 0 && host[len - 1] == '.')
        len--;   // a fully qualified form ends in a dot
    const size_t n = sizeof suffix - 1;
    if (len < n || strncasecmp(host + len - n, suffix, n) != 0)
        return false;
    return len == n || host[len - n - 1] == '.';
}

std::string resolve_with_custom_dns(const char *host)
{
    in_addr literal;
    if (inet_pton(AF_INET, host, &literal) == 1)
        return host;   // an address literal never goes to a name server
    if (dns_name_never_resolves(host))
        return {};
    std::vector<dns_server> servers;
    {
        std::lock_guard<std::mutex> g(servers_lock);
        servers = server_override;
    }
    if (servers.empty()) {
        servers = dns_read_resolv_conf(platform_path("/etc/resolv.conf").c_str());
        servers.push_back({TARVIC_FALLBACK_DNS, 53});
    }
    for (const dns_server &s : servers) {
        std::string ip = dns_lookup_with_server(host, s);
        if (!ip.empty())
            return ip;
    }
    return {};
}

void dns_set_servers(const std::vector<dns_server> &servers)
{
    std::lock_guard<std::mutex> g(servers_lock);
    server_override = servers;
}

void dns_set_timeout_ms(int ms)
{
    query_timeout_ms = ms > 0 ? ms : 2000;
}

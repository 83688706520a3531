// Fuzz target: the downloaded dev-fee candidate list (devfee_parse_candidates)
// and what the pool selection reads from each candidate before it connects
// anywhere: host and port (split_url_host_port, stratum_url_host_port).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devfee_pool.h"
#include "stratum.h"
#include "fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Bodies larger than the list limit are skipped, so only sizes the parser accepts are
    // exercised.
    if (size > devfee_list_max_bytes)
        return 0;
    const std::string body(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> candidates = devfee_parse_candidates(body);
    // CR and LF are counted separately, so "a\r\nb" counts two line ends and allows at most three
    // candidates.
    size_t line_ends = 0;
    for (char c : body)
        line_ends += c == '\r' || c == '\n';
    require(candidates.size() <= line_ends + 1, "at most one candidate a line");
    for (const std::string &c : candidates) {
        require(!c.empty() && c[0] != ' ' && c[0] != '\t' && c[0] != '#', "blank lines and comments dropped");
        require(c.find_first_of("\r\n") == std::string::npos, "a candidate is one line");
        char host[256];
        // The 'x' fill makes a missing NUL terminator visible, and the -5 sentinel shows whether a
        // refused URL wrote a port.
        memset(host, 'x', sizeof host);
        int port = -5;
        if (split_url_host_port(c.c_str(), host, &port) == 0)
            require(memchr(host, 0, sizeof host) != nullptr, "host fits its buffer");
        else
            require(port == -5, "a refused URL leaves the port alone");
        std::string checked_host;
        int checked_port = 0;
        // A host and port taken from a candidate must be non-empty and lie within 1 to 65535.
        if (stratum_url_host_port(c.c_str(), &checked_host, &checked_port))
            require(!checked_host.empty() && checked_port > 0 && checked_port < 65536, "a usable host and port");
    }
    return 0;
}

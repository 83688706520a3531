// The one URL splitter: scheme, credentials, host, port and path.
#include "url.h"

#include <cstring>
#include <strings.h>

namespace {
// host[:port] as written: an IPv6 literal runs to its closing bracket, any
// other host to the first colon.
void split_host_port(const std::string &hostport, url_parts *u)
{
    size_t after_host;
    // With "[::1]:3333", host is "::1", after_host is 5 and port is "3333". An unclosed "[::1"
    // takes the rest as host, with no port.
    if (!hostport.empty() && hostport[0] == '[') {
        u->bracketed = true;
        size_t close = hostport.find(']');
        u->host = hostport.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        after_host = close == std::string::npos ? hostport.size() : close + 1;
        if (after_host < hostport.size() && hostport[after_host] != ':')
            return;   // text after the bracket that is no port: neither host nor port
    } else {
        // With "pool:443", host is "pool" and port is "443". Without a colon the whole text is the
        // host. "host:" sets has_port with an empty port.
        after_host = hostport.find(':');
        u->host = hostport.substr(0, after_host);
    }
    if (after_host < hostport.size()) {
        u->has_port = true;
        u->port = hostport.substr(after_host + 1);
    }
}
}  // namespace

url_parts url_split(const std::string &url, url_credentials rule)
{
    url_parts u;
    size_t sep = url.find("://");
    size_t start = 0;
    if (sep != std::string::npos) {
        u.has_scheme = true;
        u.scheme = url.substr(0, sep);
        start = sep + 3;
    }
    size_t at;
    // through_last_at takes the last '@' anywhere, even in a path or query. The other rule only
    // looks before the first '/', '?' or '#' after the scheme.
    if (rule == url_credentials::through_last_at) {
        at = url.rfind('@');
    } else {
        size_t authority_end = url.find_first_of("/?#", start);
        at = url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
        // When the authority is empty, authority_end - 1 would point back into the scheme
        // separator, so any '@' found there is discarded.
        if (authority_end == start)
            at = std::string::npos;
    }
    // at >= start rejects an '@' lying inside the scheme. Credentials without ':' give a user but
    // no password.
    if (at != std::string::npos && at >= start) {
        u.has_credentials = true;
        std::string creds = url.substr(start, at - start);
        size_t colon = creds.find(':');
        u.has_password = colon != std::string::npos;
        u.user = creds.substr(0, colon);
        if (u.has_password)
            u.pass = creds.substr(colon + 1);
        start = at + 1;
    }
    // address keeps the path. Only the text before the first '/', '?' or '#' is split into host
    // and port.
    u.address = url.substr(start);
    size_t path_at = u.address.find_first_of("/?#");
    if (path_at != std::string::npos)
        u.path = u.address.substr(path_at);
    split_host_port(u.address.substr(0, path_at), &u);
    return u;
}

const char *url_after_scheme(const char *url)
{
    // The result points into the caller's own buffer. Without "://" it is the whole input.
    const char *sep = strstr(url, "://");
    return sep ? sep + 3 : url;
}

std::string url_without_credentials(const std::string &url)
{
    url_parts u = url_split(url);
    if (!u.has_credentials)
        return url;
    // A URL without a scheme comes back as host, port and path only.
    return (u.has_scheme ? u.scheme + "://" : std::string()) + u.address;
}

bool url_scheme_is(const url_parts &u, const char *scheme)
{
    // Comparison ignores case. A URL without a scheme never matches.
    return u.has_scheme && strcasecmp(u.scheme.c_str(), scheme) == 0;
}

// One reading of a URL for every place that takes one apart: pool and node
// URLs from the command line, the API's seturl, fail-over backups, the
// dev-fee pool list and the rewards service. The parser only splits text;
// each caller decides what it accepts (schemes, port range, host rules).
#pragma once
#include <string>

// Where the credentials end. A URL on the command line may carry a password
// holding '/', '?' or '#', so there the credentials run to the last '@'; a
// URL a peer or a list gives ends its authority at the first '/', '?' or '#'.
enum class url_credentials { authority, through_last_at };

struct url_parts {
    bool has_scheme = false;
    std::string scheme;           // the text before the first "://", as written
    bool has_credentials = false; // user[:pass]@ before the host
    std::string user;
    bool has_password = false;    // a colon in the credentials
    std::string pass;
    std::string address;          // all after the credentials: host, port and path as written
    std::string host;             // an IPv6 literal without its brackets
    bool bracketed = false;       // the host is written in brackets ([::1])
    bool has_port = false;        // a colon follows the host
    std::string port;             // as written, up to the path: may be empty or no number
    std::string path;             // from the first '/', '?' or '#' after the host; empty when none
};

url_parts url_split(const std::string &url, url_credentials rule = url_credentials::authority);
// The text after the first "://", or the whole URL when it has none.
const char *url_after_scheme(const char *url);
// The URL with its credentials left out, for the log.
std::string url_without_credentials(const std::string &url);
// Is the scheme this one, letters in any case?
bool url_scheme_is(const url_parts &u, const char *scheme);

// The URL splitter every URL reader uses: the forms pools, nodes, lists and
// the command line give, and the text that is no URL at all.
#include <gtest/gtest.h>

#include <string>

#include "url.h"

namespace {
std::string fields(const url_parts &u)
{
    std::string out = u.has_scheme ? "scheme=" + u.scheme : "no-scheme";
    if (u.has_credentials)
        out += " user=" + u.user + (u.has_password ? " pass=" + u.pass : "");
    out += " host=" + u.host + (u.bracketed ? " []" : "");
    if (u.has_port)
        out += " port=" + u.port;
    if (!u.path.empty())
        out += " path=" + u.path;
    return out;
}
}  // namespace

TEST(url_split, the_forms_that_reach_it)
{
    struct {
        const char *url;
        url_credentials rule;
        const char *expect;
    } cases[] = {
        {"stratum+tcp://127.0.0.1:3333", url_credentials::authority, "scheme=stratum+tcp host=127.0.0.1 port=3333"},
        {"STRATUM+TCPS://pool:443", url_credentials::authority, "scheme=STRATUM+TCPS host=pool port=443"},
        {"ws://[::1]:8080/json_rpc", url_credentials::authority, "scheme=ws host=::1 [] port=8080 path=/json_rpc"},
        {"wss://[fe80::1%25eth0]", url_credentials::authority, "scheme=wss host=fe80::1%25eth0 []"},
        {"http://[::1]x:1", url_credentials::authority, "scheme=http host=::1 []"},      // no port after the bracket
        {"stratum+tcp://u.w:p@h:1", url_credentials::authority, "scheme=stratum+tcp user=u.w pass=p host=h port=1"},
        {"ws://u@h/p@q", url_credentials::authority, "scheme=ws user=u host=h path=/p@q"},   // '@' in the path
        {"ws://a@b@h", url_credentials::authority, "scheme=ws user=a@b host=h"},              // the last '@' ends them
        {"ws://u:p/w@h", url_credentials::authority, "scheme=ws host=u port=p path=/w@h"},
        {"ws://u:p/w@h", url_credentials::through_last_at, "scheme=ws user=u pass=p/w host=h"},   // '/' in a password
        {"h:3333", url_credentials::authority, "no-scheme host=h port=3333"},
        {"https://list.example/strata.txt", url_credentials::authority,
         "scheme=https host=list.example path=/strata.txt"},
        {"ws://node?x=1#f", url_credentials::authority, "scheme=ws host=node path=?x=1#f"},
        {"stratum+tcps://h:", url_credentials::authority, "scheme=stratum+tcps host=h port="},
        {"stratum+tcp://h:12ab", url_credentials::authority, "scheme=stratum+tcp host=h port=12ab"},
        {"", url_credentials::authority, "no-scheme host="},
        {"://", url_credentials::authority, "scheme= host="},
        {"not a url", url_credentials::authority, "no-scheme host=not a url"},
        {"@", url_credentials::through_last_at, "no-scheme user= host="},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fields(url_split(c.url, c.rule)), c.expect) << c.url;
}

TEST(url_split, log_form_and_scheme_helpers)
{
    struct { const char *url, *shown; } cases[] = {
        {"stratum+tcp://user:secret@127.0.0.1:3333", "stratum+tcp://127.0.0.1:3333"},
        {"ws://user@[::1]:8080/json_rpc?a@b", "ws://[::1]:8080/json_rpc?a@b"},
        {"user:secret@host:1", "host:1"},
        {"ws://host/path@x", "ws://host/path@x"},
        {"stratum+tcp://127.0.0.1:2", "stratum+tcp://127.0.0.1:2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(url_without_credentials(c.url), c.shown) << c.url;
    EXPECT_STREQ(url_after_scheme("ws://h:1/p"), "h:1/p");
    EXPECT_STREQ(url_after_scheme("h:1"), "h:1");
    EXPECT_TRUE(url_scheme_is(url_split("WS://h"), "ws"));
    EXPECT_FALSE(url_scheme_is(url_split("wss://h"), "ws"));
    EXPECT_FALSE(url_scheme_is(url_split("h:1"), ""));
}

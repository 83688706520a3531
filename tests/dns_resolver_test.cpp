// Own DNS resolver against a fake name server on 127.0.0.1: answers, hostile
// and lying replies, the server order, resolv.conf parsing.
#include <gtest/gtest.h>

#include "dns.h"
#include "fakes/fake_peer.h"
#include "run_process.h"

namespace {
class dns_test : public testing::Test {
protected:
    static fake_peer *server;
    static void SetUpTestSuite()
    {
        server = new fake_peer;
        ASSERT_TRUE(server->start("fake_dns.py", {}));
        dns_set_timeout_ms(300);
    }
    static void TearDownTestSuite()
    {
        delete server;
        dns_set_servers({});
        dns_set_timeout_ms(0);
    }
    dns_server fake() const { return {"127.0.0.1", static_cast<uint16_t>(server->port)}; }

    // The QNAME bytes (hex) of the next query the fake saw.
    std::string next_qname_hex()
    {
        std::string line;
        while (server->next_line(&line, 2000))
            if (line.rfind("QUERY ", 0) == 0) {
                std::string hex = line.substr(6);
                return hex.substr(24, hex.size() - 24 - 8);   // header 12 bytes, type and class 4
            }
        return {};
    }
};
fake_peer *dns_test::server;
}  // namespace

TEST_F(dns_test, answers_and_hostile_replies)
{
    struct { const char *host, *expect; } cases[] = {
        {"a.test", "10.1.2.3"},
        {"cname.test", "10.4.5.6"},        // CNAME first, then the A record
        {"badlen.test", ""},               // A record with 5 data bytes is passed over
        {"noans.test", ""},
        {"short.test", ""},                // 11 bytes: shorter than a header
        {"trunc.test", ""},                // record header cut off
        {"lying.test", ""},                // 50 answers claimed, one cut short
        {"wrongid.test", ""},              // another query's id: ignored until the time-out
        {"other.test", ""},                // another question
    };
    for (auto &c : cases) {
        EXPECT_EQ(dns_lookup_with_server(c.host, fake()), c.expect) << c.host;
        next_qname_hex();
    }
}

TEST_F(dns_test, query_name_encoding)
{
    EXPECT_EQ(dns_lookup_with_server("single", fake()), "10.9.9.9");
    EXPECT_EQ(next_qname_hex(), "0673696e676c6500");
    EXPECT_EQ(dns_lookup_with_server("pool.example.org.", fake()), "10.9.9.9");
    EXPECT_EQ(next_qname_hex(), "04706f6f6c076578616d706c65036f726700");
    // Names that cannot be encoded are never sent.
    for (std::string bad : {std::string("a..b"), std::string(64, 'x') + ".org", std::string(""), std::string(".")})
        EXPECT_EQ(dns_lookup_with_server(bad.c_str(), fake()), "") << bad;
    EXPECT_EQ(dns_lookup_with_server("a.test", fake()), "10.1.2.3");
    EXPECT_EQ(next_qname_hex(), "0161047465737400");
}

TEST_F(dns_test, server_order_literals_and_fallback_list)
{
    // A server that does not answer (closed port) is followed by the next.
    fake_peer closed;
    ASSERT_TRUE(closed.start("fake_dns.py", {}));
    uint16_t dead_port = static_cast<uint16_t>(closed.port);
    closed.stop();
    dns_set_servers({{"127.0.0.1", dead_port}, {"::1", 53}, fake()});
    EXPECT_EQ(resolve_with_custom_dns("a.test"), "10.1.2.3");
    next_qname_hex();
    // An address literal is returned without a query: the next query the
    // fake sees is the one for b.test.
    EXPECT_EQ(resolve_with_custom_dns("127.0.0.1"), "127.0.0.1");
    // Neither is a placeholder host under the special-use "invalid" domain.
    EXPECT_EQ(resolve_with_custom_dns("devfee-pool.invalid"), "");
    EXPECT_EQ(resolve_with_custom_dns("b.test"), "10.9.9.9");
    EXPECT_EQ(next_qname_hex(), "0162047465737400");
    dns_set_servers({{"127.0.0.1", dead_port}});
    EXPECT_EQ(resolve_with_custom_dns("a.test"), "");
    dns_set_servers({});
}

TEST(dns_special_use, invalid_domain_never_resolves)
{
    for (const char *name : {"invalid", "x.invalid", "a.b.INVALID", "pool.invalid."})
        EXPECT_TRUE(dns_name_never_resolves(name)) << name;
    for (const char *name : {"notinvalid", "invalid.example", "pool.example", "127.0.0.1", ""})
        EXPECT_FALSE(dns_name_never_resolves(name)) << name;
}

TEST(dns_resolv_conf, first_two_nameservers_without_comments)
{
    std::string dir = make_temp_dir("dns_resolv_conf");
    write_file(dir + "/resolv.conf", "# comment\nsearch example.org\nnameserver\t 10.0.0.1 # first\n"
                                     "nameserver " + std::string(64, '1') + "\nnameserver 10.0.0.2\n"
                                     "nameserver 10.0.0.3\n");
    auto servers = dns_read_resolv_conf((dir + "/resolv.conf").c_str());
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].address, "10.0.0.1");
    EXPECT_EQ(servers[1].address, "10.0.0.2");
    EXPECT_EQ(servers[0].port, 53);
    EXPECT_TRUE(dns_read_resolv_conf((dir + "/missing").c_str()).empty());
}

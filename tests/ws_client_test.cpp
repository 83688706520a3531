// WebSocket client connection against the fake node on 127.0.0.1: the
// opening handshake and its checks, chunks of long messages, pings answered,
// fragmented and dribbled frames, the close handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_process.h"
#include "ws.h"

namespace {
// Every test, and the dead-port check below, starts its own fake node process from this one
// script.
const std::string node_script = std::string(TARVIC_TEST_DIR) + "/fakes/xelis_node.py";

// Each test owns one fake node; url stays empty until start() has run, so start must come before
// any ws_connect.
struct ws_client_test : testing::Test {
    fake_process node;
    std::string url;

    void start(std::vector<std::string> args = {})
    {
        // Arguments go to the script and shape its behaviour, as --bad-accept or --template-hex
        // 70000 do in the tests below.
        ASSERT_TRUE(node.start(node_script, args));
        int port = fake_port(node);
        ASSERT_GT(port, 0);
        // The path /json_rpc is the one the node accepts; the refusal test swaps it for /other to
        // get a 404.
        url = "ws://127.0.0.1:" + std::to_string(port) + "/json_rpc";
    }

    // Next whole message, waiting up to timeout_ms.
    static ws_result next(ws_conn *c, std::string *msg, unsigned *flags, int timeout_ms = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Polls rather than blocks: WS_AGAIN means no whole message yet, so it waits up to 100 ms
        // for the socket and tries again.
        for (;;) {
            ws_result r = ws_recv_message(c, msg, flags);
            // Any other result is returned at once; once the deadline has passed, WS_AGAIN itself
            // is returned, so a timeout shows as WS_AGAIN.
            if (r != WS_AGAIN || std::chrono::steady_clock::now() > deadline)
                return r;
            ws_wait_readable(c, 100);
        }
    }

    static bool send_text(ws_conn *c, const std::string &text)
    {
        size_t sent = 0;
        // A send counts only if it reports WS_OK and took every byte; a partial write counts as
        // failure.
        return ws_send(c, text.data(), text.size(), &sent, WS_TEXT) == WS_OK && sent == text.size();
    }
};

// The node logs this as "SUBSCRIBE 100 True" and answers with the same id 100.
const char *subscribe = R"({"jsonrpc":"2.0","method":"subscribe","id":100,"params":{"notify":"new_block"}})";
}  // namespace

TEST_F(ws_client_test, handshake_then_request_and_reply)
{
    start();
    char err[256] = "";
    ws_conn *c = ws_connect(url.c_str(), nullptr, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    // The node logs each handshake it completes, with the requested path.
    EXPECT_EQ(node.wait_for("HANDSHAKE"), "HANDSHAKE /json_rpc tarvic");
    ASSERT_TRUE(send_text(c, subscribe));
    EXPECT_EQ(node.wait_for("SUBSCRIBE"), "SUBSCRIBE 100 True");
    std::string msg;
    unsigned flags = 0;
    ASSERT_EQ(next(c, &msg, &flags), WS_OK);
    EXPECT_EQ(flags, WS_TEXT);
    EXPECT_EQ(msg, R"({"jsonrpc":"2.0","id":100,"result":true})");
    ws_conn_free(c);
}

TEST_F(ws_client_test, refuses_bad_handshakes_and_urls)
{
    start({"--bad-accept"});
    char err[256] = "";
    // With --bad-accept the node answers with a wrong Sec-WebSocket-Accept, which ws_connect
    // rejects.
    EXPECT_EQ(ws_connect(url.c_str(), nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "handshake with a wrong Sec-WebSocket-Accept");
    std::string wrong_path = url.substr(0, url.rfind('/')) + "/other";
    EXPECT_EQ(ws_connect(wrong_path.c_str(), nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "server refused the upgrade (HTTP status 404)");
    // A CR LF in the URL would add a header line to the upgrade request, so ws_connect refuses the
    // URL.
    EXPECT_EQ(ws_connect((url + "\r\nX-Injected: 1").c_str(), nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "URL holds a blank or control character");
    EXPECT_EQ(ws_connect("http://127.0.0.1:1/", nullptr, err, sizeof err), nullptr);
    // Only the bad-accept and wrong-path attempts reached the node's handshake; the injected URL
    // never did.
    EXPECT_EQ(node.count("HANDSHAKE"), 2);
    fake_process closed;    // nothing listens on a port the fake has released
    ASSERT_TRUE(closed.start(node_script, {}));
    int port = fake_port(closed);
    // Once stopped, the fake has released its port, so the connect below is refused and err must
    // still hold a text.
    closed.stop();
    std::string dead = "ws://127.0.0.1:" + std::to_string(port) + "/json_rpc";
    EXPECT_EQ(ws_connect(dead.c_str(), nullptr, err, sizeof err), nullptr);
    EXPECT_NE(err[0], '\0');
}

TEST_F(ws_client_test, long_fragmented_dribbled_message_comes_whole_and_in_chunks)
{
    start({"--template-hex", "70000"});    // a reply over 65,535 bytes: 64-bit length
    char err[256] = "";
    ws_conn *c = ws_connect(url.c_str(), nullptr, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    // Fragment mode splits the reply into several frames with a ping between them, and dribble
    // mode sends it in small pieces, so reads often return WS_AGAIN.
    ASSERT_TRUE(node.command("fragment on"));
    ASSERT_TRUE(node.command("dribble on"));
    const std::string req = R"({"jsonrpc":"2.0","method":"get_block_template","id":200,"params":{"address":"xel:a"}})";
    ASSERT_TRUE(send_text(c, req));
    // The ping between the fragments comes first and is answered by ws_recv itself.
    std::string msg;
    unsigned flags = 0;
    ASSERT_EQ(next(c, &msg, &flags), WS_OK);
    EXPECT_EQ(flags, WS_PING);
    EXPECT_EQ(msg, "mid");
    EXPECT_EQ(node.wait_for("PONG"), "PONG mid");
    // Then the message in chunks of 4,000 bytes.
    char buf[4000];
    std::string whole;
    size_t expected_offset = 0;
    for (;;) {
        size_t n = 0;
        const ws_frame_meta *meta = nullptr;
        // Each call hands over at most sizeof buf bytes; meta->offset is where the chunk starts in
        // the whole message and bytesleft what is still to come.
        ws_result r = ws_recv(c, buf, sizeof buf, &n, &meta);
        if (r == WS_AGAIN) {
            ws_wait_readable(c, 100);
            continue;
        }
        ASSERT_EQ(r, WS_OK) << ws_last_error(c);
        EXPECT_EQ(meta->flags, WS_TEXT);
        // Offsets run on across fragment boundaries: a 70,100-byte reply would come as 17 full
        // chunks (0 to 68,000) and a last one of 2,100 at offset 68,000.
        EXPECT_EQ(meta->offset, expected_offset);
        EXPECT_EQ(meta->len, n);
        whole.append(buf, n);
        expected_offset += n;
        if (!meta->bytesleft)
            break;
        // Every chunk but the last fills the buffer.
        EXPECT_EQ(n, sizeof buf);
    }
    EXPECT_GT(whole.size(), 70000u);
    EXPECT_EQ(whole.rfind(R"({"jsonrpc":"2.0","id":200,"result":{"template":")", 0), 0u);
    EXPECT_EQ(whole.back(), '}');
    ws_conn_free(c);
}

TEST_F(ws_client_test, server_ping_and_close_are_answered)
{
    start();
    char err[256] = "";
    ws_conn *c = ws_connect(url.c_str(), nullptr, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    ASSERT_TRUE(node.command("ping"));
    std::string msg;
    unsigned flags = 0;
    ASSERT_EQ(next(c, &msg, &flags), WS_OK);
    EXPECT_EQ(flags, WS_PING);
    EXPECT_EQ(node.wait_for("PONG"), "PONG hello");
    ASSERT_TRUE(node.command("close"));
    ASSERT_EQ(next(c, &msg, &flags), WS_OK);
    EXPECT_EQ(flags, WS_CLOSE);
    // The close payload is the status code in two big-endian bytes: 0x03e9 is 1001.
    EXPECT_EQ(msg, std::string("\x03\xe9", 2));
    EXPECT_EQ(node.wait_for("CLOSE"), "CLOSE 1001");    // our echo of the close frame
    // After the close handshake, receiving reports WS_CLOSED and any further send fails.
    EXPECT_EQ(next(c, &msg, &flags), WS_CLOSED);
    size_t sent = 0;
    EXPECT_EQ(ws_send(c, "x", 1, &sent, WS_TEXT), WS_ERROR);
    ws_conn_free(c);
}

TEST_F(ws_client_test, peer_that_vanishes_is_reported_closed)
{
    start();
    char err[256] = "";
    ws_conn *c = ws_connect(url.c_str(), nullptr, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    node.stop();
    std::string msg;
    unsigned flags = 0;
    ws_result r = next(c, &msg, &flags);
    // A vanished peer may show as an orderly end of stream or as a socket error, so either result
    // passes.
    EXPECT_TRUE(r == WS_CLOSED || r == WS_ERROR) << r;
    ws_conn_free(c);
}

// The node client sends (requests, found blocks) on the work I/O and other
// threads while its receiver thread reads the same connection, and each logs
// the connection's error text when its call fails. On a closing connection
// every call fails: the texts each thread reads are whole, never torn by the
// other thread's failure.
TEST_F(ws_client_test, error_text_is_whole_while_another_thread_fails_on_the_connection)
{
    start();
    char err[256] = "";
    ws_conn *c = ws_connect(url.c_str(), nullptr, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    size_t sent = 0;
    // Sending our own close with status 1000 (0x03e8) puts the connection into its closing state
    // before either thread starts.
    ASSERT_EQ(ws_send(c, "\x03\xe8", 2, &sent, WS_CLOSE), WS_OK);
    EXPECT_EQ(node.wait_for("CLOSE"), "CLOSE 1000");
    constexpr int rounds = 300;
    auto sender = [c](std::vector<std::string> *texts) {
        for (int i = 0; i < rounds; i++) {
            size_t n = 0;
            if (ws_send(c, "x", 1, &n, WS_TEXT) != WS_OK)
                texts->push_back(ws_last_error(c));
        }
    };
    // The receiver mixes receives and sends, so both kinds of call fail on the connection at once.
    auto receiver = [c](std::vector<std::string> *texts) {
        for (int i = 0; i < rounds; i++) {
            std::string msg;
            unsigned flags = 0;
            ws_result r = ws_recv_message(c, &msg, &flags);
            if (r == WS_CLOSED || r == WS_ERROR)
                texts->push_back(ws_last_error(c));
            size_t n = 0;
            if (ws_send(c, "y", 1, &n, WS_TEXT) != WS_OK)
                texts->push_back(ws_last_error(c));
        }
    };
    std::vector<std::string> sent_texts, received_texts;
    std::thread a(sender, &sent_texts), b(receiver, &received_texts);
    a.join();
    b.join();
    // Each of the sender's 300 sends must fail and record one text.
    EXPECT_EQ(sent_texts.size(), static_cast<size_t>(rounds)) << "a closing connection takes no frame";
    // A torn text would match neither message, so each recorded text is checked whole.
    for (const auto *texts : {&sent_texts, &received_texts})
        for (const std::string &t : *texts)
            EXPECT_TRUE(t == "connection is closing" || t == "connection closed by peer") << t;
    ws_conn_free(c);
}

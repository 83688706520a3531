// Monitoring API end to end: a benchmark-mode miner as a subprocess, asked
// over a plain socket and through a standard WebSocket client library.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.h"

namespace {
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

int connect_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes (or timeout_ms passes).
std::string read_to_end(int fd, int timeout_ms)
{
    std::string out;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return out;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// One plain request; the reply with its NUL, or "" (no reply / no server).
std::string plain_request(int port, const std::string &request, int timeout_ms = 8000)
{
    int fd = connect_local(port);
    if (fd < 0)
        return "";
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = read_to_end(fd, timeout_ms);
    close(fd);
    return out;
}

bool wait_until_listening(int port, int timeout_ms = 15000)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (steady::now() < deadline) {
        int fd = connect_local(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A python3 that has the websocket-client library (python3-websocket).
std::string websocket_python()
{
    for (const char *p : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
        if (access(p, X_OK) == 0 && run_process(p, {"-c", "import websocket"}, {}, 20000).exit_code == 0)
            return p;
    }
    return "";
}

// "REPLY <json>" or "ERROR ..." from the WebSocket client script.
std::string ws_request(const std::string &python, int port, const std::string &path,
                       const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args{std::string(TARVIC_TEST_DIR) + "/fakes/api_ws_client.py", std::to_string(port), path};
    args.insert(args.end(), extra.begin(), extra.end());
    process_result r = run_process(python, args, {}, 20000);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out + r.err;
}

std::map<std::string, std::string> summary_fields(const std::string &reply)
{
    std::map<std::string, std::string> f;
    std::string text = reply.c_str();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(";|", pos);
        std::string item = text.substr(pos, end - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            f[item.substr(0, eq)] = item.substr(eq + 1);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return f;
}

// Runs the miner; body gets its pid while it runs. The result holds what it
// printed and how it ended.
process_result run_miner(const std::vector<std::string> &args, const std::function<void(int)> &body,
                         int timeout_ms = 60000)
{
    auto trampoline = [](int pid, void *ctx) { (*static_cast<const std::function<void(int)> *>(ctx))(pid); };
    return run_process(TARVIC_EXE, args, {}, timeout_ms, trampoline,
                       const_cast<void *>(static_cast<const void *>(&body)));
}

std::vector<std::string> miner_args(int port, bool remote, const std::string &bind = "127.0.0.1")
{
    std::vector<std::string> a{"--benchmark", "-u", "hoosattest:x", "-t", "2", "--api-bind",
                               bind + ":" + std::to_string(port)};
    if (remote)
        a.push_back("--api-remote");
    return a;
}

TEST(api_server, summary_and_threads_over_plain_and_websocket)
{
    std::string python = websocket_python();
    int port = free_port();
    ASSERT_NE(port, 0);
    std::map<std::string, std::string> summary;
    std::string threads, ws_threads, ws_help, ws_quit, after_quit;
    process_result r = run_miner(miner_args(port, false), [&](int pid) {
        if (!wait_until_listening(port))
            return (void)kill(pid, SIGINT);
        // The summary is taken between two equal thread lists in which both
        // miners have a rate: no rate changed while it was made. Until each
        // miner has finished a pass its rate moves with every request, and on
        // a loaded machine the first pass can take many seconds.
        std::string s;
        for (auto deadline = steady::now() + 120s; steady::now() < deadline; std::this_thread::sleep_for(100ms)) {
            std::string before = plain_request(port, "threads");
            s = plain_request(port, "summary\n");
            threads = plain_request(port, "threads");
            std::string t = threads.c_str();
            size_t second = t.find("|CPU=1;KHS=");
            if (threads == before && t.rfind("CPU=0;KHS=", 0) == 0 && second != std::string::npos &&
                atof(t.c_str() + 10) > 0 && atof(t.c_str() + second + 11) > 0)
                break;
        }
        summary = summary_fields(s);
        summary["<last>"] = s.size() >= 2 ? s.substr(s.size() - 2) : s;
        if (!python.empty()) {
            ws_threads = ws_request(python, port, "threads", {"--protocol", "text"});
            ws_help = ws_request(python, port, "help");
            ws_quit = ws_request(python, port, "quit");   // no --api-remote: empty reply
        }
        after_quit = plain_request(port, "gpus");
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal_number << "\n" << r.out;

    EXPECT_EQ(summary["NAME"], "tarvic");
    EXPECT_EQ(summary["ALGO"], "hoohashv110");
    EXPECT_EQ(summary["CPUS"], "2");
    EXPECT_EQ(summary["<last>"], std::string("|\0", 2));
    double khs = atof(summary["KHS"].c_str());
    EXPECT_GT(khs, 0.0) << "the benchmark miners hash, so the rate is not 0";
    EXPECT_EQ(summary["ACC"], "0");
    EXPECT_GE(atoi(summary["UPTIME"].c_str()), 1);

    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads.back(), '\0');
    std::string t = threads.c_str();
    ASSERT_EQ(t.rfind("CPU=0;KHS=", 0), 0u) << t;
    size_t second = t.find("|CPU=1;KHS=");
    ASSERT_NE(second, std::string::npos) << t;
    EXPECT_EQ(t.find("CPU=2"), std::string::npos) << t;
    double k0 = atof(t.c_str() + 10), k1 = atof(t.c_str() + second + 11);
    EXPECT_GT(k0, 0.0) << t;
    EXPECT_GT(k1, 0.0) << t;
    EXPECT_NEAR(k0 + k1, khs, khs * 0.5) << "the summary rate is the miners' rates summed";

    EXPECT_EQ(after_quit, std::string(1, '\0')) << "a quit without --api-remote leaves the miner running";
    if (python.empty())
        GTEST_SKIP() << "no python3 with the websocket-client library (python3-websocket)";
    EXPECT_EQ(ws_threads.rfind("REPLY \"CPU=0;KHS=", 0), 0u) << ws_threads;
    EXPECT_NE(ws_threads.find("|CPU=1;KHS="), std::string::npos) << ws_threads;
    EXPECT_EQ(ws_help, "REPLY \"summary\\nthreads\\nseturl\\nquit\\ngpus\\n|\"");
    EXPECT_EQ(ws_quit, "REPLY \"\"");
}

// seturl and quit need --api-remote; a web page can reach the port only with
// an HTTP request (which carries an Origin header when it is a WebSocket one),
// so plain HTTP and anything with Origin is refused, while a bare command line
// over TCP and a WebSocket request without Origin are obeyed.
TEST(api_server, remote_control_over_plain_tcp_and_websocket_without_origin)
{
    std::string python = websocket_python();
    int port = free_port();
    ASSERT_NE(port, 0);
    const std::string refused = "error=not allowed over plain HTTP or with an Origin header|";
    std::string plain_url, http_quit, origin_quit, bad_url, good_url, alive, bye;
    process_result r = run_miner(miner_args(port, true), [&](int pid) {
        if (!wait_until_listening(port))
            return (void)kill(pid, SIGINT);
        plain_url = plain_request(port, "seturl|stratum+tcp://w:secret@127.0.0.1:1\n");
        http_quit = plain_request(port, "GET /quit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (!python.empty()) {
            origin_quit = ws_request(python, port, "quit", {"--origin", "http://page.example"});
            bad_url = ws_request(python, port, "seturl/ftp%3A%2F%2F127.0.0.1%3A1");
            good_url = ws_request(python, port, "seturl/stratum%2Btcp%3A%2F%2F127.0.0.1%3A2");
        }
        alive = plain_request(port, "help");
        bye = plain_request(port, "quit|");
    });
    EXPECT_EQ(plain_url, std::string("ok|") + '\0');
    EXPECT_EQ(http_quit, refused + '\0');
    EXPECT_EQ(alive.size(), 35u) << "refusals and a refused URL leave the miner running";
    EXPECT_EQ(bye, std::string("bye|") + '\0');
    EXPECT_EQ(r.exit_code, 1) << "quit ends through the orderly stop with code 1";
    EXPECT_NE(r.out.find("Cleaning up, please wait"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("API: quit from 127.0.0.1 refused"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("API: seturl from 127.0.0.1: stratum+tcp://w:x@127.0.0.1:1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("API: quit from 127.0.0.1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << "the URL's password never reaches the log";
    if (python.empty())
        GTEST_SKIP() << "no python3 with the websocket-client library (python3-websocket)";
    EXPECT_EQ(origin_quit, "REPLY \"" + refused + "\"");
    EXPECT_EQ(bad_url, "REPLY \"error=invalid URL|\"");
    EXPECT_EQ(good_url, "REPLY \"ok|\"");
}

TEST(api_server, silent_client_is_dropped)
{
    int port = free_port();
    ASSERT_NE(port, 0);
    std::string silent_saw = "<not run>", reply;
    double waited_s = 0;
    process_result r = run_miner(miner_args(port, false), [&](int pid) {
        if (wait_until_listening(port)) {
            int silent = connect_local(port);
            auto t0 = steady::now();
            reply = plain_request(port, "help", 15000);
            waited_s = std::chrono::duration<double>(steady::now() - t0).count();
            silent_saw = read_to_end(silent, 1000);
            close(silent);
        }
        kill(pid, SIGINT);
    });
    EXPECT_EQ(reply.size(), 35u) << "the next client is served once the silent one is dropped";
    EXPECT_LT(waited_s, 10.0);
    EXPECT_EQ(silent_saw, "") << "the silent client got no reply";
    EXPECT_EQ(r.exit_code, 0);
}

// Runs body in a child process inside a private network namespace, where
// listening on every address reaches no other host. Exit 77: no namespace.
int in_private_network(const std::function<std::string()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            uid_t uid = getuid();
            gid_t gid = getgid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
                _exit(77);
            auto put = [](const char *path, const std::string &text) {
                int fd = open(path, O_WRONLY);
                bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (fd >= 0)
                    close(fd);
                return ok;
            };
            put("/proc/self/setgroups", "deny");
            if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                _exit(77);
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strcpy(ifr.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
            _exit(77);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
            _exit(77);
        close(s);
        std::string failure = body();
        if (!failure.empty())
            fprintf(stderr, "%s\n", failure.c_str());
        _exit(failure.empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(api_server, allow_list_admits_only_listed_clients)
{
    int rc = in_private_network([] {
        std::string failure;
        struct {
            const char *list;
            bool admitted;
        } cases[] = {{"10.0.0.0/8,127.0.0.1/32", true}, {"10.0.0.0/8", false}, {"W:127.0.0.1", true},
                     {"W:10.0.0.0/8,R:127.0.0.0/8", true}, {"W:10.0.0.0/8", false}};
        for (const auto &c : cases) {
            int port = free_port();
            std::string reply;
            run_miner(miner_args(port, false, c.list), [&](int pid) {
                if (wait_until_listening(port))
                    reply = plain_request(port, "help", 3000);
                kill(pid, SIGINT);
            });
            if ((reply.size() == 35) != c.admitted)
                failure += std::string("list ") + c.list + ": got reply of " + std::to_string(reply.size()) + " bytes\n";
        }
        return failure;
    });
    if (rc == 77)
        GTEST_SKIP() << "no private network namespace here: a listener on every address is not tried outside one";
    EXPECT_EQ(rc, 0);
}
}  // namespace

namespace {
TEST(api_server, busy_port_is_retried_while_mining_goes_on)
{
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len), 0);
    int port = ntohs(a.sin_port);
    // The miner is stopped once it has logged the refused bind.
    const std::string retry = "API bind to port " + std::to_string(port) + " failed - trying again in 20sec";
    process_result r = run_until_output(TARVIC_EXE, miner_args(port, false), retry);
    close(busy);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(retry), std::string::npos) << r.out;
}
}  // namespace

// JSON configuration documents: files (good, bad JSON, wrong value kinds, not
// an object, unsafe permissions, self-nesting), configuration URLs served by
// a small HTTP server on 127.0.0.1 that the test runs, the second
// command-line pass, and the default file beside the executable.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "options.h"
#include "options_reset.h"
#include "run_process.h"

namespace {
// Every fixture is read from this directory and copied into the test's own temporary directory
// before use, so the copies' mode and owner can be set freely.
const std::string fixtures = std::string(TARVIC_TEST_DIR) + "/fixtures/config/";

// A private copy of a document, mode 0600 (as a user's own file would be).
std::string private_file(const std::string &dir, const std::string &name, const std::string &text)
{
    // Mode 0600 is set after writing, because the loader refuses a document that group or others
    // could write, as files_others_could_write_are_refused shows.
    std::string path = dir + "/" + name;
    write_file(path, text);
    chmod(path.c_str(), 0600);
    return path;
}

std::string fixture(const std::string &dir, const std::string &name)
{
    // Fixtures are copied rather than read in place, so each test controls the file's permissions
    // without touching the source tree.
    return private_file(dir, name, read_file(fixtures + name));
}

// What the loader printed while applying one document; diagnostics about the file itself go to
// err, per-option and fetch messages to out.
struct applied {
    std::string out, err;
};

// Applies a document through the same path as the -c option, with standard output and standard
// error both captured so the tests can check each stream separately.
applied apply_config(const std::string &source)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    apply_option('c', source.c_str(), nullptr);
    applied a;
    a.out = testing::internal::GetCapturedStdout();
    a.err = testing::internal::GetCapturedStderr();
    return a;
}

// Serves one canned HTTP reply per connection on 127.0.0.1 (port chosen by
// the kernel) until stopped.
class http_fake {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // serving thread starts last, so serve only sees fd_ and port_ once they are set.
    explicit http_fake(std::string body) : body_(std::move(body))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(fd_, 4);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ alone cannot end serve while it is blocked in accept; shutdown makes accept fail,
    // serve returns, and join finishes. Without the shutdown, join would wait forever.
    ~http_fake()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url(const char *path = "/conf.json") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_.load(); }

private:
    // Reads each request only up to the blank line that ends its headers and ignores its content,
    // then sends the same reply body to every client.
    void serve()
    {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[4096];
            std::string request;
            // A client that closes or errors before the header end also ends the read, and the
            // canned reply is still attempted.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            // Counted before replying, so requests() also counts a client that hangs up before
            // reading the answer.
            requests_++;
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                "\r\nConnection: close\r\n\r\n" + body_;
            // send may write only part of the reply, so the loop advances by what was sent.
            // MSG_NOSIGNAL turns a peer that has gone into an error instead of SIGPIPE.
            for (size_t off = 0; off < reply.size();) {
                ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            close(c);
        }
    }
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    // Both atomics are shared between the test thread and the serving thread.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

class config_file : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Configuration URLs in these tests must reach the fake directly.
        for (const char *v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        // With no_proxy set to "*", any proxy configured for the environment is bypassed for every
        // host, the loopback fake included.
        setenv("no_proxy", "*", 1);
    }
    void SetUp() override
    {
        // Options are global, so they are reset before and after each test; a value one test
        // applied would otherwise be seen by the next.
        reset_options();
        dir = make_temp_dir("config");
    }
    void TearDown() override { reset_options(); }
    std::string dir;
};
}  // namespace

TEST_F(config_file, good_file_applies_in_table_order)
{
    applied a = apply_config(fixture(dir, "good.json"));
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(opt_retries, 5);
    EXPECT_EQ(opt_timeout, 100);
    EXPECT_DOUBLE_EQ(opt_diff_factor, 0.5);
    EXPECT_TRUE(opt_debug);
    EXPECT_FALSE(opt_quiet);
    EXPECT_EQ(opt_cpu_threads, 0) << "\"threads\" is no long option name";
    EXPECT_EQ(opt_cpu_affinity, 3u);
    EXPECT_STREQ(rpc_url, "stratum+tcp://alice:x@127.0.0.1:3333");
    EXPECT_TRUE(have_stratum);
    EXPECT_STREQ(rpc_pass, "filepass");
    // "user" stands first in the document but its row comes after "stratum".
    EXPECT_STREQ(rpc_user, "xel:wallet.rig7");
    EXPECT_STREQ(user_worker, "rig7");
    // The password given in the file must not appear in anything the loader prints on standard
    // output.
    EXPECT_EQ(a.out.find("filepass"), std::string::npos);
}

TEST_F(config_file, value_kinds)
{
    applied a = apply_config(fixture(dir, "wrong_types.json"));
    for (const char *name : {"cpu-threads", "retries", "timeout", "scantime"})
        EXPECT_NE(a.out.find(std::string("JSON option ") + name + " invalid"), std::string::npos) << name << a.out;
    EXPECT_EQ(a.out.find("JSON option debug"), std::string::npos) << "a flag that is not true is skipped silently";
    EXPECT_EQ(a.out.find("JSON option quiet"), std::string::npos);
    EXPECT_FALSE(opt_debug || opt_quiet || opt_protocol);
    EXPECT_EQ(opt_cpu_threads, 0);
    EXPECT_EQ(opt_retries, -1);
    // A real is turned into text before it reaches the integer option, and "5.500000" is read as
    // 5.
    EXPECT_EQ(opt_retry_pause, 5) << "the real 5.5 is passed as 5.500000";

    // Each document is applied to freshly reset options: a string, an integer, a real cut to 5,
    // and a negative number all reach opt_retries.
    struct { const char *doc; int retries; } numbers[] = {
        {R"({"retries": "5"})", 5}, {R"({"retries": 5})", 5}, {R"({"retries": 5.5})", 5}, {R"({"retries": -1})", -1},
    };
    for (auto &c : numbers) {
        reset_options();
        apply_config(private_file(dir, "n.json", c.doc));
        EXPECT_EQ(opt_retries, c.retries) << c.doc;
    }
    reset_options();
    // All three keys set the same factor; the expected 1e-30 is the reciprocal of the 1e30
    // multiplier, the last of the three to take effect.
    apply_config(private_file(dir, "diff.json", R"({"diff": 0.5, "diff-factor": 4, "diff-multiplier": 1e30})"));
    EXPECT_DOUBLE_EQ(opt_diff_factor, 1e-30) << "huge reals are formatted whole";
}

TEST_F(config_file, same_stratum_comes_before_mrr)
{
    apply_config(private_file(dir, "m.json", R"({"mrr": true, "same-stratum": true})"));
    EXPECT_TRUE(opt_mrr && opt_same_stratum);
}

TEST_F(config_file, api_bind_takes_an_allow_list)
{
    // The text after the last colon is taken as the port (4060); everything before it, commas and
    // the subnet included, stays as the bind value.
    apply_config(private_file(dir, "b.json", R"({"api-bind": "W:127.0.0.1,10.0.0.0/8:4060"})"));
    EXPECT_STREQ(opt_api_bind, "W:127.0.0.1,10.0.0.0/8");
    EXPECT_EQ(opt_api_port, 4060);
}

TEST_F(config_file, unreadable_documents_apply_nothing)
{
    std::string bad = fixture(dir, "bad.json");
    applied a = apply_config(bad);
    EXPECT_EQ(a.err.find(bad + ":4: "), 0u) << a.err;
    EXPECT_EQ(opt_retries, -1);

    std::string list = fixture(dir, "not_object.json");
    a = apply_config(list);
    EXPECT_EQ(a.err, list + ": configuration is not a JSON object\n");

    a = apply_config(dir + "/missing.json");
    EXPECT_EQ(a.err.find("unable to open " + dir + "/missing.json: "), 0u) << a.err;
}

TEST_F(config_file, files_others_could_write_are_refused)
{
    std::string path = private_file(dir, "shared.json", R"({"retries": 4})");
    // 0620 lets the group write, 0602 others, 0666 both; each is refused and retries keep their
    // reset value of -1.
    for (mode_t mode : {0620, 0602, 0666}) {
        chmod(path.c_str(), mode);
        applied a = apply_config(path);
        EXPECT_EQ(a.err, path + ": configuration file refused: writable by group or others\n") << std::oct << mode;
        EXPECT_EQ(opt_retries, -1);
    }
    // 0644 is accepted: only write permission for group or others is refused, read permission is
    // not.
    chmod(path.c_str(), 0644);
    apply_config(path);
    EXPECT_EQ(opt_retries, 4);

    // The owner check runs only as root; the skip comes after the permission checks, so those have
    // already run.
    if (geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    reset_options();
    // Any uid other than the one running the test makes the file belong to another user.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    applied a = apply_config(path);
    EXPECT_EQ(a.err, path + ": configuration file refused: owned by another user\n");
    EXPECT_EQ(opt_retries, -1);
}

TEST_F(config_file, nesting_is_bounded)
{
    std::string path = dir + "/self.json";
    // A document whose config entry names its own path would include itself without end.
    private_file(dir, "self.json", "{\"config\": \"" + path + "\", \"retries\": 4}");
    applied a = apply_config(path);
    // The depth error is printed, yet retries is still 4: the document's other rows are applied
    // despite the refused nesting.
    EXPECT_NE(a.err.find(path + ": configuration documents nested too deeply\n"), std::string::npos);
    EXPECT_EQ(opt_retries, 4);

    std::string inner = private_file(dir, "inner.json", R"({"retries": 9, "timeout": 9})");
    // The nested document is applied where its config row stands, so retries 9 comes from it while
    // the outer timeout 20 overwrites its timeout 9.
    apply_config(private_file(dir, "outer.json", "{\"config\": \"" + inner + "\", \"timeout\": 20}"));
    EXPECT_EQ(opt_retries, 9);
    EXPECT_EQ(opt_timeout, 20) << "the outer document's later rows apply after the nested one";
}

TEST_F(config_file, configuration_url)
{
    http_fake server(read_file(fixtures + "remote.json"));
    applied a = apply_config(server.url());
    // One request only: the document is fetched once and not retried.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_STREQ(rpc_url, "stratum+tcp://127.0.0.1:4444");
    EXPECT_STREQ(rpc_user, "xel:remote");
    EXPECT_EQ(opt_cpu_threads, 3);

    reset_options();
    http_fake broken("{\"retries\": ");
    a = apply_config(broken.url());
    EXPECT_EQ(a.err.find(broken.url() + ":1: "), 0u) << a.err;
    EXPECT_EQ(opt_retries, -1);
}

TEST_F(config_file, configuration_url_failures_are_logged)
{
    http_fake empty("");
    applied a = apply_config(empty.url());
    // Fetch failures are logged on standard output, unlike file errors on standard error.
    EXPECT_NE(a.out.find("Empty data received for config"), std::string::npos) << a.out;

    // The body holds 2 MiB of filler, twice the 1 MiB limit on a fetched document.
    http_fake huge("{\"x\": \"" + std::string(2 << 20, 'a') + "\"}");
    a = apply_config(huge.url());
    EXPECT_NE(a.out.find("Remote config read failed: larger than 1 MiB"), std::string::npos) << a.out;

    int port;
    {
        http_fake gone("{}");
        port = std::stoi(gone.url().substr(17));
    }
    // The fake was destroyed when its block ended, so nothing listens on the port and the
    // connection fails.
    a = apply_config("http://127.0.0.1:" + std::to_string(port) + "/conf.json");
    EXPECT_NE(a.out.find("Remote config read failed: "), std::string::npos) << a.out;

    a = apply_config("file://" + fixture(dir, "good.json"));
    EXPECT_NE(a.out.find("Remote config read failed: "), std::string::npos) << "only http and https are fetched";
    EXPECT_EQ(opt_retries, -1);
}

// Only a regular file is read, in blocks, up to 1 MiB like a configuration URL.
TEST_F(config_file, large_documents_are_refused)
{
    // The filler alone is 1 MiB, so with the surrounding JSON the file is just over the limit, and
    // the retries row before the filler is not applied.
    std::string big = private_file(dir, "big.json", "{\"retries\": 4, \"x\": \"" + std::string(1 << 20, 'a') + "\"}");
    applied a = apply_config(big);
    EXPECT_EQ(a.err, big + ": configuration file refused: larger than 1 MiB\n");
    EXPECT_EQ(opt_retries, -1);
    // Passing the temporary directory itself tests a path that exists but is not a regular file.
    applied d = apply_config(dir);
    EXPECT_EQ(d.err, dir + ": configuration file refused: not a regular file\n");
}

// A configuration URL whose server accepts and never answers gives up at the
// total time limit (shortened here) and the run goes on.
TEST_F(config_file, silent_configuration_server_times_out)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);   // the kernel completes the connection; nobody ever answers
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/conf.json";

    // The shortened limits stay in force only while this fetch runs; they are reset below before
    // any assertion.
    config_set_fetch_limits(1, 2);
    // Shared pointers keep the flag and log alive for the detached thread even if the test returns
    // first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto log = std::make_shared<std::string>();
    std::thread([url, done, log] {
        testing::internal::CaptureStdout();
        apply_option('c', url.c_str(), nullptr);
        *log = testing::internal::GetCapturedStdout();
        *done = true;
    }).detach();   // on a hang the test fails and the thread is left behind
    bool returned = eventually([&] { return done->load(); }, 20000);
    // Limits are restored and the socket closed before ASSERT_TRUE, since a failed assertion
    // returns early and would otherwise leave the short limits for later tests.
    config_set_fetch_limits(0, 0);
    close(fd);
    ASSERT_TRUE(returned) << "the fetch never gave up";
    EXPECT_NE(log->find("Remote config read failed: "), std::string::npos) << *log;
}

TEST_F(config_file, command_line_wins_on_the_second_pass)
{
    command_line cl({"-r", "7", "-p", "clipass", "-u", "xel:cli"});
    // The first pass parses the command line before the file is applied; the second pass below is
    // what makes the command line win.
    cl.parse();
    apply_config(private_file(dir, "d.json", R"({"retries": 3, "pass": "filepass", "timeout": 60, "user": "xel:file"})"));
    // Between the passes the file's value overrides the command line's 7.
    EXPECT_EQ(opt_retries, 3);
    cl.parse();
    EXPECT_EQ(opt_retries, 7);
    EXPECT_STREQ(rpc_pass, "clipass");
    EXPECT_STREQ(rpc_user, "xel:cli");
    EXPECT_EQ(opt_timeout, 60) << "what the command line does not give stays from the file";
}

// The default file is looked up beside the executable as /proc/self/exe names
// it, not beside the command name: here /proc/self/exe (through the machine
// root) names a directory holding the file while argv[0] is the build tree.
TEST_F(config_file, default_file_beside_the_executable)
{
    std::string root = dir + "/root", bin = dir + "/bin", home = dir + "/home";
    for (const std::string &d : {root, root + "/proc", root + "/proc/self", bin, home})
        mkdir(d.c_str(), 0700);
    // With the platform root pointing at root, root/proc/self/exe is read as the running
    // executable, so the default file is looked for in bin; bin/tarvic itself never has to exist.
    ASSERT_EQ(symlink((bin + "/tarvic").c_str(), (root + "/proc/self/exe").c_str()), 0);
    std::string conf = private_file(bin, "halvard-conf.json", R"({"cpu-priority": 9})");
    std::map<std::string, std::string> env = {{"HOME", home}, {"TARVIC_PLATFORM_ROOT", root}};

    // A value the file holds is applied: here one that ends the run.
    process_result r = run_process(TARVIC_TESTBIN, {"-u", "xel:abc"}, env, 20000);
    // The file's cpu-priority of 9 ends the run with exit code 1 and the help hint, which shows
    // the file was found and applied.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Try `tarvic --help' for more information.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;

    // With group write added the file is refused, nothing from it is applied, and the run instead
    // fails for want of a URL.
    chmod(conf.c_str(), 0664);
    r = run_process(TARVIC_TESTBIN, {"-u", "xel:abc"}, env, 20000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(conf + ": configuration file refused: writable by group or others\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no URL supplied"), std::string::npos) << r.err;
}

// A configuration path that is a FIFO (or anything but a regular file) is
// refused at once, given with -c or found at the default place; it never
// holds the start-up.
TEST_F(config_file, fifo_is_refused_without_waiting)
{
    std::string home = dir + "/home";
    mkdir(home.c_str(), 0700);
    std::string given = dir + "/given.json", found = home + "\\.halvard\\halvard-conf.json";
    // Opening a FIFO for reading would block until a writer appeared, so a loader that opened it
    // would hold the run until run_process's time limit.
    ASSERT_EQ(mkfifo(given.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(found.c_str(), 0600), 0);
    std::map<std::string, std::string> env = {{"HOME", home}, {"TARVIC_PLATFORM_ROOT", make_machine_root("fifo")}};
    struct { std::vector<std::string> args; std::string path; int exit_code; } cases[] = {
        {{"-c", given, "-u", "foo:w"}, given, 2},   // then no network: code 2
        {{"-u", "xel:abc"}, found, 1},              // then no URL: code 1
    };
    // Each case checks both the refusal message for its path and the exit code of what fails after
    // it, which shows the run went on past the FIFO.
    for (auto &c : cases) {
        process_result r = run_process(TARVIC_TESTBIN, c.args, env, 20000);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.path << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.path + ": configuration file refused: not a regular file\n"), std::string::npos)
            << r.err;
    }
}

// Hoosat mines on stratum pools only: a node URL among the backups of the
// default file ends the run as it does from the command line, in the HOME
// form and beside the executable, as an -o list or as its own member.
TEST_F(config_file, default_file_backup_must_be_stratum_in_a_hoosat_run)
{
    // Each case puts one document in the home form or beside the executable and names the backup
    // URL that the run must reject.
    struct {
        bool in_home;
        const char *document;
        std::vector<std::string> more_args;
        const char *bad;
    } cases[] = {
        {true, R"({"stratum": "stratum+tcp://127.0.0.1:1,ws://127.0.0.1:2"})", {}, "ws://127.0.0.1:2"},
        {false, R"({"stratum": "stratum+tcp://127.0.0.1:1,http://127.0.0.1:2"})", {}, "http://127.0.0.1:2"},
        {false, R"({"stratum": "stratum+tcp://127.0.0.1:1", "backup-stratum": "https://127.0.0.1:2"})", {},
         "https://127.0.0.1:2"},
    };
    for (auto &c : cases) {
        // The same directories serve every case; mkdir on one that already exists fails
        // harmlessly.
        std::string root = dir + "/root", bin = dir + "/bin", home = dir + "/home";
        for (const std::string &d : {root, root + "/proc", root + "/proc/self", bin, home})
            mkdir(d.c_str(), 0700);
        // The link from the previous case is removed first, since symlink fails when its target
        // name already exists.
        unlink((root + "/proc/self/exe").c_str());
        ASSERT_EQ(symlink((bin + "/tarvic").c_str(), (root + "/proc/self/exe").c_str()), 0);
        // Both possible default files are removed so that only the current case's document is
        // found.
        unlink((bin + "/halvard-conf.json").c_str());
        unlink((home + "\\.halvard\\halvard-conf.json").c_str());
        if (c.in_home)
            private_file(dir, "home\\.halvard\\halvard-conf.json", c.document);
        else
            private_file(bin, "halvard-conf.json", c.document);
        std::map<std::string, std::string> env = {{"HOME", home},
                                                  {"TARVIC_PLATFORM_ROOT", root},
                                                  {"TARVIC_DEVFEE_LIST_URL", "http://127.0.0.1:1/list"},
                                                  {"TARVIC_DEVFEE_POOL", "stratum+tcp://127.0.0.1:1"}};
        std::vector<std::string> args = {"-u", "hoosattest:x", "-t", "1", "-b", "0"};
        args.insert(args.end(), c.more_args.begin(), c.more_args.end());
        process_result r = run_process(TARVIC_TESTBIN, args, env, 20000);
        EXPECT_EQ(r.exit_code, 1) << c.document << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("a Hoosat run needs a stratum pool URL -- '") + c.bad + "'\n"),
                  std::string::npos)
            << c.document << "\n" << r.err;
    }
}

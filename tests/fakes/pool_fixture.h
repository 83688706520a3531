// A fake pool (fake_pool.py) started for one test, plain or TLS, with a
// throw-away self-signed certificate made by the openssl command line.
#pragma once
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "run_process.h"

// The certificate is made once per process, on the first call, and names /CN=fake-pool with no
// subjectAltName for 127.0.0.1. An empty string means openssl failed, and callers must check for
// it before building paths.
inline const std::string &pool_cert_dir()
{
    // A function-local static is initialised only once, so a failed openssl run is never retried;
    // every later call returns the same empty string.
    static const std::string dir = [] {
        std::string d = make_temp_dir("stratum_tls_cert");
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                          "/key.pem -out " + d + "/cert.pem -days 2 -subj /CN=fake-pool >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
            return std::string();
        return d;
    }();
    return dir;
}

// "AB:CD:..." as the openssl command line prints it.
inline std::string pool_cert_fingerprint()
{
    // With an empty certificate directory the path becomes "/cert.pem". openssl then writes
    // nothing to stdout, fgets fails and the result is "".
    std::string cmd = "openssl x509 -in " + pool_cert_dir() + "/cert.pem -noout -fingerprint -sha256";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256] = "";
    if (p) {
        // Only the first output line is read. For a line such as "sha256 Fingerprint=AB:CD\n", the
        // text after '=' is kept and the line end is stripped, giving "AB:CD".
        if (!fgets(buf, sizeof buf, p))
            buf[0] = '\0';
        pclose(p);
    }
    std::string s = buf;
    size_t eq = s.find('=');
    s = eq == std::string::npos ? "" : s.substr(eq + 1);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Owns its fake_peer, so the pool process stops when this object is destroyed. url is valid only
// after start returned true.
struct fake_pool {
    fake_peer peer;
    std::string url;

    bool start(const char *dialect, const std::vector<std::string> &script, bool tls, int connections = 1,
               const std::vector<std::string> &extra_args = {})
    {
        signal(SIGPIPE, SIG_IGN);   // as the program does: a closed pool must not kill the test
        unsetenv("http_proxy");
        unsetenv("all_proxy");
        unsetenv("ALL_PROXY");
        std::string dir = make_temp_dir(std::string("fake_pool_") + dialect);
        std::string text;
        // Each script line gets its own newline, so {"a","b"} is written as "a\nb\n".
        for (const std::string &l : script)
            text += l + "\n";
        write_file(dir + "/script.txt", text);
        std::vector<std::string> args = {"--dialect", dialect, "--script", dir + "/script.txt", "--connections",
                                         std::to_string(connections)};
        // extra_args come after the connection count and before any certificate arguments.
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        if (tls) {
            // When there is no certificate, the call fails before any process is started.
            if (pool_cert_dir().empty())
                return false;
            args.insert(args.end(), {"--cert", pool_cert_dir() + "/cert.pem", "--key", pool_cert_dir() + "/key.pem"});
        }
        if (!peer.start("fake_pool.py", args))
            return false;
        // The scheme is stratum+tcps for TLS, else stratum+tcp, so a test selects TLS through the
        // URL alone.
        url = std::string(tls ? "stratum+tcps://" : "stratum+tcp://") + "127.0.0.1:" + std::to_string(peer.port);
        return true;
    }
};

// Fakes for the Hoosat dev fee: an HTTPS candidate-list server (list_server.py)
// with a throw-away certificate for 127.0.0.1, and Hoosat pools (fake_pool.py)
// started with their own arguments. Everything on 127.0.0.1.
#pragma once
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "run_process.h"

// A self-signed certificate for the IP address 127.0.0.1; its file is also
// the CA file the client trusts. Empty when openssl failed.
inline const std::string &list_cert_dir()
{
    static const std::string dir = [] {
        std::string d = make_temp_dir("devfee_list_cert");
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                          "/key.pem -out " + d + "/cert.pem -days 2 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
        return system(cmd.c_str()) == 0 ? d : std::string();
    }();
    return dir;
}

inline void fakes_environment()
{
    signal(SIGPIPE, SIG_IGN);
    for (const char *v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
}

struct list_server {
    fake_peer peer;
    std::string url;   // https://127.0.0.1:<port>/strata.txt

    // Serves body (status code status), or with body empty and bytes > 0 a
    // list of that many bytes of comment lines.
    bool start(const std::string &body, int status = 200, long bytes = 0)
    {
        fakes_environment();
        if (list_cert_dir().empty())
            return false;
        std::vector<std::string> args = {"--cert", list_cert_dir() + "/cert.pem", "--key",
                                         list_cert_dir() + "/key.pem", "--status", std::to_string(status)};
        if (bytes > 0) {
            args.insert(args.end(), {"--bytes", std::to_string(bytes)});
        } else {
            std::string dir = make_temp_dir("devfee_list");
            write_file(dir + "/strata.txt", body);
            args.insert(args.end(), {"--body-file", dir + "/strata.txt"});
        }
        if (!peer.start("list_server.py", args))
            return false;
        url = "https://127.0.0.1:" + std::to_string(peer.port) + "/strata.txt";
        return true;
    }
    static std::string ca_file() { return list_cert_dir() + "/cert.pem"; }
};

// A Hoosat fake pool: script for every connection, the first `refuse`
// connections closed at once.
struct hoosat_pool {
    fake_peer peer;
    std::string url;

    bool start(const std::vector<std::string> &script, int connections, int refuse = 0)
    {
        fakes_environment();
        std::string dir = make_temp_dir("devfee_pool");
        std::string text;
        for (const std::string &l : script)
            text += l + "\n";
        write_file(dir + "/script.txt", text);
        if (!peer.start("fake_pool.py", {"--dialect", "hoosat", "--script", dir + "/script.txt", "--connections",
                                         std::to_string(connections), "--refuse", std::to_string(refuse)}))
            return false;
        url = "stratum+tcp://127.0.0.1:" + std::to_string(peer.port);
        return true;
    }
};

// A 127.0.0.1 port that nothing listens on (bound, then released).
inline int closed_local_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Hoosat notify text: job id, header words, timestamp.
inline std::string hoosat_notify(const std::string &id, const std::string &words = "1,2,3,4",
                                 const std::string &ts = "1700000000000")
{
    return R"({"id":null,"method":"mining.notify","params":[")" + id + R"(",[)" + words + "]," + ts + "]}";
}
inline std::string hoosat_difficulty(const std::string &d)
{
    return R"({"id":null,"method":"mining.set_difficulty","params":[)" + d + "]}";
}

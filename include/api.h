// Monitoring API: one text request per TCP connection, answered over plain
// TCP (reply text and a NUL byte) or after a WebSocket handshake (one text
// frame). Commands: summary, threads, seturl, quit, gpus, help.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

void *api_thread(void *arg) noexcept;

// ---------------------------------------------------------------- allow list

// One admitted network, host byte order (first octet in the top byte); the
// address is stored already masked.
struct api_allow_entry {
    uint32_t address;
    uint32_t mask;
};

// Parses the -b text: comma-separated items, each an optional one-letter
// prefix and ':', then "0.0.0.0" (every client) or up to four dotted decimal
// parts with an optional "/" prefix length 1..32. Invalid items are skipped.
std::vector<api_allow_entry> api_allow_parse(const char *text);
bool api_client_allowed(const std::vector<api_allow_entry> &list, uint32_t client);

// The address to listen on, network byte order: the -b text itself when it is
// one dotted IPv4 address, else (an allow list) every IPv4 address, the list
// then deciding who is served.
uint32_t api_listen_address(const char *bind_text);

// ---------------------------------------------------------------- requests

constexpr size_t api_request_max_bytes = 1024;   // one receive, no second read
constexpr size_t api_path_max_chars = 255;
constexpr size_t api_key_max_chars = 91;         // key + GUID fit 128 bytes
constexpr size_t api_reply_bytes = 16385;        // reply text and its NUL
constexpr int api_client_timeout_s = 5;          // a silent client is dropped

// A request as read from the wire.
struct api_request {
    bool valid = false;        // false: close without reply
    bool websocket = false;    // an HTTP upgrade with a Sec-WebSocket-Key
    bool http = false;         // began with "GET /"
    bool has_origin = false;   // sent by a web page: may not change anything
    bool param_bad = false;    // the path parameter held a broken %-escape
    bool offers_text_protocol = false;   // "text" among Sec-WebSocket-Protocol
    std::string key;           // Sec-WebSocket-Key
    std::string command;
    bool has_param = false;
    std::string param;
};

// Parses the bytes of one receive (at most api_request_max_bytes).
api_request api_parse_request(const char *data, size_t len);

// What a handler sees besides the parameter.
struct api_call {
    const char *param;         // nullptr: no parameter
    bool param_bad;
    bool control_allowed;      // a plain command line, or a WebSocket request without Origin
    const char *client;        // dotted client address, for the log
};

// Handlers write their reply into out (cap bytes, always NUL-terminated) and
// return its length without the NUL.
using api_handler = size_t (*)(const api_call &call, char *out, size_t cap);
struct api_command {
    const char *name;
    api_handler handler;
};
extern const api_command api_commands[6];
const api_command *api_find_command(const char *name);

// The bytes that answer req (empty: close without reply). Sets *quit when the
// process must stop once they are sent. reply is the api_reply_bytes buffer.
std::string api_answer(const api_request &req, const char *client, char *reply, bool *quit);

// Serves one accepted connection from client (host byte order): admission,
// one receive, the answer. True when quit was accepted.
bool api_serve_connection(int fd, uint32_t client, const std::vector<api_allow_entry> &allow, char *reply);

// Builds the handshake response and the text frame that carries reply.
std::string api_websocket_response(const api_request &req, const char *reply, size_t reply_len);

// %-decodes text in place; false on a broken escape or an escaped NUL.
bool api_percent_decode(std::string &text);

// Per-thread rate in H/s, as the threads reply shows it; the hashes-since-
// start fall-back counts from api_reset_rate_origin (the thread's start).
double api_thread_rate(int thr_id);
void api_reset_rate_origin();

extern time_t api_start_time;                  // wall clock, for UPTIME
extern std::atomic<bool> api_quit_requested;   // set by quit

// Monitoring API requests: the plain form ("command|parameter") and the
// WebSocket form (an HTTP upgrade whose path is "/command/parameter"), and the
// bytes that answer them.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "api.h"
#include "log.h"
#include "options.h"
#include "ws.h"

namespace {
bool equals_nocase(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The token is compared exactly and case-sensitively against each trimmed comma-separated item, so
// "chat, text" contains "text". The <= test also checks an empty last item.
bool list_has_token(const std::string &list, const char *token)
{
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos)
            comma = list.size();
        if (trim(list.substr(pos, comma - pos)) == token)
            return true;
        pos = comma + 1;
    }
    return false;
}

// The header lines after the request line, up to the blank line. Header
// names are matched without regard to case, as HTTP has them.
void parse_headers(const std::string &text, api_request *req)
{
    // This skips the request line. The loop then ends at the blank line or at the end of the text.
    size_t pos = text.find('\n');
    while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t start = pos + 1;
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        pos = end;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;   // not a header: ignored
        std::string name = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        // An over-long key marks the whole request invalid, which leaves api_answer with nothing
        // to send. The key is still stored.
        if (equals_nocase(name, "Sec-WebSocket-Key")) {
            if (value.size() > api_key_max_chars)
                req->valid = false;
            req->key = value;
        } else if (equals_nocase(name, "Origin")) {
            req->has_origin = true;
        } else if (equals_nocase(name, "Sec-WebSocket-Protocol")) {
            // This is an OR across headers, so any of several Sec-WebSocket-Protocol lines can
            // offer "text".
            req->offers_text_protocol = req->offers_text_protocol || list_has_token(value, "text");
        }
    }
}

// "GET /path ...": the path's first '/' separates command and parameter, the
// next one ends the request.
std::string request_from_path(const std::string &text, api_request *req)
{
    // Offset 5 skips "GET /". For example, "GET /seturl/stratum+tcp:%2F%2Fhost HTTP/1.1" becomes
    // "seturl|stratum+tcp:%2F%2Fhost". A literal '/' inside the parameter would cut it short, so
    // it must arrive percent-encoded.
    size_t end = text.find_first_of(" \t\r\n", 5);
    std::string path = text.substr(5, end == std::string::npos ? std::string::npos : end - 5);
    if (path.size() > api_path_max_chars) {
        req->valid = false;
        return {};
    }
    size_t slash = path.find('/');
    if (slash != std::string::npos) {
        path[slash] = '|';
        size_t next = path.find('/', slash + 1);
        if (next != std::string::npos)
            path.resize(next);
    }
    return path;
}
}  // namespace

// This decodes %XX escapes. It returns false for a truncated escape, a non-hex digit or %00, and
// in those cases the text is left as it was.
bool api_percent_decode(std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        char hex[3] = {text[i + 1], text[i + 2], 0};
        if (!isxdigit(static_cast<unsigned char>(hex[0])) || !isxdigit(static_cast<unsigned char>(hex[1])))
            return false;
        char c = static_cast<char>(strtol(hex, nullptr, 16));
        if (c == '\0')
            return false;
        out += c;
        i += 2;
    }
    text = out;
    return true;
}

api_request api_parse_request(const char *data, size_t len)
{
    api_request req;
    req.valid = true;
    // The length is clamped, and strnlen then stops at the first NUL in the received bytes.
    if (len > api_request_max_bytes)
        len = api_request_max_bytes;
    std::string text(data, strnlen(data, len));
    // Only one trailing newline, LF or CRLF, is removed from a plain command line.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
    }
    std::string request = text;
    if (text.size() > 5 && text.compare(0, 5, "GET /") == 0) {
        req.http = true;
        request = request_from_path(text, &req);
        parse_headers(text, &req);
        // Only a Sec-WebSocket-Key header makes the request a WebSocket one; no Upgrade header is
        // looked for.
        req.websocket = !req.key.empty();
    }
    // Without a '|' the whole text is the command. One trailing '|' is removed from the parameter,
    // so "seturl|url|" gives "url".
    size_t bar = request.find('|');
    req.command = request.substr(0, bar);
    if (bar != std::string::npos) {
        req.has_param = true;
        req.param = request.substr(bar + 1);
        if (!req.param.empty() && req.param.back() == '|')
            req.param.pop_back();
        // A failed decode leaves the raw parameter in place and sets param_bad, which seturl
        // refuses.
        if (req.http && !api_percent_decode(req.param))
            req.param_bad = true;
    }
    return req;
}

std::string api_websocket_response(const api_request &req, const char *reply, size_t reply_len)
{
    // The handshake and one final text frame carrying the reply are returned as one string, so the
    // reply follows the upgrade at once.
    std::string accept = ws_accept_key(req.key.c_str());
    std::string out = "HTTP/1.1 101 Switching Protocol\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + accept + "\r\n";
    // A protocol the client did not offer fails its handshake: name "text"
    // only when it was asked for.
    if (req.offers_text_protocol)
        out += "Sec-WebSocket-Protocol: text\r\n";
    out += "\r\n";
    ws_frame_encode(out, WS_OP_TEXT, true, reply, reply_len, nullptr);
    return out;
}

std::string api_answer(const api_request &req, const char *client, char *reply, bool *quit)
{
    *quit = false;
    // An empty answer makes the server send nothing.
    if (!req.valid)
        return {};
    if (opt_debug && opt_protocol && !req.command.empty()) {
        // The parameter may be a URL with a password: shown masked.
        std::string param = req.param;
        mask_url_argument(param.data());
        char cmd_s[64], param_s[300];
        log_sanitize(cmd_s, sizeof cmd_s, req.command.c_str());
        log_sanitize(param_s, sizeof param_s, param.c_str());
        log_message(LOG_DEBUG, "API: exec command %s(%s)", cmd_s, req.has_param ? param_s : "(null)");
    }
    const api_command *cmd = api_find_command(req.command.c_str());
    if (!cmd)
        return {};
    // A plain HTTP GET is never allowed to control. A WebSocket request or a bare command line is
    // allowed only when no Origin header came.
    bool control_allowed = !req.has_origin && (req.websocket || !req.http);
    api_call call{req.has_param ? req.param.c_str() : nullptr, req.param_bad, control_allowed, client};
    reply[0] = '\0';
    // The reply buffer must hold api_reply_bytes, as api_thread allocates it.
    size_t len = cmd->handler(call, reply, api_reply_bytes);
    *quit = api_quit_requested.load(std::memory_order_relaxed);
    if (!req.websocket)
        return std::string(reply, len + 1);   // the text and its NUL
    if (opt_protocol) {
        char key_s[api_key_max_chars + 1];
        log_sanitize(key_s, sizeof key_s, req.key.c_str());
        log_message(LOG_DEBUG, "clientkey: %s", key_s);
    }
    return api_websocket_response(req, reply, len);
}

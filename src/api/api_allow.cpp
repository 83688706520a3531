// Who may talk to the monitoring API, and where it listens.
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "api.h"

namespace {
// Up to four dotted decimal parts, placed from the top byte down; missing
// parts are 0 and text after a fourth part is ignored.
bool parse_allow_address(const char *p, uint32_t *address)
{
    // Each part is shifted into its byte from the top down, so "10.1" gives (10 << 24) | (1 << 16)
    // = 0x0A010000. Text that does not start a number reads as 0 and ends the loop.
    uint32_t addr = 0;
    for (int k = 0; k < 4; k++) {
        char *end = nullptr;
        long part = strtol(p, &end, 10);
        if (part < 0 || part > 255)
            return false;
        addr |= static_cast<uint32_t>(part) << (24 - 8 * k);
        if (*end != '.')
            break;
        p = end + 1;
    }
    *address = addr;
    return true;
}

bool parse_allow_item(std::string item, api_allow_entry *row)
{
    // Only trailing blanks are cut here, since the caller skips the leading ones. An all-blank
    // item becomes empty and is refused below.
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.size() >= 2 && isalpha(static_cast<unsigned char>(item[0])) && item[1] == ':')
        item.erase(0, 2);
    // Mask 0 with address 0 matches every client in api_client_allowed.
    if (item == "0.0.0.0") {
        *row = {0, 0};
        return true;
    }
    uint32_t mask = 0xffffffffu;
    size_t slash = item.find('/');
    if (slash != std::string::npos) {
        long bits = strtol(item.c_str() + slash + 1, nullptr, 10);
        if (bits < 1 || bits > 32)
            return false;
        // For example, /24 gives ~(0xffffffff >> 24) = 0xffffff00. The /32 case is set apart
        // because a 32-bit shift by 32 is undefined in C++.
        mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
        item.resize(slash);
    }
    if (item.empty())
        return false;
    uint32_t address = 0;
    if (!isdigit(static_cast<unsigned char>(item[0])) || !parse_allow_address(item.c_str(), &address))
        return false;
    *row = {address & mask, mask};
    return true;
}
}  // namespace

// Entries that fail to parse are dropped without a message. Null or all-invalid text gives an
// empty list.
std::vector<api_allow_entry> api_allow_parse(const char *text)
{
    std::vector<api_allow_entry> list;
    const char *p = text ? text : "";
    while (*p) {
        p += strspn(p, " \t");
        size_t len = strcspn(p, ",");
        api_allow_entry row;
        if (len > 0 && parse_allow_item(std::string(p, len), &row))
            list.push_back(row);
        p += len;
        if (*p == ',')
            p++;
    }
    return list;
}

bool api_client_allowed(const std::vector<api_allow_entry> &list, uint32_t client)
{
    for (const api_allow_entry &row : list)
        if ((client & row.mask) == row.address)
            return true;
    return false;
}

uint32_t api_listen_address(const char *bind_text)
{
    in_addr one{};
    if (bind_text && inet_pton(AF_INET, bind_text, &one) == 1)
        return one.s_addr;
    return htonl(INADDR_ANY);
}

// /proc/cpuinfo, read through platform_path: the one reader of it. Each line
// comes as its key and value ("model name\t: AMD Ryzen 9" gives "model name"
// and "AMD Ryzen 9"), whatever its length.
#pragma once
#include <functional>
#include <string_view>

struct cpuinfo_line {
    std::string_view text;    // the whole line, without its line end
    std::string_view key;     // before the first ':', without the blanks and tabs before it
    std::string_view value;   // after the ':' and one blank; empty in a line without ':'
    bool has_value;           // the line has a ':'
};
// Calls visit with every line in order until it returns false. False when the
// file cannot be opened (errno as fopen left it).
bool cpuinfo_each(const std::function<bool(const cpuinfo_line &)> &visit);

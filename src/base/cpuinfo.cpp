// The /proc/cpuinfo reader (see cpuinfo.h).
#include "cpuinfo.h"

#include <cstdio>
#include <string>

#include "handles.h"
#include "platform.h"

namespace {
// Key is the text before the first colon, with trailing blanks and tabs cut off. Value follows the
// colon, less one leading space. A line without a colon keeps the whole text as both key and
// value, with has_value false.
cpuinfo_line split_line(std::string_view text)
{
    cpuinfo_line l{text, text, {}, false};
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        l.key = text.substr(0, colon);
        l.value = text.substr(colon + 1);
        if (!l.value.empty() && l.value.front() == ' ')
            l.value.remove_prefix(1);
        l.has_value = true;
    }
    while (!l.key.empty() && (l.key.back() == ' ' || l.key.back() == '\t'))
        l.key.remove_suffix(1);
    return l;
}
}  // namespace

// Reads one character at a time, so lines have no length limit. A last line without '\n' is still
// visited. A false from visit stops early, and the result is false only when the file cannot be
// opened.
bool cpuinfo_each(const std::function<bool(const cpuinfo_line &)> &visit)
{
    unique_file f(fopen(platform_path("/proc/cpuinfo").c_str(), "r"));
    if (!f)
        return false;
    std::string line;
    for (int c = 0; c != EOF;) {
        line.clear();
        while ((c = getc(f.get())) != EOF && c != '\n')
            line += static_cast<char>(c);
        if (c == EOF && line.empty())
            break;
        if (!visit(split_line(line)))
            break;
    }
    return true;
}

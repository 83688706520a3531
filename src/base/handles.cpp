// Collecting bounded reply bodies for libcurl transfers.
#include "handles.h"

#include <new>

// Returning 0 makes libcurl abort the transfer. The comparison against limit - n avoids overflow,
// and over_limit is set only for size, not for allocation failure.
size_t bounded_body_write(char *data, size_t size, size_t count, void *body)
{
    auto *b = static_cast<bounded_body *>(body);
    size_t n = size * count;
    if (n > b->limit || b->data.size() > b->limit - n) {
        b->over_limit = true;
        return 0;
    }
    try {
        b->data.append(data, n);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return n;
}

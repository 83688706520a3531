// What a fuzz target asserts about a parser's result: a broken invariant ends
// the run with a message, so that libFuzzer keeps the input as a crash.
#pragma once
#include <cstdio>
#include <cstdlib>

inline void require(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

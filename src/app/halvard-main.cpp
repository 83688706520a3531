#include <cstdio>
#include <unistd.h>

#include "app.h"

int main(int argc, char **argv)
{
    int code = tarvic_main(argc, argv);
    // The other threads still run when main is done: end the process without
    // running global destructors under them.
    fflush(nullptr);
    _exit(code);
}

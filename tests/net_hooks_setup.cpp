// Every test program runs with the dev fee's hooks installed, as the program
// does from start-up on.
#include "devfee.h"

namespace {
const bool hooks_installed = (devfee_install_hooks(), true);
}  // namespace

// The two SLEEF entry points of the heavy hash, bound to SLEEF's scalar FMA
// build (see hoohash_sleef.h). sleef.h declares that build only to code
// compiled with FMA enabled, and this file is built for plain x86-64 (it only
// forwards), so the two functions are declared here.
#include "hoohash_sleef.h"

extern "C" {
double Sleef_sind1_u35purecfma(double x);
Sleef_double2 Sleef_sincosd1_u35purecfma(double x);

double Sleef_sind1_u35(double x) { return Sleef_sind1_u35purecfma(x); }
Sleef_double2 Sleef_sincosd1_u35(double x) { return Sleef_sincosd1_u35purecfma(x); }
}

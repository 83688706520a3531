// SLEEF's scalar double-precision sine and sine-cosine of its 3.5-ULP class,
// the two functions whose bits the heavy hash depends on. Debian's SLEEF ships
// no dispatching entry points under these names, and its FMA and non-FMA
// builds differ in the last bit on some arguments; every Hoohash build needs
// FMA, so hoohash_sleef.cpp binds both names to the FMA build.
#pragma once

#ifndef Sleef_double2_DEFINED
#define Sleef_double2_DEFINED
typedef struct {
    double x, y;   // sine, cosine
} Sleef_double2;
#endif

extern "C" {
double Sleef_sind1_u35(double x);
Sleef_double2 Sleef_sincosd1_u35(double x);
}

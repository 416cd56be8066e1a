#pragma once
// A property check for fuzz targets: a broken one reports where and aborts, so that libFuzzer keeps
// the input that broke it.
#include <cstdio>
#include <cstdlib>

#define ZARVEL_FUZZ_CHECK(cond)                                                               \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "[fuzz] check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

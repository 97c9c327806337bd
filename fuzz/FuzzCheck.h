// Shared by the fuzz targets: a check that stops the run with a readable message, so that a
// broken invariant is reported (and its input saved) like a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define TVX_FUZZ_CHECK(condition)                                                                            \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);               \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

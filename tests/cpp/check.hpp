// The C++ tests' one check: counts what passed, prints what failed.
#pragma once
#include <cstdio>

// Being static, each source file that includes this header gets its own pair of counters, which
// its main prints at the end.
static int passed = 0, failed = 0;

// The do-while(0) makes the macro one statement, so it can follow an unbraced if; a failure prints
// the file, the line and the condition's source text.
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (cond) {                                                       \
            ++passed;                                                     \
        } else {                                                          \
            ++failed;                                                     \
            std::printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                 \
    } while (0)

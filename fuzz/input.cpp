/*
 * Prints the broken property to stderr, then aborts the run.
 */
#include "input.hpp"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void fail(const char* property) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

}  // namespace fuzz

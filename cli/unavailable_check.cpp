// Linked when the conformance checker is not part of this build.
#include <cstdio>

#include "cli/subcommands.h"

int RunCheckCommand(int, char**) {
    std::fputs("obscurandelle: check is not built\n", stderr);
    return 2;
}

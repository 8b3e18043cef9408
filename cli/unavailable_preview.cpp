// Linked when the browser preview is not part of this build.
#include <cstdio>

#include "cli/subcommands.h"

int RunPreviewCommand(int, char**) {
    std::fputs("obscurandelle: preview is not built\n", stderr);
    return 2;
}

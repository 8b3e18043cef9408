// Subcommands of `obscurandelle` that live in libraries of their own. Each takes the arguments
// from its own name on (argv[0] is "check" or "preview") and returns the process exit code.
#pragma once

int RunCheckCommand(int argc, char** argv);   // argv[0] == "check"
int RunPreviewCommand(int argc, char** argv); // argv[0] == "preview"

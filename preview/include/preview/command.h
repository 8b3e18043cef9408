// `obscurandelle preview`: the browser preview as a subcommand of the command line.
#pragma once

// argv[0] is "preview"; returns the process exit code.
int RunPreviewCommand(int argc, char** argv);

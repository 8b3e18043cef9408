// How a check's verdict leaves its process. The effect runs in that process and can write to
// any descriptor it finds there, so the process is given nothing to report through until the
// checker has seen from outside that no code of the effect is left in it: then, and only then,
// it is handed a pipe of its own for the report.
//
// The child is started with a control socket on kControlFd, its only descriptor besides the
// standard three. When its check is done it removes what the effect could still run by (other
// descriptors, signal handlers, code mapped since it started), sends kReady and waits. The
// parent, on the first message, kills every other process below it, then looks at the child:
// one thread, no signal handler, no descriptor beyond those four, no executable mapping but the
// files the parent itself runs, the command line it was started with. Only then does it send
// the write end of a fresh pipe over the socket; anything else on the socket, or a child that
// does not look so, fails the check.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace obs::checker::detail {

constexpr int kControlFd = 3;
constexpr char kReady[] = "check done";

// In the child, before the effect is loaded: closes every descriptor beyond kControlFd and notes
// the code mapped so far.
void startGatedChild();

// In the child: makes the process as described, sends kReady, writes `report` to the pipe it is
// given and ends the process at once.
[[noreturn]] void reportThroughGate(const std::string& report);

// In the parent: what, in `child`, the effect could still act through; empty when nothing.
// `argv` is what it was started with; `library` the effect's file.
std::string effectStillPresent(pid_t child, const std::vector<std::string>& argv,
                               const std::string& library);

// In the parent: sends `fd` over the control socket.
bool sendDescriptor(int socket, int fd);

} // namespace obs::checker::detail

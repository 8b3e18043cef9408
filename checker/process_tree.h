// The processes a check started, wherever they went: the checker adopts every orphan among its
// descendants (a child subreaper), so a process that left the check's group or session is still
// found below it, and killed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace obs::checker::detail {

// Makes this process the one orphans among its descendants are given to. Once is enough.
void adoptOrphans();

struct Leftover {
    pid_t pid = 0;
    std::string name;
};

// Kills every living descendant of this process except `keep` (which may be 0), along with
// whatever they start meanwhile, and reaps those given to this process. Returns the ones found
// running, in the order found.
std::vector<Leftover> killDescendants(pid_t keep);

// "pid 123 (name), pid 456 (name)".
std::string describe(const std::vector<Leftover>& processes);

} // namespace obs::checker::detail

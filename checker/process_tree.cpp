#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "process_tree.h"

namespace obs::checker::detail {

namespace {

struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    std::string name;
};

bool readStat(pid_t pid, ProcessInfo& p) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) {
        return false;
    }
    // The name is in parentheses and may itself hold spaces and parentheses.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    std::istringstream rest(line.substr(close + 1));
    int parent = 0;
    rest >> p.state >> parent;
    p.pid = pid;
    p.parent = pid_t(parent);
    p.name = line.substr(open + 1, close - open - 1);
    return bool(rest);
}

std::vector<ProcessInfo> allProcesses() {
    std::vector<ProcessInfo> all;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
        return all;
    }
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        ProcessInfo p;
        if (pid > 0 && *end == '\0' && readStat(pid_t(pid), p)) {
            all.push_back(p);
        }
    }
    ::closedir(d);
    return all;
}

// Every process below this one, parents before their children.
std::vector<ProcessInfo> descendants() {
    std::multimap<pid_t, ProcessInfo> byParent;
    for (const ProcessInfo& p : allProcesses()) {
        byParent.emplace(p.parent, p);
    }
    std::vector<ProcessInfo> found;
    std::vector<pid_t> parents = {::getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        auto [from, to] = byParent.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

} // namespace

void adoptOrphans() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<Leftover> killDescendants(pid_t keep) {
    std::vector<Leftover> running;
    std::set<pid_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Rounds until nothing is left: a process may start another between the look and the kill,
    // and one whose parent dies is given to this process, which must reap it.
    for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
        bool any = false;
        for (const ProcessInfo& p : descendants()) {
            const bool dead = p.state == 'Z' || p.state == 'X';
            // `keep` reaps its own dead children, or leaves them to this process when it ends.
            if (p.pid == keep || (dead && p.parent == keep)) {
                continue;
            }
            any = true;
            if (!dead) {
                if (seen.insert(p.pid).second) {
                    running.push_back({p.pid, p.name});
                }
                ::kill(p.pid, SIGKILL);
            }
            if (p.parent == ::getpid()) {
                ::waitpid(p.pid, nullptr, WNOHANG);
            }
        }
        if (!any) {
            break;
        }
        if (round > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return running;
}

std::string describe(const std::vector<Leftover>& processes) {
    std::string text;
    for (const Leftover& p : processes) {
        text += (text.empty() ? "pid " : ", pid ") + std::to_string(p.pid) + " (" + p.name + ")";
    }
    return text;
}

} // namespace obs::checker::detail

// The interface's rule table against the comments of services.h: each service's "Commands:" and
// "Threads:" there must say what the table, which the host enforces, says; every function a host
// hands out must have a rule.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "abi/service_rules.h"

namespace {

// A header that cannot be opened gives an empty list, not an error, so callers have to notice that
// themselves.
std::vector<std::string> headerLines() {
    std::ifstream in(OBS_SERVICES_HEADER);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Text of nothing but blanks gives an empty string; spaces between words stay.
std::string trimmed(std::string s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The comment lines right above the declaration of `name`, joined.
std::string commentAbove(const std::vector<std::string>& lines, const std::string& name) {
    // The brackets around the name make the match exact, so a name that merely begins with this
    // one is not taken for it.
    const std::string pointer = "(*" + name + ")(";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(pointer) == std::string::npos) {
            continue;
        }
        std::vector<std::string> block;
        // Walks upward until a line that is not a comment or the top of the file. The index is
        // unsigned, so it is tested before it is decremented; a declaration on the first line
        // gives no block. Inserting at the front restores reading order.
        for (size_t j = i; j-- > 0 && trimmed(lines[j]).rfind("//", 0) == 0;) {
            block.insert(block.begin(), trimmed(lines[j]).substr(2));
        }
        std::string joined;
        for (const std::string& b : block) {
            // The joining space lets a field that wraps onto a second line be read as one
            // sentence.
            joined += trimmed(b) + " ";
        }
        return joined;
    }
    return "";
}

// Returns what stands between the label's colon and the next full stop: "Threads: command thread."
// gives "command thread". Without a full stop the length becomes huge and `substr` takes the rest.
// A missing label gives an empty string.
std::string field(const std::string& comment, const std::string& label) {
    const auto at = comment.find(label + ":");
    if (at == std::string::npos) {
        return "";
    }
    const auto from = at + label.size() + 1;
    return trimmed(comment.substr(from, comment.find('.', from) - from));
}

// Turns a "Commands" field into the bit set the rule table uses. Empty text gives 0.
uint32_t commandsNamed(const std::string& text) {
    static const std::map<std::string, HostCommand> kByName = {
        {"About", HostCommand::About},
        {"GlobalSetup", HostCommand::GlobalSetup},
        {"GlobalSetdown", HostCommand::GlobalSetdown},
        {"ParamsSetup", HostCommand::ParamsSetup},
        {"FrameSetup", HostCommand::FrameSetup},
        {"Render", HostCommand::Render},
        {"UserChangedParam", HostCommand::UserChangedParam},
        {"UpdateParamsUi", HostCommand::UpdateParamsUi},
    };
    if (text == "any") {
        return kAllCommands;
    }
    // "GlobalSetup (when it fails), GlobalSetdown": the names, without what the brackets add.
    std::string plain;
    int depth = 0;
    for (const char c : text) {
        // The closing bracket brings the depth back to 0 before the test below, so it has to be
        // excluded by name. Commas inside brackets are dropped as well and cannot split a name.
        // The example becomes "GlobalSetup , GlobalSetdown", and trimming removes the stray space.
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (depth == 0 && c != ')') {
            plain += c;
        }
    }
    uint32_t bits = 0;
    std::stringstream parts(plain);
    for (std::string part; std::getline(parts, part, ',');) {
        const auto found = kByName.find(trimmed(part));
        if (found == kByName.end()) {
            // Records the failure without stopping, so the other names in the field are still
            // checked.
            ADD_FAILURE() << "not a command: \"" << trimmed(part) << "\" in \"" << text << "\"";
            continue;
        }
        bits |= commandBit(found->second);
    }
    return bits;
}

TEST(ServiceRules, EachRuleIsWhatItsCommentSays) {
    const auto lines = headerLines();
    ASSERT_FALSE(lines.empty()) << OBS_SERVICES_HEADER;
    for (const ServiceRule& rule : kServiceRules) {
        SCOPED_TRACE(rule.name);
        // The lookup goes by the declared name, which is kept apart from the rule's own name shown
        // in the trace.
        const std::string comment = commentAbove(lines, rule.declared);
        ASSERT_FALSE(comment.empty()) << "no comment above " << rule.declared;
        EXPECT_EQ(rule.commands, commandsNamed(field(comment, "Commands"))) << comment;
        const std::string threads = field(comment, "Threads");
        // Wording other than "any" falls to the command thread here, so the next check is needed
        // to catch a missing or misspelt field.
        const ServiceThreads said =
            threads == "any" ? ServiceThreads::Any : ServiceThreads::CommandThread;
        EXPECT_TRUE(threads == "any" || threads == "command thread") << comment;
        EXPECT_EQ(int(rule.threads), int(said)) << comment;
    }
}

TEST(ServiceRules, EveryFunctionTheHostHandsOutHasARule) {
    // Function pointers of services.h that are not host services: the effect's own callback and
    // the untyped form getCallbackAddr hands a service out in.
    const std::vector<std::string> notServices = {"PixelFunction", "HostCallbackFn"};
    size_t found = 0;
    for (const std::string& line : headerLines()) {
        // A line may hold several function pointers; the search resumes just past each "(*".
        for (size_t at = line.find("(*"); at != std::string::npos; at = line.find("(*", at + 2)) {
            const size_t close = line.find(")(", at);
            // A "(*" with no ")(" after it on the same line is not read as a function pointer.
            if (close == std::string::npos) {
                continue;
            }
            const std::string name = line.substr(at + 2, close - at - 2);
            if (std::find(notServices.begin(), notServices.end(), name) != notServices.end()) {
                continue;
            }
            ++found;
            bool ruled = false;
            for (const ServiceRule& rule : kServiceRules) {
                ruled = ruled || name == rule.declared;
            }
            EXPECT_TRUE(ruled) << name << " is declared in services.h but has no rule";
        }
    }
    // The loop finds functions without a rule; the equal count also catches a rule whose function
    // is no longer declared.
    EXPECT_EQ(std::size(kServiceRules), found);
}

} // namespace

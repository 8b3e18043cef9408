// The option table the preview and the checker parse their arguments with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/option_table.h"

namespace {

using obs::minihost::Status;

struct Got {
    std::string port = "-";
    bool help = false;
    int verbose = 0;
};

constexpr obs::tools::Option<Got> kTable[] = {
    {"--port", "N", "",
     [](Got& g, std::string_view v) {
         if (v.empty()) {
             return obs::tools::refusal("--port needs a number");
         }
         g.port = std::string(v);
         return Status::success();
     }},
    {"-v", "", "", [](Got& g, std::string_view) { return (++g.verbose, Status::success()); }},
    {"--help", "", "", [](Got& g, std::string_view) { return (g.help = true, Status::success()); },
     true},
};

TEST(OptionTable, FillsRowsKeepsWordsAndRefusesWithTheNearestName) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> words; // when parsed
        std::string port;
        int verbose;
        std::string refused; // the refusal, else ""
    } cases[] = {
        {{"in.png", "--port", "80", "-v", "out"}, {"in.png", "out"}, "80", 1, ""},
        {{"--port=81", "-v", "-v"}, {}, "81", 2, ""},
        // A value that looks like an option is the value all the same.
        {{"--port", "-v"}, {}, "-v", 0, ""},
        {{"-", "--port", "1"}, {"-"}, "1", 0, ""},
        // Nothing after --help is read: a bad option there is not reported.
        {{"-v", "--help", "--bogus"}, {}, "-", 1, ""},
        {{"--port"}, {}, "", 0, "--port needs a number"},
        {{"--prot", "80"}, {}, "", 0, "unknown option --prot (did you mean --port?)"},
        {{"--port=", "in"}, {}, "", 0, "--port needs a number"},
    };
    for (const Case& c : cases) {
        Got got;
        auto words = obs::tools::parseOptions<Got>(kTable, c.args, got);
        if (!c.refused.empty()) {
            ASSERT_FALSE(words.ok()) << c.args[0];
            EXPECT_EQ(words.status().message, c.refused);
            EXPECT_EQ(words.status().kind, obs::minihost::Kind::Usage);
            continue;
        }
        ASSERT_TRUE(words.ok()) << words.status().message;
        EXPECT_EQ(*words, c.words) << c.args[0];
        EXPECT_EQ(got.port, c.port) << c.args[0];
        EXPECT_EQ(got.verbose, c.verbose) << c.args[0];
    }
}

} // namespace

// The program's own options: usage, version, -C DIR, and wrong options,
// which touch no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/texts.h"
#include "support.h"

namespace {

TEST(Options, HelpAndVersionPrintAndTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, kUsage},
        {{"--version"}, "korvel 1.0.0\n"},
        {{"--version", "--help"}, kUsage},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RunResult r = run_program(KORVEL_BINARY, dir.path, c.args, "y\n");
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(count_entries(dir.path), 0) << c.args[0];
    }
}

TEST(Options, AWrongOptionPrintsTheUsageOnStandardErrorWithStatus2) {
    const std::vector<std::string> cases[] = {
        {"-x"}, {"-C"}, {"-C", "/nonexistent-korvel-dir"}, {"-C", ""}, {"--helpme"}, {"disk.dat"},
    };
    for (const auto& args : cases) {
        TempDir dir;
        RunResult r = run_program(KORVEL_BINARY, dir.path, args, "y\n");
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, kUsage) << args[0];
        EXPECT_EQ(count_entries(dir.path), 0) << args[0];
    }
}

TEST(Options, DashCRunsInTheDirectoryItNames) {
    TempDir here, there;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-C", there.path},
                                                 std::vector<std::string>{"-C" + there.path}}) {
        RunResult r = run_program(KORVEL_BINARY, here.path, args, std::string(kFirstRun) + "mkdir away\nhalt\n\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(count_entries(here.path), 0);
        EXPECT_EQ(read_file(there.file("disk.dat")).size(), 10485760u);
        std::filesystem::remove(there.file("disk.dat"));
    }
}

}  // namespace

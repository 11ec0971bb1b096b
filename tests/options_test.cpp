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

TEST(Options, AWrongOptionIsNamedOnStandardErrorWithStatus2) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-x"}, "korvel: unknown option -x; see 'korvel --help'\n"},
        {{"--bogus"}, "korvel: unknown option --bogus; see 'korvel --help'\n"},
        {{"-e", "--helpme"}, "korvel: unknown option --helpme; see 'korvel --help'\n"},
        {{"disk.dat"}, "korvel: unexpected argument disk.dat; see 'korvel --help'\n"},
        {{"-C"}, "korvel: -C needs a folder; see 'korvel --help'\n"},
        {{"-C", "/nonexistent-korvel-dir"}, "korvel: -C '/nonexistent-korvel-dir': No such file or directory\n"},
        {{"-C/etc/passwd"}, "korvel: -C '/etc/passwd': Not a directory\n"},
        {{"-C", ""}, "korvel: -C '': names no folder\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        RunResult r = run_program(KORVEL_BINARY, dir.path, c.args, "y\n");
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(count_entries(dir.path), 0) << c.args[0];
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

// -e: the first command refused ends the session, unsaved, with status 4 and
// a line naming where its command word stood; what it printed stays on
// standard output, and nothing follows it.
class StopAtRefusal : public ::testing::Test {
protected:
    TempDir dir;
    std::string saved;
    void SetUp() override {
        ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "create f\nopen f\nhalt\n\n").status, 0);
        saved = read_file(dir.file("disk.dat"));
    }
    RunResult run(const std::string& commands, long fsize_limit = -1) {
        return run_program(KORVEL_BINARY, dir.path, {"-e"}, std::string(kSignIn) + commands, fsize_limit);
    }
};

TEST_F(StopAtRefusal, EveryRefusalEndsTheSessionUnsaved) {
    // Each after a change that would be saved: mkdir keep, on line 3.
    const struct {
        const char* commands;   // from line 4 on
        const char* refused;    // what the line on standard error names
        const char* last_out;   // the end of standard output
    } cases[] = {
        {"frob dir\n", "frob: no such command", " The command is wrong! \n"},
        {"dir\n\n  cd \\nowhere\n", "cd \\x5Cnowhere: refused", "Error:\n The path no correct!\n"},
        {"create longername\n", "create longername: refused", " The length is too long !\n"},
        {"create keep\n", "create keep: refused", " The name is already in the direct !\n"},
        {"mkdir keep\n", "mkdir keep: refused", " The name is already in the direct ! \n"},
        {"open ghost\n", "open ghost: refused", " The open file not existed! \n"},
        {"close f\n", "close f: refused", " The file is not opened ! \n"},
        {"write f\nhello#\n", "write f: refused", " The  file is not opened! \n"},
        {"read ghost\n", "read ghost: refused", " The file is not exsited!\t\n"},
        {"del ghost\n", "del ghost: refused", " The file not exit! \n"},
        {"rmdir f\n", "rmdir f: refused", " The remove is not direct ! \n"},
        {"calculate 1/0=\n", "calculate: refused", "ERROR!\n0\n"},
        {"calculate\n(1=\n", "calculate: refused", "0\n"},
        {"chpasswd\nadmin\nwrong\n", "chpasswd: refused", "ERRPR:can not change the user and password\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands);
        RunResult r = run(std::string("mkdir keep\n") + c.commands + "mkdir after\nhalt\n\n");
        EXPECT_EQ(r.status, 4);
        const std::string line = c.commands[0] == 'd' && c.commands[1] == 'i' ? "6" : "4";
        EXPECT_EQ(r.err, "korvel: line " + line + ": " + c.refused + "; the session ends without saving\n");
        const std::string tail = c.last_out;
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        EXPECT_TRUE(read_file(dir.file("disk.dat")) == saved);
    }
}

TEST_F(StopAtRefusal, AWordThatIsNoCommandIsNamedByItsFirstHundredBytes) {
    // Whether the word stands whole in the input read so far or runs on
    // past one read of it (70,000 bytes), the line shows the same bytes.
    for (std::size_t length : {1, 100, 101, 150, 70000}) {
        SCOPED_TRACE(length);
        const std::string word = "\\" + std::string(length - 1, 'w');
        RunResult r = run(word + " dir\nhalt\n\n");
        const std::string named = length <= 100 ? "\\x5C" + word.substr(1) : "\\x5C" + word.substr(1, 99) + "...";
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "korvel: line 3: " + named + ": no such command; the session ends without saving\n");
    }
}

// The lines of a written text count as lines, whether the text is read a
// line at a time or its lines are passed over many at once: few, more than
// one read of the input holds, with the next command behind the "#".
TEST_F(StopAtRefusal, TheLinesOfAWrittenTextCountInTheLineNumber) {
    for (int k : {0, 3, 5000}) {
        SCOPED_TRACE(k);
        std::string text = "\n";
        for (int i = 0; i < k; i++) text += std::to_string(i) + std::string(25, 'x') + "\n";
        text += "last";
        // Line 3 create, 4 open, 5 write g; then k lines, the "#" line, frob.
        RunResult r = run("create g\nopen g\nwrite g" + text + "# read g\nfrob\nhalt\n\n");
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "korvel: line " + std::to_string(7 + k) + ": frob: no such command; the session ends without saving\n");
        EXPECT_NE(r.out.find(" The content is :" + text + "\t\n"), std::string::npos) << r.out.substr(0, 300);
    }
}

TEST_F(StopAtRefusal, WhatIsNoRefusalGoesOn) {
    // A format followed by another word disarms it, and the word runs; an
    // unarmed y, an empty directory listing and a right chpasswd refuse nothing.
    RunResult r = run("y\nformat dir\nmkdir keep\ncalculate 2*3=\nopen f\nclose f\n"
                      "chpasswd\nadmin\nsecret\nadmin\nsecret\nsecret\nhalt\n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Successfully make dircet!"), std::string::npos);
    EXPECT_NE(r.out.find("Successfully halt!"), std::string::npos);
}

TEST_F(StopAtRefusal, AFailedSaveEndsTheSessionUnsaved) {
    // A file size limit makes the save's journal fail; without -e the session
    // would wait for another halt.
    RunResult r = run("mkdir keep\nhalt\nmkdir after\nhalt\n\n", 1);
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(r.err, "korvel: line 4: halt: refused; the session ends without saving\n");
    EXPECT_TRUE(read_file(dir.file("disk.dat")) == saved);
}

TEST_F(StopAtRefusal, WithoutItARefusalChangesNothing) {
    RunResult r = run_korvel(dir.path, std::string(kSignIn) + "frob\ncd \\x\nmkdir keep\nhalt\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(read_file(dir.file("disk.dat")) == saved);
}

}  // namespace

// korvel-img -f: a file of commands, one a line, run as one transaction on
// one load: words split as a shell splits them, the first refusal named by
// its line with nothing saved, the lock the strongest line needs, and
// bounded memory for a batch of any size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "support.h"

namespace {

class ImgBatch : public ::testing::Test {
protected:
    TempDir dir;
    std::string disk = dir.file("disk.dat");

    void SetUp() override {
        ASSERT_EQ(img({"mkfs", "disk.dat"}).status, 0);
        write_file(dir.file("a b"), "spaced\n");
        write_file(dir.file("it's"), "quoted\n");
    }
    RunResult img(const std::vector<std::string>& args, const std::string& input = "") {
        return run_program(KORVEL_IMG_BINARY, dir.path, args, input);
    }
    RunResult batch(const std::string& lines) {
        write_file(dir.file("cmds.txt"), lines);
        return img({"-f", "cmds.txt"});
    }
};

TEST_F(ImgBatch, LinesRunInOrderOnOneLoadAndAreSavedOnce) {
    RunResult r = batch(
        "# a comment, then a blank line\n"
        "\n"
        "mkdir -p /notes/old\n"
        "  put 'a b' /notes/ab   # a comment after the words\n"
        "put \"it's\" /notes/q\n"
        "put it\\'s /notes/q2\n"
        "ls /notes\n"
        "cat /notes/ab /notes/q\n"
        "rm /notes/q2\n"
        "ls /notes");   // the last line needs no line break
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each line sees the changes of the lines before it, and each line's
    // output comes in its order, cat's bytes too.
    EXPECT_EQ(r.out, "old/\nab\nq\nq2\nspaced\nquoted\nold/\nab\nq\n");
    EXPECT_EQ(img({"cat", "/notes/q"}).out, "quoted\n");
    EXPECT_FALSE(std::filesystem::exists(disk + ".journal"));
}

TEST_F(ImgBatch, WordsSplitAsAShellSplitsThem) {
    const char* lines[] = {
        "put 'a b' x1",
        "put a\\ b x2",
        "put \"a b\" 'x'3",
        "put \"it's\" \"q\\\"4\"",      // \" in double quotes keeps the quote
        "put it\"'\"s 'x$5'",          // no expansion, quoted or not
        "put\t'a b'\tx#6",             // a # inside a word starts no comment
        "mkdir -p \"x\\a7\"",           // \a in double quotes keeps its backslash: the path x\a7
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        RunResult r = batch(std::string(line) + "\n");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(img({"ls", "/"}).out, "x1\nx2\nx3\nq\"4\nx$5\nx#6\nx/\n");
}

TEST_F(ImgBatch, TheFirstRefusalNamesItsLineAndNothingIsSaved) {
    write_file(dir.file("got"), "");
    std::filesystem::remove(dir.file("got"));
    const std::string before = read_file(disk);
    const struct {
        const char* lines;
        int status;
        const char* err;
    } cases[] = {
        // Refused while running: the lines before it ran, none after.
        {"mkdir /a\n\nput missing /a/m\nget /a got\n", 1, "korvel-img: cmds.txt:3: put: missing: No such file or directory\n"},
        {"mkdir /a\nmkdir /a\n", 1, "korvel-img: cmds.txt:2: mkdir: /a: a file or directory of that name exists\n"},
        {"mkdir /a\ncat /a\n", 1, "korvel-img: cmds.txt:2: cat: /a: is a directory\n"},
        // Found before anything runs: nothing is loaded, status 2.
        {"mkdir /a\nget / got\nfrob /a\n", 2, "korvel-img: cmds.txt:3: frob: no such command; korvel-img --help lists them\n"},
        {"mkdir /a\nls -z\n", 2, "korvel-img: cmds.txt:2: ls: usage: ls [-l] [-R] [PATH]\n"},
        {"mkdir /a\nput 'a b /b\n", 2, "korvel-img: cmds.txt:2: a quote is not closed on its line\n"},
        {"mkdir /a\nput a\\\n", 2, "korvel-img: cmds.txt:2: the line ends in a backslash\n"},
        {"mkfs other.img\n", 2,
         "korvel-img: cmds.txt:1: mkfs: makes a new image file, which a batch cannot work on: run it before\n"},
        {"diff disk.dat disk.dat\n", 2,
         "korvel-img: cmds.txt:1: diff: compares image files as saved, which a batch changes only at its end: "
         "run it on its own\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        RunResult r = batch(c.lines);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(disk) == before);
        EXPECT_FALSE(std::filesystem::exists(dir.file("got")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("other.img")));
    }
    RunResult r = img({"-f", "nothere.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "korvel-img: nothere.txt: cannot be read (No such file or directory)\n");
    EXPECT_EQ(img({"-f", "cmds.txt", "ls"}).status, 2);
}

TEST_F(ImgBatch, StandardInputAndTheStrongestLockTheLinesNeed) {
    RunResult r = img({"-f", "-"}, "mkdir /d\nls\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "d/\n");
    EXPECT_EQ(img({"-f", "-"}, "put - /d/x\n").err,
              "korvel-img: -:1: put: standard input holds the batch, so it cannot be put\n");
    DiskFile reader;
    ASSERT_EQ(open_disk(reader, disk.c_str(), LockMode::kShared), OpenDiskResult::kOk);
    // Reads share the image with another reader; one change line takes the
    // exclusive lock for the whole batch, before its first line runs.
    EXPECT_EQ(batch("ls\ntree\n").status, 0);
    r = batch("ls\nmkdir /e\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    close_disk(reader);
    EXPECT_EQ(batch("ls\nmkdir /e\n").status, 0);
}

TEST_F(ImgBatch, AHugeBatchIsReadLineByLine) {
    // 40 MB of lines, read from a file and from standard input (which is
    // kept in a temporary file for the second pass), in no more memory than
    // a short batch; a line too long to be a command is refused.
    std::string lines;
    for (int i = 0; i < 400000; i++) lines += "# " + std::string(96, 'c') + "\n";
    lines += "mkdir /end\nls\n";
    write_file(dir.file("huge.txt"), lines);
    write_file(dir.file("short.txt"), "ls\n");
    std::vector<long> peaks;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-f", "short.txt"}, {"-f", "huge.txt"}, {"-f", "-"}}) {
        Launch l;
        l.binary = KORVEL_IMG_BINARY;
        l.dir = dir.path;
        l.args = args;
        if (args[1] == "-") l.stdin_path = dir.file("huge.txt");
        pid_t pid = start_program(l);
        int st = 0;
        struct rusage use {};
        ASSERT_EQ(wait4(pid, &st, 0, &use), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << args[1];
        peaks.push_back(use.ru_maxrss);
        if (args[1] != "short.txt") {
            std::filesystem::remove(disk);
            ASSERT_EQ(img({"mkfs", "disk.dat"}).status, 0);
        }
    }
    if (kPeakMeasured) {
        EXPECT_LT(peaks[1], peaks[0] + (4 << 10));
        EXPECT_LT(peaks[2], peaks[0] + (4 << 10));
    }
    RunResult r = batch("ls\n" + std::string(3 << 20, 'x') + "\nls\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "korvel-img: cmds.txt:2: the line is longer than 65536 bytes\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace

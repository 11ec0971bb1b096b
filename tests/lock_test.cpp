// One session per disk: a second start on an image that a session holds is
// refused with status 3 and changes nothing, whichever name or link it takes
// to the image; another image in the same folder is another disk; a killed
// session leaves nothing that blocks the next start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support.h"

namespace {

const char kInUse[] = "korvel: disk.dat is in use by another Korvel program; nothing was changed\n";

// A korvel session in dir that reads its input from a FIFO, so that the
// test decides when it goes on, and whose output comes back on a pipe, so
// that the test can wait for what it asks.
struct HeldSession {
    TempDir io;
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string shown;

    explicit HeldSession(const std::string& dir) {
        std::string fifo = io.file("in");
        mkfifo(fifo.c_str(), 0600);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        Launch l;
        l.dir = dir;
        l.stdin_path = fifo;
        l.out_fd = out[1];
        pid = start_program(l);
        close(out[1]);
        output = out[0];
        input = open(fifo.c_str(), O_WRONLY);  // returns once the program has its end open
    }
    ~HeldSession() { close(output); }
    void type(const std::string& text) const { (void)!write(input, text.data(), text.size()); }
    // True once the session has printed text (within ten seconds).
    bool asked(const std::string& text) {
        struct pollfd p = {output, POLLIN, 0};
        char buf[4096];
        while (shown.find(text) == std::string::npos) {
            if (poll(&p, 1, 10000) <= 0) return false;
            ssize_t n = read(output, buf, sizeof buf);
            if (n <= 0) return false;
            shown.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int end(const std::string& last) {
        type(last);
        close(input);
        // Drained, so that a full pipe never holds the session up.
        char buf[4096];
        while (read(output, buf, sizeof buf) > 0) {
        }
        return wait_status(pid);
    }
};

// The session holds the image once korvel-check is refused.
// (A start waits for readers to finish, so the polling does not keep the
// session from its lock.)
bool held(const std::string& dir, const std::string& image = "disk.dat") {
    for (int i = 0; i < 500; i++) {
        if (run_program(KORVEL_CHECK_BINARY, dir, {image}, "").status == 3) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(OneSessionPerDisk, ASecondStartIsRefusedWithStatus3AndTheFirstGoesOn) {
    TempDir dir, other;
    ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n").status, 0);
    // Another folder whose disk.dat is a link to the same image: one disk.
    ASSERT_EQ(symlink(dir.file("disk.dat").c_str(), other.file("disk.dat").c_str()), 0);
    for (const char* name : {"date1.dat", "date2.dat"}) write_file(other.file(name), read_file(dir.file(name)));

    HeldSession first(dir.path);
    first.type(std::string(kSignIn) + "mkdir a\n");
    ASSERT_TRUE(held(dir.path));
    RunResult check = run_program(KORVEL_CHECK_BINARY, dir.path, {}, "");
    EXPECT_EQ(check.status, 3);
    EXPECT_EQ(check.out, "");
    for (const std::string& where : {dir.path, other.path}) {
        RunResult second = run_korvel(where, std::string(kSignIn) + "mkdir b\nhalt\n\n");
        EXPECT_EQ(second.status, 3) << where;
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, kInUse);
    }
    EXPECT_EQ(first.end("halt\n\n"), 0);
    RunResult after = run_korvel(dir.path, std::string(kSignIn) + "dir\n");
    EXPECT_NE(after.out.find("\ta\t\t<DIR>"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("\tb\t"), std::string::npos);
    EXPECT_EQ(count_entries(dir.path), 3);  // no lock file, no journal
}

// A first run holds the folder from its question until its disk and account
// are made and its disk locked: a start beside it is refused at once and
// makes nothing, so the late answer y wipes no disk saved meanwhile.
TEST(OneSessionPerDisk, AFirstRunWaitingForItsAnswerRefusesAnotherStart) {
    TempDir dir;
    HeldSession late(dir.path);
    ASSERT_TRUE(late.asked("do you want format?(y/n)")) << late.shown;
    RunResult other = run_korvel(dir.path, "y\nother\npass\npass\n\nmkdir a\nhalt\n\n");
    EXPECT_EQ(other.status, 3);
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err, kInUse);
    EXPECT_EQ(count_entries(dir.path), 0);
    EXPECT_EQ(late.end(std::string(kFirstRun) + "mkdir b\nhalt\n\n"), 0);
    RunResult after = run_korvel(dir.path, std::string(kSignIn) + "dir\nhalt\n\n");
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.out.find("\tb\t\t<DIR>"), std::string::npos) << after.out;
}

TEST(OneSessionPerDisk, AnotherImageInTheSameFolderIsAnotherDisk) {
    TempDir dir;
    ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n").status, 0);
    write_file(dir.file("copy.img"), read_file(dir.file("disk.dat")));
    HeldSession first(dir.path);
    ASSERT_TRUE(held(dir.path));
    RunResult check = run_program(KORVEL_CHECK_BINARY, dir.path, {"copy.img"}, "");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(first.end(std::string(kSignIn) + "halt\n\n"), 0);
}

TEST(OneSessionPerDisk, AKilledSessionLeavesNothingThatBlocksTheNextStart) {
    TempDir dir;
    ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n").status, 0);
    HeldSession first(dir.path);
    first.type(std::string(kSignIn) + "mkdir a\n");
    ASSERT_TRUE(held(dir.path));
    kill(first.pid, SIGKILL);
    EXPECT_EQ(wait_status(first.pid), 128 + SIGKILL);
    close(first.input);
    RunResult next = run_korvel(dir.path, std::string(kSignIn) + "dir\nhalt\n\n");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out.find("\ta\t"), std::string::npos);  // never saved
    EXPECT_EQ(count_entries(dir.path), 3);
}

}  // namespace

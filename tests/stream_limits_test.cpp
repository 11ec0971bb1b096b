// Standard streams that a session cannot trust: input far larger than anything
// it can store, and descriptors opened non-blocking.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

// A piece of a piped input: text, or `repeat` copies of one byte.
struct Piece {
    std::string text;
    std::size_t repeat = 0;
    char byte = 0;
};

Piece text(std::string t) { return Piece{std::move(t), 0, 0}; }
Piece bytes(std::size_t n, char c) { return Piece{"", n, c}; }

void write_fully(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// A program that ends before its input does must fail its test, not end it.
class StreamLimits : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

// Streams the pieces into fd without building them in memory, then closes it.
void feed(int fd, const std::vector<Piece>& pieces) {
    const std::string block(1 << 16, '\0');
    std::string chunk;
    for (const Piece& piece : pieces) {
        write_fully(fd, piece.text.data(), piece.text.size());
        chunk.assign(block.size(), piece.byte);
        for (std::size_t left = piece.repeat; left > 0;) {
            std::size_t n = left < chunk.size() ? left : chunk.size();
            write_fully(fd, chunk.data(), n);
            left -= n;
        }
    }
    close(fd);
}

struct BigRun {
    int status = -1;
    long peak_kib = 0;    // the child's peak resident memory
    std::string tail;     // the last bytes of its stdout
    std::string err;
};

// Runs korvel in dir with the pieces piped to its stdin as it reads them;
// under an address-space limit of memory_limit bytes when not negative.
BigRun run_streamed(const std::string& dir, const std::vector<Piece>& pieces, long memory_limit = -1) {
    BigRun r;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    Launch l;
    l.dir = dir;
    l.in_fd = in[0];
    l.out_fd = out[1];
    l.err_fd = err[1];
    l.memory_limit = memory_limit;
    pid_t pid = start_program(l);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::thread feeder(feed, in[1], std::cref(pieces));
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string out_text;
    char buf[1 << 16];
    for (int open_pipes = 2; open_pipes > 0;) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_pipes--;
            } else if (i == 0) {
                out_text.append(buf, static_cast<std::size_t>(n));
                if (out_text.size() > 8192) out_text.erase(0, out_text.size() - 4096);
            } else {
                r.err.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    feeder.join();
    int st = 0;
    struct rusage use {};
    wait4(pid, &st, 0, &use);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.peak_kib = use.ru_maxrss;
    r.tail = out_text;
    return r;
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// More than a session may hold in all. The sanitizers' memory would count in
// the peak, so under them only the transcript is checked, on less input.
constexpr std::size_t kHuge = kPeakMeasured ? 32u << 20 : 3u << 20;
constexpr long kPeakKibMost = 40 << 10;
constexpr std::size_t kBeyondDisk = 11u << 20;

TEST_F(StreamLimits, HugeInputIsReadWithinBoundedMemory) {
    TempDir dir;
    ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "create f\nhalt\n\n").status, 0);
    const std::string kOpened = "create f\nopen f\nwrite f\n";
    const std::string kAskText = "Please input the file content(input '#' to end):\n";
    const std::string kDialogue =
        "Please input the user name you want.\nuser:Please input the password.\npassword:***\n"
        "please input the password again.\npassword:***\n";
    struct Case {
        const char* what;
        std::vector<Piece> input;
        std::string tail;   // what the run ends with
    } cases[] = {
        {"a text beyond the free space: read to its #, not stored",
         {text(kSignIn + kOpened), bytes(kBeyondDisk, 'x'), text("#read f\nhalt\n\n")},
         "Error:\n The disk size is not enough! \nRoot:>Successfully read! \n The content is :\t\nRoot:>" +
             kHalted},
        {"a text that fills the disk but for a byte, read back",
         {text(std::string(kSignIn) + "open f\nwrite f\n"), bytes(10157 * 1024 + 1022, 't'), text("#read f\nhalt\n\n")},
         std::string(3000, 't') + "\t\nRoot:>" + kHalted},
        {"a command word",
         {text(kSignIn), bytes(kHuge, 'w'), text("\nhalt\n\n")},
         "Root:>" + kCommandWrong + "Root:>" + kHalted},
        {"a password, twice",
         {text(std::string(kSignIn) + "chpasswd\nadmin\nsecret\nroot\n"), bytes(kHuge, 'p'), text("\n"), bytes(kHuge, 'p'),
          text("\nroot\nnew\nnew\nhalt\n\n")},
         "*\nError:\n The password is too long (at most 49 characters)!\n" + kDialogue +
             "Successfully change the user name or password!\nRoot:>" + kHalted},
    };
    for (const Case& c : cases) {
        BigRun r = run_streamed(dir.path, c.input);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_TRUE(ends_with(r.tail, c.tail)) << c.what << ":\n" << r.tail;
        if (kPeakMeasured) {
            EXPECT_LT(r.peak_kib, kPeakKibMost) << c.what;
        }
    }
}

TEST_F(StreamLimits, NoMemoryLimitEndsASessionMidway) {
    // Under any limit a session either cannot start (and says so, changing
    // nothing) or runs to its halt: no command can fail for want of memory.
    if (!kPeakMeasured) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
    TempDir dir;
    ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "create f\nhalt\n\n").status, 0);
    const std::vector<Piece> input = {
        text(std::string(kSignIn) + "open f\nwrite f\n"), bytes(kBeyondDisk, 'x'), text("#calculate "),
        bytes(1 << 20, '('), text("1=\n"), bytes(2 << 20, 'w'), text("\nwrite f\n"), bytes(9 << 20, 'y'),
        text("#read f\nhalt\n\n")};
    bool halted = false;
    for (long mib = 24; mib <= 48; mib += 3) {
        BigRun r = run_streamed(dir.path, input, mib << 20);
        if (r.status == 0) {
            EXPECT_TRUE(ends_with(r.tail, "y\t\nRoot:>" + kHalted)) << mib << " MiB:\n" << r.tail;
            halted = true;
        } else {
            EXPECT_EQ(r.status, 1) << mib << " MiB:\n" << r.err;
            EXPECT_EQ(r.err, "korvel: not enough memory for a session; nothing was changed\n") << mib << " MiB";
        }
    }
    EXPECT_TRUE(halted);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

TEST_F(StreamLimits, ANonBlockingStdinIsWaitedFor) {
    // The writer pauses; the session must not take the pause for the end.
    TempDir dir;
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    set_nonblocking(in[0]);
    Launch l;
    l.dir = dir.path;
    l.in_fd = in[0];
    pid_t pid = start_program(l);
    close(in[0]);
    const std::string first = std::string(kFirstRun) + "mkdir p\n";
    write_fully(in[1], first.data(), first.size());
    usleep(300 * 1000);
    write_fully(in[1], "halt\n\n", 6);
    close(in[1]);
    EXPECT_EQ(wait_status(pid), 0);
    RunResult r = run_korvel(dir.path, std::string(kSignIn) + "mkdir p\nhalt\n\n");
    EXPECT_NE(r.out.find("The name is already in the direct"), std::string::npos) << r.out;
}

// Starts l with its stdout a non-blocking pipe that is read only after a
// pause, so that the pipe fills and the program must wait for its reader.
std::string printed_to_a_late_reader(Launch l, int* status) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    set_nonblocking(out[1]);
    l.out_fd = out[1];
    pid_t pid = start_program(l);
    close(out[1]);
    usleep(300 * 1000);
    std::string printed;
    char buf[1 << 16];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    *status = wait_status(pid);
    return printed;
}

TEST_F(StreamLimits, ANonBlockingStdoutLosesNothing) {
    TempDir dir;
    TempDir io;
    const std::string content(300000, 'c');
    write_file(io.file("in"), std::string(kFirstRun) + "create f\nopen f\nwrite f " + content + "#read f\nhalt\n\n");
    Launch session;
    session.dir = dir.path;
    session.stdin_path = io.file("in");
    int status = -1;
    std::string printed = printed_to_a_late_reader(session, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(printed.find("The content is : " + content + "\t\nRoot:>"), std::string::npos);
    EXPECT_TRUE(ends_with(printed, kHalted));

    Launch tool;
    tool.binary = KORVEL_IMG_BINARY;
    tool.dir = dir.path;
    tool.args = {"cat", "/f"};
    printed = printed_to_a_late_reader(tool, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(printed == " " + content) << printed.size() << " bytes";
}

}  // namespace

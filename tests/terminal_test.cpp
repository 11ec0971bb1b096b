// The program at a real terminal: a pseudo-terminal plays the user, typing
// each key only after the program has answered the one before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support.h"

namespace {

class Terminal {
public:
    // Starts the program in dir on a new pseudo-terminal, with LC_ALL=locale.
    Terminal(const std::string& dir, const char* locale) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        std::string slave_name = ptsname(master_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int slave = open(slave_name.c_str(), O_RDWR);
            if (slave < 0 || chdir(dir.c_str()) != 0) _exit(127);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            setenv("LC_ALL", locale, 1);
            execl(KORVEL_BINARY, "korvel", static_cast<char*>(nullptr));
            _exit(127);
        }
        slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY);  // to look at its modes
    }

    ~Terminal() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }

    bool started() const { return master_ >= 0 && pid_ > 0; }

    // Reads the screen until it holds text behind what was already taken;
    // returns false after a few seconds without it.
    bool expect(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (screen_.find(text, taken_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            screen_.append(buf, static_cast<size_t>(n));
        }
        taken_ = screen_.find(text, taken_) + text.size();
        return true;
    }

    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

    // Types a password key by key, each after the star of the one before.
    bool type_password(const std::string& keys) {
        for (char k : keys) {
            type(std::string(1, k));
            if (!expect("*")) return false;
        }
        type("\r");
        return expect("\n");
    }

    int wait_exit() {
        int st = 0;
        waitpid(pid_, &st, 0);
        reaped_ = true;
        return st;
    }

    pid_t pid() const { return pid_; }
    const std::string& screen() const { return screen_; }

    bool modes_restored() {
        struct termios t;
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON) &&
               (t.c_iflag & ICRNL);
    }

private:
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string screen_;
    std::size_t taken_ = 0;
};

void first_run_to_prompt(Terminal& t) {
    ASSERT_TRUE(t.expect("(y/n)"));
    t.type("y\n");
    ASSERT_TRUE(t.expect("user:"));
    t.type("admin\n");
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_password("secret"));
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_password("secret"));
    ASSERT_TRUE(t.expect("Press any key to enter system"));
    t.type("x");
    ASSERT_TRUE(t.expect("\x1b[H\x1b[2J\x1b[3J"));  // the screen is cleared
    ASSERT_TRUE(t.expect("Root:>"));
}

TEST(TerminalSession, PasswordsShowOneStarPerKeyAndNeverTheKeys) {
    TempDir dir;
    Terminal t(dir.path, "C");
    ASSERT_TRUE(t.started());
    first_run_to_prompt(t);
    EXPECT_EQ(t.screen().find("secret"), std::string::npos);
    EXPECT_NE(t.screen().find("password:******\r\n"), std::string::npos);
    t.type("halt\n");
    ASSERT_TRUE(t.expect("Press any key to exit"));
    t.type("\r");
    int st = t.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(t.modes_restored());
    EXPECT_EQ(read_file(dir.file("disk.dat")).size(), 10485760u);
}

TEST(TerminalSession, ASignalDuringAKeyReadRestoresTheTerminal) {
    TempDir dir;
    Terminal t(dir.path, "C");
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect("(y/n)"));
    t.type("y\n");
    ASSERT_TRUE(t.expect("user:"));
    t.type("admin\n");
    ASSERT_TRUE(t.expect("password:"));
    t.type("s");
    ASSERT_TRUE(t.expect("*"));  // now waiting for the next key
    kill(t.pid(), SIGTERM);
    int st = t.wait_exit();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    EXPECT_TRUE(t.modes_restored());
}

// The command list shows Chinese in the terminal's own charset, and the GBK
// bytes as they stand where that charset cannot show them.
TEST(TerminalSession, HelpIsShownInTheTerminalsCharset) {
    struct Case {
        const char* locale;
        const char* leave;  // 退出文件系统
    } cases[] = {
        {"C.UTF-8", "\xE9\x80\x80\xE5\x87\xBA\xE6\x96\x87\xE4\xBB\xB6\xE7\xB3\xBB\xE7\xBB\x9F"},
        {"C", "\xCD\xCB\xB3\xF6\xCE\xC4\xBC\xFE\xCF\xB5\xCD\xB3"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Terminal t(dir.path, c.locale);
        ASSERT_TRUE(t.started());
        first_run_to_prompt(t);
        t.type("help\n");
        EXPECT_TRUE(t.expect(std::string("\t\t ") + c.leave + "   halt")) << c.locale;
        t.type("halt\n");
        ASSERT_TRUE(t.expect("Press any key to exit"));
        t.type("\r");
        t.wait_exit();
    }
}

}  // namespace

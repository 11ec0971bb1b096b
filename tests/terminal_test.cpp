// The program at a real terminal: a pseudo-terminal plays the user, typing
// each key only after the program has answered the one before. The same
// harness runs it with piped streams (signals at a pipe) and under a helper
// that acts as a job-control shell (stops and continues).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "os/line_editor.h"
#include "support.h"

namespace {

// How the program is started.
struct Start {
    // Set on top of an environment without any locale variable, with
    // TERM=xterm and no history file.
    std::vector<std::pair<std::string, std::string>> env;
    bool job_control = false;  // under a helper acting as a job-control shell
    bool piped = false;        // the standard streams are pipes, not the terminal
};

void prepare_child(const std::string& dir, const Start& how) {
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) unsetenv(name);
    setenv("TERM", "xterm", 1);
    setenv("KORVEL_HISTORY", "", 1);
    for (const auto& [name, value] : how.env) setenv(name.c_str(), value.c_str(), 1);
    if (chdir(dir.c_str()) != 0) _exit(127);
}

[[noreturn]] void exec_korvel() {
    execl(KORVEL_BINARY, "korvel", static_cast<char*>(nullptr));
    _exit(127);
}

class Terminal {
public:
    Terminal(const std::string& dir, const Start& how = {}) {
        if (how.piped) start_piped(dir, how);
        else start_on_terminal(dir, how);
    }

    ~Terminal() {
        if (korvel_ > 0 && korvel_ != pid_) kill(korvel_, SIGKILL);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {slave_, input_, screen_fd_, err_fd_, report_, control_})
            if (fd >= 0) close(fd);
    }

    bool started() const { return input_ >= 0 && pid_ > 0 && korvel_ > 0; }

    // Reads the screen until it holds text behind what was already taken;
    // returns false after a few seconds without it.
    bool expect(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (screen_.find(text, taken_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!read_some(100)) return false;
        }
        taken_ = screen_.find(text, taken_) + text.size();
        return true;
    }

    void type(const std::string& keys) { (void)!write(input_, keys.data(), keys.size()); }

    // Types a password key by key, each after the star of the one before.
    bool type_keys(const std::string& keys) {
        for (char k : keys) {
            type(std::string(1, k));
            if (!expect("*")) return false;
        }
        return true;
    }
    bool type_password(const std::string& keys) {
        if (!type_keys(keys)) return false;
        type("\r");
        return expect("\n");
    }

    // Under job control: waits until the program has stopped; resume() is fg.
    bool wait_stopped() {
        struct pollfd p = {report_, POLLIN, 0};
        char c = 0;
        return poll(&p, 1, 10000) > 0 && read(report_, &c, 1) == 1 && c == 'S';
    }
    void resume() { (void)!write(control_, "C", 1); }

    // Keeps reading what it shows until it has ended.
    int wait_exit() {
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0)
            if (!read_some(20)) waitpid(pid_, &st, 0);
        reaped_ = true;
        while (read_some(0) && poll_has_data()) {
        }
        drain_errors();
        return st;
    }

    // The terminal goes away, as when its window is closed.
    void hang_up() {
        close(input_);
        input_ = -1;
        screen_fd_ = -1;
    }

    pid_t pid() const { return korvel_; }
    const std::string& screen() const { return screen_; }
    // The end of the screen, escaped, for a failure message.
    std::string tail() const {
        return ::testing::PrintToString(screen_.substr(screen_.size() > 300 ? screen_.size() - 300 : 0));
    }
    const std::string& errors() const { return errors_; }

    bool modes_restored() {
        struct termios t;
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON) &&
               (t.c_iflag & ICRNL);
    }
    bool echo_off() {
        struct termios t;
        return tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ECHO) && !(t.c_lflag & ICANON);
    }
    // Waits until the program reads keys one by one (the line editor has taken
    // the terminal), so that what is typed next is the editor's and not the
    // kernel's line. False after 10 s.
    bool wait_keys_read_one_by_one() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            struct termios t;
            if (tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ICANON)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    int slave_ = -1;
    int input_ = -1;      // what the user types (the terminal's master side, or a pipe)
    int screen_fd_ = -1;  // what the program shows
    int err_fd_ = -1;     // piped: its standard error
    int report_ = -1;     // job control: 'S' each time the program stops
    int control_ = -1;    // job control: 'C' continues it in the foreground
    pid_t pid_ = -1;      // the child: the program, or the job-control helper
    pid_t korvel_ = -1;
    bool reaped_ = false;
    std::string screen_;
    std::size_t taken_ = 0;
    std::string errors_;

    bool poll_has_data() {
        struct pollfd p = {screen_fd_, POLLIN, 0};
        return screen_fd_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    }

    bool read_some(int ms) {
        if (screen_fd_ < 0) return false;
        struct pollfd p = {screen_fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[4096];
        ssize_t n = read(screen_fd_, buf, sizeof buf);
        if (n <= 0) return false;
        screen_.append(buf, static_cast<size_t>(n));
        return true;
    }

    void drain_errors() {
        if (err_fd_ < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) errors_.append(buf, static_cast<size_t>(n));
    }

    void start_piped(const std::string& dir, const Start& how) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = korvel_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            prepare_child(dir, how);
            exec_korvel();
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input_ = in[1];
        screen_fd_ = out[0];
        err_fd_ = err[0];
    }

    void start_on_terminal(const std::string& dir, const Start& how) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        struct winsize size = {24, 80, 0, 0};
        ioctl(master, TIOCSWINSZ, &size);
        std::string slave_name = ptsname(master);
        int report[2], control[2];
        if (pipe(report) != 0 || pipe(control) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(master);  // or the terminal would never hang up
            close(report[0]);
            close(control[1]);
            setsid();
            int slave = open(slave_name.c_str(), O_RDWR);  // the controlling terminal
            if (slave < 0) _exit(127);
            if (how.job_control) run_job_control(slave, dir, how, report[1], control[0]);
            close(report[1]);
            close(control[0]);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            prepare_child(dir, how);
            exec_korvel();
        }
        close(report[1]);
        close(control[0]);
        input_ = screen_fd_ = master;
        report_ = report[0];
        control_ = control[1];
        korvel_ = pid_;
        if (how.job_control && read(report_, &korvel_, sizeof korvel_) != sizeof korvel_) korvel_ = -1;
        slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY);  // to look at its modes
    }

    // What a job-control shell does: the program runs in a process group of
    // its own, in the foreground of the terminal; when it stops, the helper
    // takes the terminal back, and on 'C' gives it back and continues it.
    // The helper ends with the program's own status.
    [[noreturn]] static void run_job_control(int slave, const std::string& dir, const Start& how, int report,
                                             int control) {
        int go[2];
        if (pipe(go) != 0) _exit(127);
        pid_t k = fork();
        if (k == 0) {
            close(report);
            close(control);
            setpgid(0, 0);
            char c = 0;
            if (read(go[0], &c, 1) != 1) _exit(127);  // until it is in the foreground
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            prepare_child(dir, how);
            exec_korvel();
        }
        setpgid(k, k);
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(slave, k);
        (void)!write(go[1], "g", 1);
        (void)!write(report, &k, sizeof k);
        for (;;) {
            int st = 0;
            if (waitpid(k, &st, WUNTRACED) < 0) _exit(127);
            if (WIFSTOPPED(st)) {
                tcsetpgrp(slave, getpgrp());
                (void)!write(report, "S", 1);
                char c = 0;
                if (read(control, &c, 1) != 1) _exit(127);
                tcsetpgrp(slave, k);
                kill(-k, SIGCONT);
                continue;
            }
            if (WIFSIGNALED(st)) {
                signal(WTERMSIG(st), SIG_DFL);
                kill(getpid(), WTERMSIG(st));
            }
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 127);
        }
    }
};

const Start kAtCLocale = {{{"LC_ALL", "C"}}};

// The first run at a terminal up to the first prompt; `key` answers the
// "press any key" pause.
void first_run_to_prompt(Terminal& t, const std::string& key = "x") {
    ASSERT_TRUE(t.expect("(y/n)"));
    t.type("y\n");
    ASSERT_TRUE(t.expect("user:"));
    t.type("admin\n");
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_password("secret"));
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_password("secret"));
    ASSERT_TRUE(t.expect("Press any key to enter system"));
    t.type(key);
    ASSERT_TRUE(t.expect("\x1b[H\x1b[2J\x1b[3J"));  // the screen is cleared
    ASSERT_TRUE(t.expect("Root:>"));
}

void halt_and_leave(Terminal& t) {
    t.type("halt\r");
    ASSERT_TRUE(t.expect("Press any key to exit"));
    t.type("\r");
    int st = t.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// What a piped sign-in sees with `dir`: the root's listing.
std::string listing_after_sign_in(const TempDir& dir) {
    return run_korvel(dir.path, std::string(kSignIn) + "dir\nhalt\n\n").out;
}

TEST(TerminalSession, PasswordsShowOneStarPerKeyAndNeverTheKeys) {
    TempDir dir;
    Terminal t(dir.path, kAtCLocale);
    ASSERT_TRUE(t.started());
    first_run_to_prompt(t);
    EXPECT_EQ(t.screen().find("secret"), std::string::npos);
    EXPECT_NE(t.screen().find("password:******\r\n"), std::string::npos);
    halt_and_leave(t);
    EXPECT_TRUE(t.modes_restored());
    EXPECT_EQ(read_file(dir.file("disk.dat")).size(), 10485760u);
}

TEST(TerminalSession, ASignalDuringAKeyReadRestoresTheTerminalAndSaysSo) {
    for (int sig : {SIGTERM, SIGQUIT, SIGHUP, SIGINT}) {
        TempDir dir;
        Terminal t(dir.path, kAtCLocale);
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.expect("(y/n)"));
        t.type("y\n");
        ASSERT_TRUE(t.expect("user:"));
        t.type("admin\n");
        ASSERT_TRUE(t.expect("password:"));
        ASSERT_TRUE(t.type_keys("s"));  // now waiting for the next key
        kill(t.pid(), sig);
        EXPECT_TRUE(t.expect("korvel: ended by signal " + std::to_string(sig) + "; the image was not saved\r\n"))
            << sig;
        int st = t.wait_exit();
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << sig;
        EXPECT_TRUE(t.modes_restored()) << sig;
        EXPECT_FALSE(std::ifstream(dir.file("date1.dat")).good()) << sig;  // the first run wrote no account
    }
}

// help and about are English at a terminal unless the messages locale asks
// for Chinese, which is then shown in the terminal's charset if it can be.
TEST(TerminalSession, HelpFollowsTheMessagesLocaleAndTheCharset) {
    const std::string english = "\t\t Leave the file system   halt\r\n";
    // 退出文件系统 in UTF-8
    const std::string chinese =
        "\t\t \xE9\x80\x80\xE5\x87\xBA\xE6\x96\x87\xE4\xBB\xB6\xE7\xB3\xBB\xE7\xBB\x9F   halt\r\n";
    struct Case {
        Start how;
        const std::string& shown;
    } cases[] = {
        {{{{"LC_ALL", "C.UTF-8"}}}, english},
        {{{{"LC_ALL", "C"}}}, english},
        {{{{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}}, chinese},
        {{{{"LANG", "zh_CN.UTF-8"}}}, chinese},           // the charset from the name alone
        {{{{"LC_ALL", "C"}, {"LANGUAGE", "zh_CN"}}}, english},  // ASCII cannot show it
        {{{{"LANGUAGE", "en"}, {"LANG", "zh_CN.UTF-8"}}}, english},  // the first one set decides
    };
    for (const Case& c : cases) {
        TempDir dir;
        Terminal t(dir.path, c.how);
        ASSERT_TRUE(t.started());
        first_run_to_prompt(t);
        t.type("help\r");
        EXPECT_TRUE(t.expect(c.shown)) << c.how.env.back().second;
        halt_and_leave(t);
    }
    TempDir dir;
    Terminal t(dir.path, {{{"LC_ALL", "C.UTF-8"}}});
    first_run_to_prompt(t);
    t.type("about\r");
    EXPECT_TRUE(t.expect("\tKorvel is a small virtual operating system"));
    EXPECT_TRUE(t.expect("Korvel [version 1.0.0]\r\n"));
    halt_and_leave(t);
}

// Up recalls a line, Left moves into it; the history outlives the session,
// in a file only the user can read, and holds command lines alone.
TEST(TerminalSession, HistoryRecallsEditsAndPersistsCommandLines) {
    if (!line_editor_usable()) GTEST_SKIP() << "built without line editing";
    TempDir dir;
    std::string history = dir.file("history");
    Start how = {{{"LC_ALL", "C.UTF-8"}, {"KORVEL_HISTORY", history}}};
    {
        Terminal t(dir.path, how);
        ASSERT_TRUE(t.started());
        first_run_to_prompt(t);
        t.type("mkdir ab\r");
        ASSERT_TRUE(t.expect("Successfully make dircet! \r\nRoot:>"));
        t.type("   \r");  // a line of blanks: the prompt again, nothing kept
        ASSERT_TRUE(t.expect("Root:>"));
        t.type("\x1b[A");
        t.type("\x1b[A");
        ASSERT_TRUE(t.expect("mkdir ab"));
        t.type("\x1b[Dx\r");  // mkdir axb
        ASSERT_TRUE(t.expect("Successfully make dircet!"));
        t.type("create f open f write f\r");
        ASSERT_TRUE(t.expect("(input '#' to end):"));
        t.type("private words\r");
        t.type("more#\r");
        ASSERT_TRUE(t.expect("Successfully write!"));
        halt_and_leave(t);
    }
    struct stat st;
    ASSERT_EQ(stat(history.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string kept = read_file(history);
    EXPECT_NE(kept.find("mkdir\\040axb\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("halt\n"), std::string::npos) << kept;
    for (const char* never : {"admin", "secret", "private", "more", "\\040\\040\\040"})
        EXPECT_EQ(kept.find(never), std::string::npos) << never;
    EXPECT_NE(listing_after_sign_in(dir).find("axb"), std::string::npos);

    Terminal t(dir.path, how);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect("user:"));
    t.type("admin\r");
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_password("secret"));
    ASSERT_TRUE(t.expect("Root:>"));
    t.type("\x1b[A");
    ASSERT_TRUE(t.expect("halt"));  // the last line of the session before
    t.type("\r");
    ASSERT_TRUE(t.expect("Press any key to exit"));
    t.type("\r");
    t.wait_exit();
}

TEST(TerminalSession, TabCompletesCommandWordsAndNames) {
    if (!line_editor_usable()) GTEST_SKIP() << "built without line editing";
    TempDir dir;
    Terminal t(dir.path, {{{"LC_ALL", "C.UTF-8"}}});
    ASSERT_TRUE(t.started());
    first_run_to_prompt(t);
    t.type("mkd\t");
    ASSERT_TRUE(t.expect("ir "));  // the editor redraws the end of the line
    t.type("docs\r");
    ASSERT_TRUE(t.expect("Successfully make dircet!"));
    t.type("create report\r");
    ASSERT_TRUE(t.expect("Successfully create a file!"));
    t.type("open rep\t");
    ASSERT_TRUE(t.expect("ort "));
    t.type("\r");
    ASSERT_TRUE(t.expect("Successfully opened!"));
    t.type("cd d\t\r");
    ASSERT_TRUE(t.expect("Root:\\docs>"));
    halt_and_leave(t);
}

// Ctrl-C drops the command being typed or waiting for its word, an armed wipe
// too; what was done before stays and is saved by halt.
TEST(TerminalSession, CtrlCCancelsTheCommandAndKeepsTheSession) {
    TempDir dir;
    Terminal t(dir.path, {{{"LC_ALL", "C.UTF-8"}}});
    ASSERT_TRUE(t.started());
    first_run_to_prompt(t);
    t.type("mkdir keep\r");
    ASSERT_TRUE(t.expect("Successfully make dircet! \r\nRoot:>"));
    t.type("mkdir lost");
    ASSERT_TRUE(t.expect("lost"));
    t.type("\x03");
    ASSERT_TRUE(t.expect("Root:>"));
    t.type("cd\r");  // waits for its path
    ASSERT_TRUE(t.expect("cd\r\n"));
    t.type("\x03");
    ASSERT_TRUE(t.expect("Root:>"));
    t.type("format\r");
    ASSERT_TRUE(t.expect("Are sure to format?(y/n)"));
    t.type("\x03");
    ASSERT_TRUE(t.expect("Root:>"));
    t.type("y\r");  // no longer armed: nothing is wiped
    ASSERT_TRUE(t.expect("Root:>"));
    halt_and_leave(t);  // a new command, not the path cd waited for
    std::string listing = listing_after_sign_in(dir);
    EXPECT_NE(listing.find("keep"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("lost"), std::string::npos) << listing;
}

TEST(TerminalSession, CtrlCInChpasswdLeavesTheAccountAsItWas) {
    TempDir dir;
    Terminal t(dir.path, {{{"LC_ALL", "C.UTF-8"}}});
    ASSERT_TRUE(t.started());
    first_run_to_prompt(t);
    t.type("chpasswd\r");
    ASSERT_TRUE(t.expect("user:"));
    t.type("admin\r");
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_password("secret"));
    ASSERT_TRUE(t.expect("user:"));
    t.type("other\r");
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_password("newpass"));
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_keys("new"));
    t.type("\x03");
    ASSERT_TRUE(t.expect("\r\nRoot:>"));
    EXPECT_EQ(t.screen().find("Successfully change"), std::string::npos);
    halt_and_leave(t);
    EXPECT_EQ(run_korvel(dir.path, std::string(kSignIn) + "halt\n\n").status, 0);  // the old account
}

// Ctrl-D only reminds; a terminal that goes away ends the program as a hangup.
TEST(TerminalSession, CtrlDRemindsOfHaltAndAHangupEndsTheSession) {
    TempDir dir;
    Terminal t(dir.path, {{{"LC_ALL", "C.UTF-8"}}});
    ASSERT_TRUE(t.started());
    first_run_to_prompt(t);
    // Typed while the kernel still edits the line, Ctrl-D would be its end of
    // file, which the editor never sees.
    if (line_editor_usable()) {
        ASSERT_TRUE(t.wait_keys_read_one_by_one());
    }
    t.type("\x04");
    ASSERT_TRUE(t.expect("Use halt to save and leave.\r\nRoot:>"));
    t.type("mkdir after\r");
    ASSERT_TRUE(t.expect("Successfully make dircet!"));
    t.hang_up();
    int st = t.wait_exit();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << st;
}

// A stop gives the terminal back in its own mode; on fg the program's mode
// comes back: the editor edits, the rest of a password stays hidden.
TEST(TerminalSession, StopAndContinueUnderJobControl) {
    TempDir dir;
    Start how = {{{"LC_ALL", "C.UTF-8"}}, true};
    Terminal t(dir.path, how);
    ASSERT_TRUE(t.started());
    first_run_to_prompt(t);
    // The stop must find the keys in the editor's line, not in the kernel's.
    if (line_editor_usable()) {
        ASSERT_TRUE(t.wait_keys_read_one_by_one());
    }
    t.type("mkdir xy");
    ASSERT_TRUE(t.expect("xy"));
    t.type("\x1a");
    ASSERT_TRUE(t.wait_stopped());
    EXPECT_TRUE(t.modes_restored());
    t.resume();
    if (line_editor_usable()) {
        ASSERT_TRUE(t.expect("mkdir xy")) << t.tail();  // the line drawn again
        t.type("\x1b[Dz\r");
    } else {
        t.type("mkdir xzy\r");  // the terminal dropped the line at the stop
    }
    ASSERT_TRUE(t.expect("Successfully make dircet!"));

    t.type("chpasswd\r");
    ASSERT_TRUE(t.expect("user:"));
    t.type("admin\r");
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_keys("se"));
    t.type("\x1a");
    ASSERT_TRUE(t.wait_stopped());
    EXPECT_TRUE(t.modes_restored());
    std::size_t before_continue = t.screen().size();
    t.resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(t.echo_off());
    ASSERT_TRUE(t.type_password("cret"));
    ASSERT_TRUE(t.expect("Please input the user name you want."));
    EXPECT_EQ(t.screen().find("cret", before_continue), std::string::npos);
    t.type("\x03");
    ASSERT_TRUE(t.expect("Root:>")) << t.tail();
    halt_and_leave(t);
    EXPECT_NE(listing_after_sign_in(dir).find("xzy"), std::string::npos);
}

// Without a job-control shell the kernel drops the stop: the password read
// goes on in its own mode, the rest of the password still hidden.
TEST(TerminalSession, ACtrlZThatCannotStopLeavesThePasswordHidden) {
    TempDir dir;
    Terminal t(dir.path, kAtCLocale);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.expect("(y/n)"));
    t.type("y\n");
    ASSERT_TRUE(t.expect("user:"));
    t.type("admin\n");
    ASSERT_TRUE(t.expect("password:"));
    ASSERT_TRUE(t.type_keys("se"));
    t.type("\x1a");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(t.echo_off());
    std::size_t before = t.screen().size();
    ASSERT_TRUE(t.type_password("cret"));
    ASSERT_TRUE(t.expect("password:"));
    EXPECT_EQ(t.screen().find("cret", before), std::string::npos);
}

// A pause takes one whole key: an arrow's escape sequence leaves nothing for
// the next command, and a lone Esc is a key too.
TEST(TerminalSession, APauseTakesOneWholeKey) {
    TempDir dir;
    Terminal t(dir.path, {{{"LC_ALL", "C.UTF-8"}}});
    ASSERT_TRUE(t.started());
    first_run_to_prompt(t, "\x1b[A");
    t.type("dir\r");
    ASSERT_TRUE(t.expect("total direct number"));
    EXPECT_EQ(t.screen().find("The command is wrong"), std::string::npos);
    t.type("halt\r");
    ASSERT_TRUE(t.expect("Press any key to exit"));
    t.type("\x1b");
    int st = t.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A learner following the trace sees what halt saved while the program
// still waits for the last key.
TEST(TerminalSession, TheTraceShowsTheSaveWhileHaltWaitsForAKey) {
    TempDir dir;
    Terminal t(dir.path, {{{"KORVEL_TRACE", dir.file("t.jsonl")}}});
    ASSERT_TRUE(t.started());
    first_run_to_prompt(t);
    t.type("mkdir a\r");
    ASSERT_TRUE(t.expect("Successfully make dircet!"));
    t.type("halt\r");
    ASSERT_TRUE(t.expect("Press any key to exit"));
    std::string trace = read_file(dir.file("t.jsonl"));
    EXPECT_NE(trace.find("\"command\": \"halt\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"saved\": {\"blocks written\": "), std::string::npos) << trace;
    t.type("x");
    int st = t.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    trace = read_file(dir.file("t.jsonl"));
    EXPECT_EQ(trace.find("\"command\": \"halt\""), trace.rfind("\"command\": \"halt\"")) << "halt traced twice";
    EXPECT_NE(trace.find("{\"end\": \"halt\", \"steps\": 2}"), std::string::npos) << trace;
}

// With piped input, a signal ends the session with one line on standard
// error, and nothing of the session is saved.
TEST(PipedSession, AnEndingSignalSaysTheImageWasNotSaved) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        TempDir dir;
        ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n").status, 0);
        Terminal t(dir.path, {{}, false, true});
        ASSERT_TRUE(t.started());
        t.type(std::string(kSignIn) + "mkdir gone\n");
        ASSERT_TRUE(t.expect("Successfully make dircet! \nRoot:>"));
        kill(t.pid(), sig);
        int st = t.wait_exit();
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << sig;
        EXPECT_EQ(t.errors(), "korvel: ended by signal " + std::to_string(sig) + "; the image was not saved\n");
        EXPECT_EQ(listing_after_sign_in(dir).find("gone"), std::string::npos) << sig;
    }
}

// A file beside the three of the disk: a save is under way.
bool save_under_way(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name != "disk.dat" && name != "date1.dat" && name != "date2.dat") return true;
    }
    return false;
}

// A signal sent while halt saves ends the program only after the save, and
// the line then says that the image was saved.
TEST(PipedSession, ASignalDuringHaltTakesEffectAfterTheSave) {
    bool caught_in_save = false;
    for (int attempt = 0; attempt < 5 && !caught_in_save; attempt++) {
        TempDir dir;
        ASSERT_EQ(run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n").status, 0);
        Terminal t(dir.path, {{}, false, true});
        ASSERT_TRUE(t.started());
        t.type(std::string(kSignIn) + "mkdir made\n");
        ASSERT_TRUE(t.expect("Root:>"));
        t.type("halt\n");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!save_under_way(dir.path) && std::chrono::steady_clock::now() < deadline) {
        }
        caught_in_save = save_under_way(dir.path);
        kill(t.pid(), SIGTERM);
        int st = t.wait_exit();
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
        if (!caught_in_save) continue;  // the save was over before it was seen
        EXPECT_EQ(t.errors(), "korvel: ended by signal 15; the image was saved\n");
        EXPECT_NE(listing_after_sign_in(dir).find("made"), std::string::npos);
    }
    if (!caught_in_save) GTEST_SKIP() << "no save was slow enough to be caught";
}

}  // namespace

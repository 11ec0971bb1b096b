// Signal handlers. Everything a handler touches is a sig_atomic_t flag or a
// termios record written before the flag that makes it valid; a handler calls
// only async-signal-safe functions (tcsetattr, write, sigaction, raise).
#include "os/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace {

// The set a password read guards against: each can stop or end the program.
constexpr int kHandled[] = {SIGALRM, SIGHUP, SIGINT, SIGPIPE, SIGQUIT,
                            SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

int g_tty_fd = -1;
struct termios g_base_mode;
struct termios g_active_mode;
volatile sig_atomic_t g_changed = 0;        // the terminal is in a mode of ours
volatile sig_atomic_t g_active_known = 0;   // g_active_mode is the mode to put back
volatile sig_atomic_t g_key_read = 0;       // a key read is waiting on the terminal
volatile sig_atomic_t g_interrupt_cancels = 0;
volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_continued = 0;
volatile sig_atomic_t g_critical = 0;       // depth of critical sections
volatile sig_atomic_t g_pending = 0;        // an ending signal that waits for the section
volatile sig_atomic_t g_saved = 0;          // the image was saved

void handle(int sig);

void set_handler(int sig) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handle;
    sigemptyset(&sa.sa_mask);
    for (int s : kHandled) sigaddset(&sa.sa_mask, s);
    // No SA_RESTART: a read waiting on the terminal returns, so that an
    // interrupt cancels it and a continue redraws.
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

void unblock(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void put_terminal_back() {
    if (g_changed && g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSANOW, &g_base_mode);
}

void write_text(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

[[noreturn]] void end_now(int sig) {
    put_terminal_back();
    char line[80] = "korvel: ended by signal ";
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(sig); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = std::strlen(line);
    while (n > 0) line[at++] = digits[--n];
    line[at] = '\0';
    write_text(line);
    write_text(g_saved ? "; the image was saved\n" : "; the image was not saved\n");
    signal(sig, SIG_DFL);
    unblock(sig);
    raise(sig);
    _exit(128 + sig);  // a signal whose default is not to end (cannot happen for the set above)
}

// The mode of the read in progress comes back, but only in the foreground,
// where the terminal is ours.
void put_active_mode_back() {
    if (g_changed && g_active_known && g_tty_fd >= 0 && tcgetpgrp(g_tty_fd) == getpgrp())
        tcsetattr(g_tty_fd, TCSANOW, &g_active_mode);
}

void stop_now(int sig) {
    if (g_changed && g_tty_fd >= 0) {
        if (!g_active_known && tcgetattr(g_tty_fd, &g_active_mode) == 0) g_active_known = 1;
        tcsetattr(g_tty_fd, TCSANOW, &g_base_mode);
    }
    signal(sig, SIG_DFL);
    unblock(sig);
    raise(sig);  // stops here until continued; in an orphaned process group it does not stop at all
    set_handler(sig);
    put_active_mode_back();
}

// Continued, after a stop of ours or a SIGSTOP.
void continue_now() {
    g_continued = 1;
    put_active_mode_back();
}

void handle(int sig) {
    int saved_errno = errno;
    switch (sig) {
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        stop_now(sig);
        break;
    case SIGCONT:
        continue_now();
        break;
    case SIGPIPE:
        if (g_key_read) end_now(sig);
        break;
    case SIGINT:
        if (g_interrupt_cancels) {
            g_interrupted = 1;
            break;
        }
        [[fallthrough]];
    default:
        if (g_critical > 0) {
            if (g_pending == 0) g_pending = sig;
            break;
        }
        end_now(sig);
    }
    errno = saved_errno;
}

}  // namespace

void signals_install(int tty_fd) {
    g_tty_fd = tty_fd;
    for (int sig : kHandled) set_handler(sig);
    signal(SIGXFSZ, SIG_IGN);
}

void signals_terminal_changed(const struct termios* base, const struct termios* active, bool key_read) {
    g_changed = 0;
    g_base_mode = *base;
    g_active_known = 0;
    if (active != nullptr) {
        g_active_mode = *active;
        g_active_known = 1;
    }
    g_key_read = key_read ? 1 : 0;
    g_changed = 1;
}

void signals_terminal_active(const struct termios* active) {
    g_active_known = 0;
    g_active_mode = *active;
    g_active_known = 1;
}

void signals_terminal_restored() {
    g_changed = 0;
    g_key_read = 0;
    g_active_known = 0;
}

void signals_set_interrupt_cancels(bool cancels) {
    g_interrupt_cancels = cancels ? 1 : 0;
    g_interrupted = 0;
}

bool signals_take_interrupt() {
    if (!g_interrupted) return false;
    g_interrupted = 0;
    return true;
}

bool signals_take_continued() {
    if (!g_continued) return false;
    g_continued = 0;
    return true;
}

bool signals_wait_readable(int fd) {
    sigset_t handled, before;
    sigemptyset(&handled);
    for (int sig : kHandled) sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &before);
    bool readable = false;
    if (!g_interrupted && !g_continued) {
        struct pollfd p = {fd, POLLIN, 0};
        readable = ppoll(&p, 1, nullptr, &before) > 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return readable;
}

namespace {

int g_twin_fd = -2;  // -2: not opened yet; -1: none to be had

int nonblocking_twin(int fd) {
    if (g_twin_fd == -2) {
        const char* name = ttyname(fd);
        g_twin_fd = name != nullptr ? open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    }
    return g_twin_fd;
}

}  // namespace

long signals_read_terminal(int fd, void* buf, unsigned long n) {
    int twin = nonblocking_twin(fd);
    for (;;) {
        if (!signals_wait_readable(fd)) {
            errno = EINTR;
            return -1;
        }
        if (twin < 0) return read(fd, buf, n);
        ssize_t r = read(twin, buf, n);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return r;
    }
}

void begin_critical() { g_critical = g_critical + 1; }

void end_critical(bool image_saved) {
    if (image_saved) g_saved = 1;
    if (g_critical > 0) g_critical = g_critical - 1;
    if (g_critical == 0 && g_pending != 0) end_now(g_pending);
}

void end_by_signal(int sig) { end_now(sig); }

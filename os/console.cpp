// The console on Linux: buffered standard input taken in by lines, key reads
// from the terminal in non-canonical no-echo mode, buffered standard output.
#include "os/console.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

namespace {

constexpr std::size_t kReadChunk = 1 << 16;
constexpr std::size_t kOutputHigh = 1 << 16;   // write out when this much is buffered
constexpr std::size_t kCompactAt = 1 << 20;    // drop used input bytes beyond this

// The terminal mode to restore, while a key read has the terminal in raw mode.
struct termios g_saved_mode;
volatile sig_atomic_t g_raw_active = 0;

void restore_terminal() {
    if (g_raw_active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
        g_raw_active = 0;
    }
}

// Puts the terminal back the way it was, then dies of the signal as if no
// handler had been there.
void on_fatal_signal(int sig) {
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_signal_handlers() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_fatal_signal);
    // A closed stdout must not kill a session before halt can save, and a file
    // size limit must make a save fail, not end the program.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

bool is_word_delimiter(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the reader has gone; the session goes on without output
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void compact_input(Console& con) {
    std::size_t used = con.line_pos;
    if (used < kCompactAt) return;
    con.in.erase(0, used);
    con.line_pos -= used;
    con.line_end -= used;
    con.next_line -= used;
}

// Reads more bytes of standard input; false when there are none.
bool fill_input(Console& con) {
    if (con.in_done || con.in_fd < 0) {
        con.in_done = true;
        return false;
    }
    flush(con);  // the user sees everything before the program waits
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = read(con.in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            con.in_done = true;
            return false;
        }
        con.in.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// Takes in the next line once the current one is used up; false at the end
// of input.
bool take_line(Console& con) {
    compact_input(con);
    std::size_t start = con.next_line;
    std::size_t searched = start;
    for (;;) {
        std::size_t lf = con.in.find('\n', searched);
        if (lf != std::string::npos) {
            con.line_end = lf + 1;
            break;
        }
        searched = con.in.size();
        if (!fill_input(con)) {
            if (con.in.size() == start) return false;
            con.line_end = con.in.size();  // a last line without its line break
            break;
        }
    }
    con.line_pos = start;
    con.next_line = con.line_end;
    return true;
}

bool line_used_up(const Console& con) { return con.line_pos >= con.line_end; }

// The next byte that no line has taken in yet, or -1 at the end of input.
int take_byte_after_line(Console& con) {
    if (con.next_line >= con.in.size() && !fill_input(con)) return -1;
    return static_cast<unsigned char>(con.in[con.next_line++]);
}

int peek_byte_after_line(Console& con) {
    if (con.next_line >= con.in.size() && !fill_input(con)) return -1;
    return static_cast<unsigned char>(con.in[con.next_line]);
}

int read_key_from_stream(Console& con) {
    int c = take_byte_after_line(con);
    if (c < 0 || c == '\n') return kKeyEnter;
    if (c == '\r') {
        if (peek_byte_after_line(con) == '\n') con.next_line++;
        return kKeyEnter;
    }
    return c;
}

int read_key_from_terminal(Console& con) {
    flush(con);
    struct termios raw;
    if (tcgetattr(con.in_fd, &g_saved_mode) != 0) return read_key_from_stream(con);
    raw = g_saved_mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw_active = 1;
    tcsetattr(con.in_fd, TCSANOW, &raw);
    unsigned char c = 0;
    ssize_t n;
    do {
        n = read(con.in_fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    restore_terminal();
    if (n <= 0 || c == '\r' || c == '\n') return kKeyEnter;
    return c;
}

// GBK itself and its supersets show the stored bytes as they are.
bool charset_shows_gbk(const char* charset) {
    for (const char* name : {"GBK", "GB18030", "CP936"})
        if (strcasecmp(charset, name) == 0) return true;
    return false;
}

}  // namespace

void console_open_std(Console& con) {
    con = Console{};
    con.in_fd = STDIN_FILENO;
    con.out_fd = STDOUT_FILENO;
    con.err_fd = STDERR_FILENO;
    con.in_tty = isatty(STDIN_FILENO) == 1;
    con.out_tty = isatty(STDOUT_FILENO) == 1;
    install_signal_handlers();
    if (!con.out_tty) return;
    setlocale(LC_CTYPE, "");
    const char* charset = nl_langinfo(CODESET);
    if (charset == nullptr || charset_shows_gbk(charset)) return;
    std::string probe;  // "文件" in GBK: can the terminal's charset show it?
    if (convert_charset("\xCE\xC4\xBC\xFE", "GBK", charset, probe)) {
        con.gbk_as_is = false;
        con.out_charset = charset;
    }
}

void console_open_memory(Console& con, std::string input) {
    con = Console{};
    con.in = std::move(input);
    con.in_done = true;
}

bool read_word(Console& con, std::string& word) {
    word.clear();
    for (;;) {
        if (line_used_up(con) && !take_line(con)) return false;
        while (con.line_pos < con.line_end && is_word_delimiter(con.in[con.line_pos])) con.line_pos++;
        if (con.line_pos < con.line_end) break;
    }
    std::size_t start = con.line_pos;
    while (con.line_pos < con.line_end && !is_word_delimiter(con.in[con.line_pos])) con.line_pos++;
    word.assign(con.in, start, con.line_pos - start);
    return true;
}

bool read_char(Console& con, char& c) {
    if (line_used_up(con) && !take_line(con)) return false;
    c = con.in[con.line_pos++];
    return true;
}

int read_key(Console& con) {
    if (con.in_tty && con.in_fd >= 0) return read_key_from_terminal(con);
    return read_key_from_stream(con);
}

void put(Console& con, std::string_view text) {
    con.out.append(text);
    if (con.out_fd >= 0 && con.out.size() >= kOutputHigh) flush(con);
}

void put_gbk(Console& con, std::string_view gbk) {
    std::string shown;
    if (!con.gbk_as_is && convert_charset(gbk, "GBK", con.out_charset.c_str(), shown)) {
        put(con, shown);
        return;
    }
    put(con, gbk);
}

void put_error(Console& con, std::string_view text) {
    if (con.err_fd < 0) {
        con.err.append(text);
        return;
    }
    write_all(con.err_fd, text.data(), text.size());
}

void flush(Console& con) {
    if (con.out_fd < 0 || con.out.empty()) return;
    write_all(con.out_fd, con.out.data(), con.out.size());
    con.out.clear();
}

void clear_screen(Console& con) {
    if (con.out_tty) put(con, "\x1b[H\x1b[2J\x1b[3J");
}

bool convert_charset(std::string_view text, const char* from, const char* to, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.assign(text.size() * 4 + 16, '\0');
    char* in_p = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_p = out.data();
    std::size_t out_left = out.size();
    std::size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || in_left != 0) return false;
    out.resize(out.size() - out_left);
    return true;
}

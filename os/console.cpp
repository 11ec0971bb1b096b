// The console on Linux: buffered standard input taken in by lines, key reads
// from the terminal in non-canonical no-echo mode, buffered standard output.
#include "os/console.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

namespace {

constexpr std::size_t kReadChunk = 1 << 16;
constexpr std::size_t kOutputHigh = 1 << 16;   // write out when this much is buffered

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

// A descriptor opened non-blocking says "not now" instead of waiting; the
// console waits for it. False when even the wait fails.
bool wait_until_ready(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        if (poll(&p, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && would_block(errno) && wait_until_ready(fd, POLLOUT)) continue;
        if (w <= 0) return;  // the reader has gone; the session goes on without output
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Drops the bytes that every read is done with: those before the unread rest
// of the current line and those that key reads took behind it. Only once they
// outweigh what stays, so that no byte is moved more than a few times.
void compact_input(Console& con) {
    std::size_t before = con.line_pos;
    std::size_t taken = con.next_line - con.line_end;
    std::size_t dropped = before + taken;
    if (dropped < kReadChunk || dropped < con.in.size() - dropped) return;
    con.in.erase(con.line_end, taken);
    con.in.erase(0, before);
    con.line_pos = 0;
    con.line_end -= before;
    con.next_line = con.line_end;
}

// Reads more bytes of standard input behind those held; false when there are
// none.
bool fill_input(Console& con) {
    if (con.in_done || con.in_fd < 0) {
        con.in_done = true;
        return false;
    }
    flush(con);  // the user sees everything before the program waits
    compact_input(con);
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = read(con.in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno) && wait_until_ready(con.in_fd, POLLIN)) continue;
        if (n <= 0) {
            con.in_done = true;
            return false;
        }
        con.in.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// Ends the current line at the first line break from `from` on, or, when none
// is in yet, leaves it open behind the last byte held.
void find_line_end(Console& con, std::size_t from) {
    const void* lf = std::memchr(con.in.data() + from, '\n', con.in.size() - from);
    con.line_open = lf == nullptr;
    con.line_end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - con.in.data()) + 1
                      : con.in.size();
    con.next_line = con.line_end;
}

// Reads more of the open current line; false when the input ends first, which
// ends the line.
bool extend_line(Console& con) {
    std::size_t searched = con.in.size() - con.line_pos;  // compacting may move the line
    if (!fill_input(con)) {
        con.line_open = false;
        return false;
    }
    find_line_end(con, con.line_pos + searched);
    return true;
}

// True while the current line has a byte to read, reading on into an open line.
bool line_has_more(Console& con) {
    return con.line_pos < con.line_end || (con.line_open && extend_line(con));
}

// Takes in the next line once the current one is used up; false at the end
// of input.
bool take_line(Console& con) {
    if (con.next_line >= con.in.size() && !fill_input(con)) return false;
    con.line_pos = con.next_line;
    find_line_end(con, con.line_pos);
    return true;
}

// Reads on to the end of an open current line, so that key reads can take the
// bytes behind it. Of its unread rest the first kLineHeld bytes are held.
void close_line(Console& con) {
    while (con.line_open) {
        if (con.line_end - con.line_pos > kLineHeld) {
            con.in.resize(con.line_pos + kLineHeld);
            con.line_end = con.next_line = con.in.size();
        }
        extend_line(con);
    }
    if (con.line_end - con.line_pos > kLineHeld) {
        con.in.erase(con.line_pos + kLineHeld, con.line_end - con.line_pos - kLineHeld);
        con.line_end = con.next_line = con.line_pos + kLineHeld;
    }
}

// Appends up to n bytes of from at pos to text, so that it holds at most keep;
// false when some did not fit.
bool keep_bytes(std::string& text, const std::string& from, std::size_t pos, std::size_t n,
                std::size_t keep) {
    std::size_t room = text.size() < keep ? keep - text.size() : 0;
    text.append(from, pos, n < room ? n : room);
    return n <= room;
}

// The next byte that no line has taken in yet, or -1 at the end of input.
int take_byte_after_line(Console& con) {
    close_line(con);
    if (con.next_line >= con.in.size() && !fill_input(con)) return -1;
    return static_cast<unsigned char>(con.in[con.next_line++]);
}

int peek_byte_after_line(Console& con) {
    close_line(con);
    if (con.next_line >= con.in.size() && !fill_input(con)) return -1;
    return static_cast<unsigned char>(con.in[con.next_line]);
}

int read_key_from_stream(Console& con) {
    int c = take_byte_after_line(con);
    if (c < 0) return kKeyEnd;
    if (c == '\n') return kKeyEnter;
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
    for (;;) {
        n = read(con.in_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno) && wait_until_ready(con.in_fd, POLLIN)) continue;
        break;
    }
    restore_terminal();
    if (n <= 0) return kKeyEnd;
    if (c == '\r' || c == '\n') return kKeyEnter;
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

// Skips delimiters up to the first byte of a word; false at the end of input.
bool skip_to_word(Console& con) {
    for (;;) {
        if (!line_has_more(con) && !take_line(con)) return false;
        while (con.line_pos < con.line_end && is_word_delimiter(con.in[con.line_pos])) con.line_pos++;
        if (con.line_pos < con.line_end) return true;
    }
}

bool read_word(Console& con, std::string& word) {
    word.clear();
    if (!skip_to_word(con)) return false;
    for (;;) {
        std::size_t start = con.line_pos;
        while (con.line_pos < con.line_end && !is_word_delimiter(con.in[con.line_pos])) con.line_pos++;
        keep_bytes(word, con.in, start, con.line_pos - start, kWordKept);
        if (con.line_pos < con.line_end || !con.line_open || !extend_line(con)) return true;
    }
}

bool read_char(Console& con, char& c) {
    if (!line_has_more(con) && !take_line(con)) return false;
    c = con.in[con.line_pos++];
    return true;
}

ReadUntilResult read_until(Console& con, char delim, std::string& text, std::size_t keep) {
    text.clear();
    bool kept_all = true;
    for (;;) {
        if (!line_has_more(con) && !take_line(con)) return ReadUntilResult::kInputEnded;
        const char* from = con.in.data() + con.line_pos;
        std::size_t n = con.line_end - con.line_pos;
        const void* hit = std::memchr(from, delim, n);
        std::size_t part = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - from) : n;
        kept_all = keep_bytes(text, con.in, con.line_pos, part, keep) && kept_all;
        con.line_pos += part;
        if (hit) {
            con.line_pos++;
            return kept_all ? ReadUntilResult::kFound : ReadUntilResult::kTooLong;
        }
    }
}

int read_key(Console& con) {
    if (con.in_tty && con.in_fd >= 0) return read_key_from_terminal(con);
    return read_key_from_stream(con);
}

void put(Console& con, std::string_view text) {
    if (con.out_fd >= 0 && text.size() >= kOutputHigh) {
        // A long text (a file's content) goes out as it stands, not copied.
        flush(con);
        write_all(con.out_fd, text.data(), text.size());
        return;
    }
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

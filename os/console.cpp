// The console on Linux: buffered standard input taken in by lines, key reads
// from the terminal in non-canonical no-echo mode, buffered standard output.
#include "os/console.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <stdlib.h>

#include <array>
#include <clocale>
#include <cstring>
#include <initializer_list>
#include <new>

#include "os/storage.h"
#include "os/line_editor.h"
#include "os/signals.h"

namespace {

constexpr std::size_t kReadChunk = 1 << 16;
// What the input buffer can come to: the held rest of a line, as many bytes
// taken behind it before they are dropped, and a chunk read on top.
constexpr std::size_t kInputMost = 2 * kLineHeld + 2 * kReadChunk;
constexpr std::size_t kOutputMost = 2 * kOutputHigh;

constexpr std::size_t kPromptMax = 1024;
constexpr int kLoneEscapeMs = 50;  // an Esc with nothing after it for this long is a key of its own

// Every byte of every command goes through this: one look-up a byte.
constexpr auto kWordDelimiters = [] {
    std::array<bool, 256> is{};
    for (unsigned char c : {' ', '\t', '\r', '\n', '\v', '\f'}) is[c] = true;
    return is;
}();

bool is_word_delimiter(char c) { return kWordDelimiters[static_cast<unsigned char>(c)]; }

// The first byte from p on that is no delimiter, or end.
const char* skip_delimiters(const char* p, const char* end) {
    while (p < end && is_word_delimiter(*p)) p++;
    return p;
}

// The first delimiter from p on, or end.
const char* find_delimiter(const char* p, const char* end) {
    while (p < end && !is_word_delimiter(*p)) p++;
    return p;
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

// A reader that has gone leaves the session going on without output.
void write_all(int fd, const char* p, std::size_t n) { fd_write_all(fd, p, n); }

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

// A cancelled read drops all the input taken in but not used.
bool cancel_read(Console& con, ReadStop why) {
    con.in.clear();
    con.line_pos = con.line_end = con.next_line = 0;
    con.line_open = false;
    con.line_ended = true;  // the next line read is a line of its own
    con.stop = why;
    return false;
}

// The editor shows the text already on the screen's line as its prompt, so
// that its redrawing keeps it: that text is taken back from the output buffer.
std::string take_prompt(Console& con) {
    std::size_t unwritten = con.line_tail.size() - con.tail_written;
    if (unwritten > con.out.size()) unwritten = con.out.size();
    bool partly_written = unwritten < con.line_tail.size();
    con.out.resize(con.out.size() - unwritten);
    flush(con);
    if (partly_written) write_all(con.out_fd, "\r", 1);  // the editor writes the whole line anew
    std::string prompt;
    prompt.swap(con.line_tail);
    con.tail_written = 0;
    return prompt;
}

bool blank_line_from(const std::string& in, std::size_t from) {
    if (in.empty() || in.back() != '\n' || from >= in.size()) return false;
    for (std::size_t i = from; i < in.size(); i++)
        if (!is_word_delimiter(in[i])) return false;
    return true;
}

void before_wait(Console& con) {
    if (con.on_wait != nullptr) con.on_wait(con.on_wait_arg);
}

// Takes in more input from a terminal. After an empty line, with nothing
// printed since, the text that stood before it (the prompt) is shown again.
// A hangup while the line editor is in use ends the program as a hangup.
bool fill_from_terminal(Console& con) {
    if (con.interactive && !con.wrote_since_read && con.last_read_blank) put(con, con.last_prompt);
    before_wait(con);
    std::string prompt;
    if (con.editing) {
        prompt = take_prompt(con);
    } else {
        flush(con);
        prompt = con.line_tail;
    }
    con.last_prompt = prompt;
    con.wrote_since_read = false;
    compact_input(con);
    con.last_read_blank = false;
    std::size_t before = con.in.size();
    LineRead r = read_terminal_line(con.editing, prompt, con.command_line, con.in);
    if (r == LineRead::Got) {
        con.last_read_blank = blank_line_from(con.in, before);
        if (!con.in.empty() && con.in.back() == '\n') {
            con.line_tail.clear();
            con.tail_written = 0;
        }
        return true;
    }
    if (r == LineRead::Closed && con.interactive) end_by_signal(SIGHUP);
    if (con.cancellable && r == LineRead::Interrupted) return cancel_read(con, ReadStop::Interrupted);
    if (con.cancellable && r == LineRead::EndKey) return cancel_read(con, ReadStop::EndKey);
    con.in_done = true;
    return false;
}

// Reads more bytes of standard input behind those held; false when there are
// none.
bool fill_input(Console& con) {
    if (con.in_done || con.in_fd < 0) {
        con.in_done = true;
        return false;
    }
    if (con.in_tty) return fill_from_terminal(con);
    before_wait(con);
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
    con.line_ended = lf != nullptr;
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
    con.line_number += (con.line_number == 0 || con.line_ended ? 1 : 0) + con.key_line_breaks;
    con.key_line_breaks = 0;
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

// Appends up to the n bytes at from to text, so that it holds at most keep;
// false when some did not fit.
bool keep_bytes(std::string& text, const char* from, std::size_t n, std::size_t keep) {
    std::size_t room = text.size() < keep ? keep - text.size() : 0;
    text.append(from, n < room ? n : room);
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
    if (c == '\n') {
        con.key_line_breaks++;
        return kKeyEnter;
    }
    if (c == '\r') {
        if (peek_byte_after_line(con) != '\n') return kKeyEnter;
        con.next_line++;
        con.key_line_breaks++;
        return kKeyEnter;
    }
    return c;
}

// Waits up to ms for a byte from the terminal. Returns it, or -1.
int next_byte_within(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    unsigned char c = 0;
    return read(fd, &c, 1) == 1 ? c : -1;
}

// Reads the rest of an escape sequence after its Esc: CSI (Esc [ ... final
// byte), SS3 (Esc O and one byte), or Alt+key (Esc and one byte).
void skip_escape_sequence(int fd) {
    int c = next_byte_within(fd, kLoneEscapeMs);
    if (c < 0) return;  // a lone Esc
    if (c == 'O') {
        next_byte_within(fd, kLoneEscapeMs);
    } else if (c == '[') {
        for (int n = 0; n < 32; n++) {
            c = next_byte_within(fd, kLoneEscapeMs);
            if (c < 0 || (c >= 0x40 && c <= 0x7e)) return;
        }
    }
}

// The continuation bytes of a UTF-8 character whose first byte was lead.
void skip_continuation_bytes(int fd, int lead) {
    int more = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
    for (; more > 0; more--) {
        int c = next_byte_within(fd, kLoneEscapeMs);
        if (c < 0x80 || c >= 0xc0) return;
    }
}

// The terminal's own mode while key reads hold the key mode (hold_key_mode).
struct termios g_held_mode;
bool g_mode_held = false;

void put_terminal_mode_back(Console& con, const struct termios& saved) {
    tcsetattr(con.in_fd, TCSANOW, &saved);
    signals_terminal_restored();
    g_mode_held = false;
}

// One key in non-canonical no-echo mode. The mode is set before what is
// buffered is shown (a prompt, the star of the key before), so that no key
// typed in answer to it is echoed, and put back on every way out, a stop
// included (os/signals), unless con.hold_keys keeps it for the next key.
// whole_key takes a whole escape sequence.
int read_key_from_terminal(Console& con, bool whole_key) {
    struct termios saved;
    if (g_mode_held) {
        saved = g_held_mode;
    } else {
        if (tcgetattr(con.in_fd, &saved) != 0) return read_key_from_stream(con);
        struct termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        signals_terminal_changed(&saved, &raw, true);
        tcsetattr(con.in_fd, TCSANOW, &raw);
    }
    before_wait(con);
    flush(con);
    unsigned char c = 0;
    ssize_t n;
    bool interrupted = false;
    for (;;) {
        if (con.cancellable && signals_take_interrupt()) {
            interrupted = true;
            break;
        }
        signals_take_continued();
        n = con.cancellable ? signals_read_terminal(con.in_fd, &c, 1) : read(con.in_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno) && wait_until_ready(con.in_fd, POLLIN)) continue;
        break;
    }
    if (!interrupted && n == 1 && whole_key) {
        if (c == 0x1b) skip_escape_sequence(con.in_fd);
        else if (c >= 0xc0) skip_continuation_bytes(con.in_fd, c);
    }
    if (con.hold_keys && !interrupted && n == 1) {
        g_held_mode = saved;
        g_mode_held = true;
    } else {
        put_terminal_mode_back(con, saved);
    }
    if (interrupted) {
        cancel_read(con, ReadStop::Interrupted);
        return kKeyInterrupted;
    }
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

const char* first_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = getenv(name);
        if (value != nullptr && *value != 0) return value;
    }
    return nullptr;
}

// The messages locale: the first of these that is set names it.
bool messages_ask_for_chinese() {
    const char* name = first_set({"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"});
    return name != nullptr && std::strncmp(name, "zh", 2) == 0;
}

// The charset of the character-type locale; when that locale is not
// installed, the charset its name gives ("zh_CN.UTF-8" shows UTF-8).
std::string terminal_charset() {
    if (setlocale(LC_CTYPE, "") != nullptr) {
        const char* charset = nl_langinfo(CODESET);
        return charset != nullptr ? charset : "";
    }
    const char* name = first_set({"LC_ALL", "LC_CTYPE", "LANG"});
    if (name == nullptr) return "";
    const char* dot = std::strchr(name, '.');
    if (dot == nullptr) return "";
    std::string charset(dot + 1);
    std::size_t at = charset.find('@');
    if (at != std::string::npos) charset.resize(at);
    return charset;
}

}  // namespace

void console_open_std(Console& con) {
    con = Console{};
    con.in_fd = STDIN_FILENO;
    con.out_fd = STDOUT_FILENO;
    con.err_fd = STDERR_FILENO;
    con.in_tty = isatty(STDIN_FILENO) == 1;
    con.out_tty = isatty(STDOUT_FILENO) == 1;
    signals_install(con.in_tty ? STDIN_FILENO : -1);
    if (!con.out_tty) return;
    std::string charset = terminal_charset();
    con.english_texts = true;
    if (messages_ask_for_chinese()) {
        std::string probe;  // "文件" in GBK: can the terminal's charset show it?
        if (charset_shows_gbk(charset.c_str())) {
            con.english_texts = false;
        } else if (convert_charset("\xCE\xC4\xBC\xFE", "GBK", charset.c_str(), probe)) {
            con.english_texts = false;
            con.gbk_as_is = false;
            con.out_charset = charset;
        }
    }
    con.interactive = con.in_tty;
    con.editing = con.interactive && line_editor_usable();
}

bool memory_available(std::size_t bytes) {
    char* probe = new (std::nothrow) char[bytes];
    bool got = probe != nullptr;
    delete[] probe;
    return got;
}

bool console_take_buffers(Console& con) {
    if (con.in_fd < 0) return true;  // in memory: the input is all there already
    if (!memory_available(kInputMost + kOutputMost)) return false;
    con.in.reserve(kInputMost);
    con.out.reserve(kOutputMost);
    return true;
}

void console_open_memory(Console& con, std::string input) {
    con = Console{};
    con.in = std::move(input);
    con.in_done = true;
}

namespace {

// Skips delimiters up to the first byte of a word; false at the end of input.
bool skip_to_word(Console& con) {
    for (;;) {
        if (!line_has_more(con) && !take_line(con)) return false;
        const char* line = con.in.data();
        const char* word = skip_delimiters(line + con.line_pos, line + con.line_end);
        con.line_pos = static_cast<std::size_t>(word - line);
        if (con.line_pos < con.line_end) return true;
    }
}

// The bytes of the word at line_pos that the current line holds, up to its
// delimiter or line_end; line_pos moves past them.
std::string_view take_word_bytes(Console& con) {
    const char* line = con.in.data();
    const char* from = line + con.line_pos;
    const char* to = find_delimiter(from, line + con.line_end);
    con.line_pos = static_cast<std::size_t>(to - line);
    return {from, static_cast<std::size_t>(to - from)};
}

// The word ends at line_pos: at its delimiter, or at the end of a line that
// goes no further.
bool word_ended(const Console& con) { return con.line_pos < con.line_end || !con.line_open; }

// A word that goes on past the bytes held, whose first bytes are `part`: it
// is gathered in `gathered` as more of its line comes in.
bool gather_word(Console& con, std::string_view part, std::string& gathered, std::string_view& word,
                 std::size_t keep) {
    gathered.clear();
    for (;;) {
        keep_bytes(gathered, part.data(), part.size(), keep);
        word = gathered;
        if (word_ended(con)) return true;
        if (!extend_line(con)) return con.stop == ReadStop::None;  // a cancel drops the word
        part = take_word_bytes(con);
    }
}

}  // namespace

bool read_word_view(Console& con, std::string& gathered, std::string_view& word, std::size_t keep) {
    word = {};
    if (!skip_to_word(con)) return false;
    std::string_view part = take_word_bytes(con);
    if (!word_ended(con)) return gather_word(con, part, gathered, word, keep);
    word = part.substr(0, keep);
    return true;
}

bool read_word(Console& con, std::string& word, std::size_t keep) {
    std::string_view got;
    bool read = read_word_view(con, word, got, keep);
    if (got.data() != word.data()) {
        word.clear();
        word.append(got.data(), got.size());
    }
    return read;
}

bool read_command_word(Console& con, std::string& gathered, std::string_view& word) {
    con.command_line = true;
    bool got = read_word_view(con, gathered, word, kWordKept);
    con.command_line = false;
    return got;
}

void console_set_cancellable(Console& con, bool cancellable) {
    con.cancellable = cancellable && con.in_tty && con.out_tty && con.in_fd >= 0;
    signals_set_interrupt_cancels(con.cancellable);
}

ReadStop console_take_stop(Console& con) {
    ReadStop why = con.stop;
    con.stop = ReadStop::None;
    return why;
}

bool read_char(Console& con, char& c) {
    if (!line_has_more(con) && !take_line(con)) return false;
    c = con.in[con.line_pos++];
    return true;
}

namespace {

// The line breaks in [p, end), whose last byte is one.
long line_breaks(const char* p, const char* end) {
    long n = 0;
    for (; p != end; n++) p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))) + 1;
    return n;
}

// Once the current line is used up: the whole lines held behind it that come
// before the next delim are appended to text (up to keep in all) and passed
// over at once, as a line at a time would pass over them, line count and
// all. False when some did not fit.
bool take_whole_lines_before(Console& con, char delim, std::string& text, std::size_t keep) {
    if (con.next_line >= con.in.size()) return true;
    const char* from = con.in.data() + con.next_line;
    std::size_t held = con.in.size() - con.next_line;
    const void* hit = std::memchr(from, delim, held);
    std::size_t before = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - from) : held;
    const void* last_break = memrchr(from, '\n', before);
    if (last_break == nullptr) return true;
    std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(last_break) - from) + 1;
    long lines = line_breaks(from, from + whole);
    bool kept = keep_bytes(text, from, whole, keep);
    // The first of them counts as take_line counts a line; each after it
    // follows a line break.
    con.line_number += (con.line_number == 0 || con.line_ended ? 1 : 0) + con.key_line_breaks + lines - 1;
    con.key_line_breaks = 0;
    con.line_pos = con.line_end = con.next_line = con.next_line + whole;
    con.line_ended = true;
    con.line_open = false;
    return kept;
}

}  // namespace

ReadUntilResult read_until(Console& con, char delim, std::string& text, std::size_t keep) {
    text.clear();
    bool kept_all = true;
    for (;;) {
        if (!line_has_more(con)) {
            kept_all = take_whole_lines_before(con, delim, text, keep) && kept_all;
            if (!take_line(con)) return ReadUntilResult::kInputEnded;
        }
        const char* from = con.in.data() + con.line_pos;
        std::size_t n = con.line_end - con.line_pos;
        const void* hit = std::memchr(from, delim, n);
        std::size_t part = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - from) : n;
        kept_all = keep_bytes(text, from, part, keep) && kept_all;
        con.line_pos += part;
        if (hit) {
            con.line_pos++;
            return kept_all ? ReadUntilResult::kFound : ReadUntilResult::kTooLong;
        }
    }
}

int read_key(Console& con) {
    if (con.in_tty && con.in_fd >= 0) return read_key_from_terminal(con, false);
    return read_key_from_stream(con);
}

void hold_key_mode(Console& con) { con.hold_keys = true; }

void release_key_mode(Console& con) {
    con.hold_keys = false;
    if (g_mode_held) put_terminal_mode_back(con, g_held_mode);
}

void wait_for_key(Console& con) {
    if (con.in_tty && con.in_fd >= 0) read_key_from_terminal(con, true);
    else read_key_from_stream(con);
}

void put_in_full(Console& con, std::string_view text) {
    if (con.interactive) {
        con.wrote_since_read = true;
        std::size_t lf = text.rfind('\n');
        std::string_view last = lf == std::string_view::npos ? text : text.substr(lf + 1);
        if (lf != std::string_view::npos) {
            con.line_tail.clear();
            con.tail_written = 0;
        }
        // A prompt is short; the end of a long text without a line break is
        // left on the screen as it is.
        if (con.line_tail.size() + last.size() > kPromptMax) {
            con.line_tail.clear();
            con.tail_written = 0;
        } else {
            con.line_tail.append(last);
        }
    }
    if (con.out_fd >= 0 && text.size() >= kOutputHigh) {
        // A long text (a file's content) goes out as it stands, not copied.
        flush(con);
        write_all(con.out_fd, text.data(), text.size());
        con.tail_written = con.line_tail.size();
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

bool write_to_stdout(std::string_view text) { return fd_write_all(STDOUT_FILENO, text.data(), text.size()); }

void write_to_stderr(std::string_view text) { write_all(STDERR_FILENO, text.data(), text.size()); }

void flush(Console& con) {
    if (con.out_fd < 0 || con.out.empty()) return;
    write_all(con.out_fd, con.out.data(), con.out.size());
    con.out.clear();
    con.tail_written = con.line_tail.size();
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

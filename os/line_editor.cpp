// Lines from the terminal. The editor is libedit's readline interface, opened
// with dlopen at the first edited line; its signal handling is turned off,
// since os/signals owns every handler: a SIGINT ends the editor's read through
// the key source below, a continue after a stop redraws the line.
#include "os/line_editor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>

#include "os/signals.h"

#ifdef KORVEL_LIBEDIT_SONAME
#include <dlfcn.h>
#include <editline/readline.h>
#endif

namespace {

constexpr std::size_t kPlainChunk = 1 << 16;

CompletionSource g_source = nullptr;
void* g_source_context = nullptr;

bool wait_readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// A read of 0 bytes from a terminal in line mode is Ctrl-D on an empty line,
// unless the terminal has hung up.
bool terminal_hung_up(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
    struct termios t;
    return tcgetattr(fd, &t) != 0;
}

LineRead read_plain(std::string& line) {
    char buf[kPlainChunk];
    for (;;) {
        if (signals_take_interrupt()) return LineRead::Interrupted;
        signals_take_continued();
        long n = signals_read_terminal(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            line.append(buf, static_cast<std::size_t>(n));
            return LineRead::Got;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_readable(STDIN_FILENO)) continue;
        if (n == 0 && !terminal_hung_up(STDIN_FILENO)) return LineRead::EndKey;
        return LineRead::Closed;
    }
}

#ifdef KORVEL_LIBEDIT_SONAME

constexpr int kHistoryLines = 1000;
constexpr std::size_t kHistoryLineMax = 4096;  // longer lines are not kept in the history
// The editor keeps a line as wide characters; past this many the keys that
// would lengthen it are dropped, so that a pasted line cannot take unbounded memory.
constexpr std::size_t kEditedLineMax = 1 << 20;

// The parts of libedit that Korvel uses, found by name in the loaded library.
struct Libedit {
    decltype(&::readline) readline = nullptr;
    decltype(&::add_history) add_history = nullptr;
    decltype(&::read_history) read_history = nullptr;
    decltype(&::write_history) write_history = nullptr;
    decltype(&::stifle_history) stifle_history = nullptr;
    decltype(&::rl_completion_matches) completion_matches = nullptr;
    decltype(&::rl_forced_update_display) forced_update_display = nullptr;
    decltype(&::rl_catch_signals) catch_signals = nullptr;
    decltype(&::rl_getc_function) getc_function = nullptr;
    decltype(&::rl_attempted_completion_function) attempted_completion_function = nullptr;
    decltype(&::rl_attempted_completion_over) attempted_completion_over = nullptr;
    decltype(&::rl_completion_entry_function) completion_entry_function = nullptr;
    decltype(&::rl_line_buffer) line_buffer = nullptr;
    decltype(&::rl_readline_name) readline_name = nullptr;
    decltype(&::rl_completer_word_break_characters) completer_word_breaks = nullptr;
    decltype(&::rl_basic_word_break_characters) basic_word_breaks = nullptr;
};

Libedit g_edit;
int g_load_state = 0;  // 0 not tried, 1 loaded, -1 not available
std::string g_history_path;

// How the editor's last read ended, set by the key source.
LineRead g_read_end = LineRead::Got;
bool g_mode_noted = false;
std::size_t g_keys_in_line = 0;
std::mbstate_t g_decode_state{};

template <typename T>
bool find(void* lib, const char* name, T& out) {
    out = reinterpret_cast<T>(dlsym(lib, name));
    return out != nullptr;
}

bool load_libedit() {
    void* lib = dlopen(KORVEL_LIBEDIT_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    Libedit& e = g_edit;
    bool ok = find(lib, "readline", e.readline) && find(lib, "add_history", e.add_history) &&
              find(lib, "read_history", e.read_history) && find(lib, "write_history", e.write_history) &&
              find(lib, "stifle_history", e.stifle_history) &&
              find(lib, "rl_completion_matches", e.completion_matches) &&
              find(lib, "rl_forced_update_display", e.forced_update_display) &&
              find(lib, "rl_catch_signals", e.catch_signals) &&
              find(lib, "rl_getc_function", e.getc_function) &&
              find(lib, "rl_attempted_completion_function", e.attempted_completion_function) &&
              find(lib, "rl_attempted_completion_over", e.attempted_completion_over) &&
              find(lib, "rl_completion_entry_function", e.completion_entry_function) &&
              find(lib, "rl_line_buffer", e.line_buffer) && find(lib, "rl_readline_name", e.readline_name) &&
              find(lib, "rl_completer_word_break_characters", e.completer_word_breaks) &&
              find(lib, "rl_basic_word_break_characters", e.basic_word_breaks);
    if (!ok) dlclose(lib);
    return ok;
}

// One character for the editor: the bytes of one multibyte character of the
// terminal's charset, decoded, since the editor takes what this gives as a
// whole character. An interrupt or a closed terminal ends the read.
int next_key(FILE*) {
    if (!g_mode_noted) {
        struct termios mode;
        if (tcgetattr(STDIN_FILENO, &mode) == 0) signals_terminal_active(&mode);
        g_mode_noted = true;
    }
    for (;;) {
        if (signals_take_interrupt()) {
            g_read_end = LineRead::Interrupted;
            return EOF;
        }
        if (signals_take_continued()) g_edit.forced_update_display();
        unsigned char c = 0;
        long n = signals_read_terminal(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_readable(STDIN_FILENO)) continue;
        if (n <= 0) {
            g_read_end = LineRead::Closed;
            return EOF;
        }
        bool lengthens = c >= 0x20 && c != 0x7f;
        if (lengthens && g_keys_in_line >= kEditedLineMax) continue;
        if (MB_CUR_MAX == 1 || c < 0x80) {
            g_decode_state = std::mbstate_t{};
            if (lengthens) g_keys_in_line++;
            return c;
        }
        char byte = static_cast<char>(c);
        wchar_t wc = 0;
        std::size_t r = std::mbrtowc(&wc, &byte, 1, &g_decode_state);
        if (r == static_cast<std::size_t>(-2)) continue;  // more bytes of this character follow
        g_keys_in_line++;
        if (r == static_cast<std::size_t>(-1)) {
            g_decode_state = std::mbstate_t{};
            return c;
        }
        return static_cast<int>(wc);
    }
}

std::vector<std::string> g_matches;

char* next_match(const char*, int state) {
    static std::size_t at = 0;
    if (state == 0) at = 0;
    if (at >= g_matches.size()) return nullptr;
    return strdup(g_matches[at++].c_str());
}

char* no_match(const char*, int) { return nullptr; }

char** complete(const char* text, int start, int) {
    *g_edit.attempted_completion_over = 1;  // never the host's file names
    if (g_source == nullptr) return nullptr;
    const char* buffer = *g_edit.line_buffer;
    std::size_t length = buffer != nullptr ? std::strlen(buffer) : 0;
    std::size_t cut = start < 0 ? 0 : static_cast<std::size_t>(start);
    if (cut > length) cut = length;
    g_matches.clear();
    g_source(g_source_context, std::string_view(buffer != nullptr ? buffer : "", cut), text, g_matches);
    if (g_matches.empty()) return nullptr;
    return g_edit.completion_matches(text, next_match);
}

bool editor_ready() {
    if (g_load_state != 0) return g_load_state == 1;
    g_load_state = -1;
    if (!load_libedit()) return false;
    g_load_state = 1;
    *g_edit.catch_signals = 0;
    *g_edit.readline_name = "korvel";
    *g_edit.getc_function = next_key;
    *g_edit.attempted_completion_function = complete;
    *g_edit.completion_entry_function = no_match;
    // Paths hold backslashes: only blanks part the words.
    static char breaks[] = " \t";
    *g_edit.completer_word_breaks = breaks;
    *g_edit.basic_word_breaks = breaks;
    g_edit.stifle_history(kHistoryLines);
    g_history_path = history_file_path();
    if (!g_history_path.empty()) g_edit.read_history(g_history_path.c_str());
    return true;
}

bool only_blanks(const char* text) {
    for (; *text != 0; text++)
        if (*text != ' ' && *text != '\t') return false;
    return true;
}

void remember_line(const char* text) {
    if (only_blanks(text) || std::strlen(text) > kHistoryLineMax) return;
    g_edit.add_history(text);
    if (g_history_path.empty()) return;
    // The file is made private before anything is written to it.
    int fd = open(g_history_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) fchmod(fd, 0600);
    close(fd);
    if (regular) g_edit.write_history(g_history_path.c_str());
}

LineRead read_edited(std::string_view prompt, bool remember, std::string& line) {
    struct termios base;
    bool have_base = tcgetattr(STDIN_FILENO, &base) == 0;
    if (have_base) signals_terminal_changed(&base, nullptr, false);
    g_read_end = LineRead::Got;
    signals_take_continued();  // a continue during an earlier read has nothing to redraw here
    g_mode_noted = false;
    g_keys_in_line = 0;
    g_decode_state = std::mbstate_t{};
    std::string shown(prompt);
    char* text = g_edit.readline(shown.c_str());
    if (have_base) signals_terminal_restored();
    if (text == nullptr) return g_read_end == LineRead::Got ? LineRead::EndKey : g_read_end;
    if (remember) remember_line(text);
    line.append(text);
    line.push_back('\n');
    free(text);
    return LineRead::Got;
}

#endif

}  // namespace

bool line_editor_usable() {
#ifdef KORVEL_LIBEDIT_SONAME
    return editor_ready();
#else
    return false;
#endif
}

std::string history_file_path() {
    const char* named = getenv("KORVEL_HISTORY");
    if (named != nullptr) return named;
    const char* home = getenv("HOME");
    if (home == nullptr || *home == 0) return "";
    return std::string(home) + "/.korvel_history";
}

void line_editor_set_completion(CompletionSource source, void* context) {
    g_source = source;
    g_source_context = context;
}

LineRead read_terminal_line(bool edit, std::string_view prompt, bool remember, std::string& line) {
#ifdef KORVEL_LIBEDIT_SONAME
    if (edit && editor_ready()) return read_edited(prompt, remember, line);
#else
    (void)edit;
    (void)prompt;
    (void)remember;
#endif
    return read_plain(line);
}

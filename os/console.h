// The console: Korvel's only way to the user.
//
// Input is standard input, taken in one line at a time. Word reads and
// character reads use the bytes of the current line; the next line is taken in
// only when the current one is used up. Key reads (passwords, "press any key")
// come from the terminal without echo; when standard input is not a terminal,
// a key read takes the next byte that follows the current line instead, so a
// piped script gives each password and each pause a line of its own.
//
// Memory stays bounded whatever the input: a line is read in as far as the
// reads use it, not whole. Only a key read needs the end of the current line;
// the unread rest of that line is then held up to kLineHeld bytes, and the
// bytes of a longer rest are read and dropped. A word is kept up to kWordKept
// bytes (far more than any name, path or expression can use) and read to its
// end. Either stream may be non-blocking: the console waits until it is ready.
//
// Output is one buffer, written out before the program waits for input that is
// not at hand yet, when it grows large, and at the end.
//
// At a terminal (standard input and output both terminals) lines are read in
// the line editor (os/line_editor), and Ctrl-C and Ctrl-D can be made to
// cancel a read instead of ending the program (console_set_cancellable): the
// read then gives "no input" as at the end, and console_take_stop says why.
//
// A console is either the process's own (console_open_std) or lives in memory
// (console_open_memory), so that tests and fuzzers run whole sessions
// in-process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr int kKeyEnter = 13;  // what a key read gives for Enter, LF or CR LF
constexpr int kKeyEnd = -1;    // what a key read gives at the end of input

constexpr std::size_t kWordKept = 1 << 20;
constexpr std::size_t kLineHeld = 1 << 20;
constexpr int kKeyInterrupted = -2;  // a key read cancelled by Ctrl-C (see console_set_cancellable)

// Why a read gave nothing though the input has not ended.
enum class ReadStop {
    None,
    Interrupted,  // Ctrl-C
    EndKey,       // Ctrl-D on an empty line
};

struct Console {
    // Input. `in` holds bytes read but not yet used: the current line is
    // in[line_pos, line_end); bytes from line_end on are not yet in a line.
    int in_fd = -1;           // -1: the input is `in` and nothing more
    bool in_tty = false;
    bool in_done = false;     // the source has no more bytes
    std::string in;
    std::size_t line_pos = 0;
    std::size_t line_end = 0;
    std::size_t next_line = 0;  // where the next line starts; key reads move it on
    bool line_open = false;     // the current line's end is not in yet: it goes on past line_end
    // The number of the input line the current line is (1 for the first), as
    // line breaks count: a line break taken by a key read counts too.
    long line_number = 0;
    bool line_ended = false;    // the current line ends in a line break
    long key_line_breaks = 0;   // line breaks key reads took behind the current line
    bool interactive = false; // both streams are terminals
    bool editing = false;     // lines come from the line editor (interactive, built with it)
    bool cancellable = false; // Ctrl-C and Ctrl-D cancel a read
    bool command_line = false;  // the line being read is a command line (it enters the history)
    bool hold_keys = false;   // key reads keep the no-echo mode between keys (a masked read)
    ReadStop stop = ReadStop::None;

    // Output. out_fd -1 keeps everything in `out` (an in-memory console).
    int out_fd = -1;
    bool out_tty = false;
    bool gbk_as_is = true;    // write GBK text unconverted (not a terminal, or one that can't show it)
    std::string out_charset;  // charset to convert GBK text to when gbk_as_is is false
    // The help and about texts in English: a terminal, unless the messages
    // locale asks for Chinese and the terminal's charset can show it.
    bool english_texts = false;
    std::string out;
    // While interactive: the text on the screen's last line (the editor shows it
    // as its prompt) and how much of it has been written out already.
    std::string line_tail;
    std::size_t tail_written = 0;
    std::string last_prompt;       // the text on the line when the last line was read
    bool last_read_blank = false;  // that line held only blanks
    bool wrote_since_read = false;
    int err_fd = -1;          // -1: error lines stay in `err`
    std::string err;
    // Called whenever a read is about to wait for input from the descriptor
    // (the shell writes out its trace there); nullptr for none.
    void (*on_wait)(void*) = nullptr;
    void* on_wait_arg = nullptr;
};

// Stdin and stdout of the process; notes whether each is a terminal and, for a
// terminal, which charset it shows. Installs the signal handlers (os/signals).
void console_open_std(Console& con);

// Takes the input and output buffers of a console that reads a descriptor at
// their full size, so that no read or write has to grow them later; false,
// with nothing taken, when the memory is not there.
bool console_take_buffers(Console& con);

// True when `bytes` can be had from the heap now: taken and given back at
// once, so that buffers reserved right after it do not fail.
bool memory_available(std::size_t bytes);

// A console whose standard input is `input` and whose output stays in con.out.
void console_open_memory(Console& con, std::string input);

// Reads the next word (blank, tab, CR, LF, VT and FF delimit words) into word,
// its first `keep` bytes. The delimiter after it stays unread. False at the
// end of input.
bool read_word(Console& con, std::string& word, std::size_t keep = kWordKept);

enum class ReadUntilResult {
    kFound,        // the delimiter was read; text holds everything before it
    kTooLong,      // the delimiter was read; text holds only the first `keep` bytes
    kInputEnded,   // the input ended before a delimiter
};

// Reads the bytes up to the first delim, through as many lines as it takes,
// as read_char would one by one, and consumes the delim. text gets the first
// `keep` of them; the rest are read and dropped.
ReadUntilResult read_until(Console& con, char delim, std::string& text, std::size_t keep);

// read_word for a reader that only looks at the word before the next read:
// word views its first `keep` bytes where they stand, in the input buffer
// when the current line holds the whole word, else in `gathered`, where the
// bytes of a word that runs on past what was held are put together. The
// view holds until the next read of any kind.
bool read_word_view(Console& con, std::string& gathered, std::string_view& word, std::size_t keep = kWordKept);

// read_word_view for a command word: a line it takes in is a command line,
// which the line editor keeps in its history.
bool read_command_word(Console& con, std::string& gathered, std::string_view& word);

// Makes Ctrl-C and Ctrl-D at a terminal cancel reads (from the command loop
// on): a cancelled read drops every byte not yet used and gives 0; SIGINT no
// longer ends the program. Has no effect unless both streams are terminals.
void console_set_cancellable(Console& con, bool cancellable);

// What stopped the last read short, once; ReadStop::None when it was the end of input.
ReadStop console_take_stop(Console& con);

// Reads the next byte of the current line (taking in a new line when it is
// used up) into c. False at the end of input.
bool read_char(Console& con, char& c);

// Reads one key: the byte code, kKeyEnter for Enter, kKeyEnd at the end of
// input, kKeyInterrupted when Ctrl-C cancelled it (console_set_cancellable).
int read_key(Console& con);

// A masked read holds the terminal in its key mode (no echo) from its first
// key read to release_key_mode, so that a key typed between two reads is
// never shown by the terminal itself.
void hold_key_mode(Console& con);
void release_key_mode(Console& con);

// A "press any key" pause: at a terminal one whole key is taken, an escape
// sequence (arrow, function key, Alt+key) or a multibyte character to its end.
void wait_for_key(Console& con);

// Output is written out once this much is buffered.
constexpr std::size_t kOutputHigh = 1 << 16;

// put for every case but the usual one below.
void put_in_full(Console& con, std::string_view text);

// The usual case, inline: a short text for a console not at a terminal, which
// fits in the buffer below kOutputHigh, is only appended.
inline void put(Console& con, std::string_view text) {
    if (!con.interactive && con.out.size() + text.size() < kOutputHigh) {
        con.out.append(text.data(), text.size());
        return;
    }
    put_in_full(con, text);
}

// Writes text given as GBK bytes, converted to the terminal's charset where
// the terminal shows another one.
void put_gbk(Console& con, std::string_view gbk);

// Writes one line to standard error at once (not buffered with the output).
void put_error(Console& con, std::string_view text);

// Writes text to standard output or standard error at once, outside any
// console (the program's options). write_to_stdout gives false when it failed.
bool write_to_stdout(std::string_view text);
void write_to_stderr(std::string_view text);

// Writes out what is buffered (a no-op for an in-memory console).
void flush(Console& con);

// Clears the screen of a terminal; writes nothing when stdout is not one.
void clear_screen(Console& con);

// Converts text between two charsets into out; false when the conversion is
// not possible.
bool convert_charset(std::string_view text, const char* from, const char* to, std::string& out);

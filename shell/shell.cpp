// Start-up and the command loop over the command table of shell/commands.h;
// the loop prints the prompt after each handler.
#include "shell/shell.h"

#include <array>
#include <iterator>
#include <new>
#include <string_view>

#include "account/account.h"
#include "os/console.h"
#include "os/process.h"
#include "os/storage.h"
#include "os/signals.h"
#include "shell/commands.h"
#include "shell/completion.h"
#include "shell/texts.h"

namespace {

constexpr int kSignInTries = 3;
constexpr int kStatusRefused = 1;       // the program ended without entering the system
constexpr int kStatusInputEnded = 2;    // standard input ended; nothing was saved
constexpr std::size_t kCommandMost = 4 << 20;
constexpr int kStatusInUse = 3;         // another session holds the disk; nothing was changed
constexpr int kStatusCommandRefused = 4;  // -e: a command was refused; nothing was saved

// The image file's outcomes as the shell shows them; success shows nothing.
const char* format_message(FormatResult r) {
    switch (r) {
    case FormatResult::kOk: return "";
    case FormatResult::kCannotOpen: return "Error:\n Cannot open file \n";
    case FormatResult::kWriteError: return "Error:\n File write error! \n";
    }
    return "";
}

const char* load_message(LoadResult r) {
    switch (r) {
    case LoadResult::kOk: return "";
    case LoadResult::kCannotOpen: return "Error:\nCannot open file\n";
    case LoadResult::kTooShort: return "Error:\nCannot read file\n";
    }
    return "";
}

const char* save_message(SaveResult r) {
    switch (r) {
    case SaveResult::kOk: return "";
    case SaveResult::kCannotOpen: return "Error:\nCannot open file\n";
    case SaveResult::kWriteError: return "Error:\nFile write error!\n";
    case SaveResult::kNotLoadedFile:
        return "Error: disk.dat is no longer the file that was loaded (it was replaced or changed); nothing was saved\n";
    case SaveResult::kReadOnly:
        return "Error: disk.dat could not be opened for writing at the start; nothing was saved\n";
    case SaveResult::kJournalKept:
        return "Error: the save failed and so did its undo; disk.dat.journal keeps the old image for every reader\n";
    case SaveResult::kReadFailed: return "Error: part of disk.dat could not be read; nothing was saved\n";
    }
    return "";
}

// On standard error at the start.
const char* journal_message(JournalState s) {
    switch (s) {
    case JournalState::kNone: return "";
    case JournalState::kRolledBack:
        return "korvel: a save of disk.dat that did not finish was undone; the image is the one saved before it\n";
    case JournalState::kPending:
        return "korvel: disk.dat.journal holds a save that did not finish and cannot be undone on disk now; "
               "the image is read as it was before that save\n";
    case JournalState::kSetAside:
        return "korvel: disk.dat.journal fails its checks and was not applied; it was moved to disk.dat.journal.bad\n";
    case JournalState::kIgnored: return "korvel: disk.dat.journal fails its checks and was not applied\n";
    }
    return "";
}

void print_banner(Console& con) {
    put(con, kStarRule);
    put(con, "\t\t\tWelcome to Korvel  system\n\n");
    put(con, kStarRule);
}

bool account_present() {
    // The test stops at the first file that is missing.
    return file_can_open(kImageFileName) && file_can_open(kNameFileName) &&
           file_can_open(kPasswordFileName);
}

void say(Shell& sh, const std::string& line) {
    flush(*sh.con);
    put_error(*sh.con, line);
}

HandlerResult end_in_use(Shell& sh) {
    say(sh, "korvel: disk.dat is in use by another Korvel program; nothing was changed\n");
    sh.exit_status = kStatusInUse;
    return HandlerResult::kEndProgram;
}

// A directory, FIFO or device under one of the three names would hang an
// open or be taken for a missing file and replaced: refused before anything.
bool names_hold_regular_files(Shell& sh) {
    for (const char* name : {kImageFileName, kNameFileName, kPasswordFileName}) {
        if (!file_is_other_than_regular(name)) continue;
        say(sh, std::string("korvel: ") + name +
                    " is not a regular file (a directory, FIFO, device or a link to one); Korvel will not use it\n");
        sh.exit_status = kStatusRefused;
        return false;
    }
    return true;
}

// Opens and locks disk.dat, and under the lock clears up what a crash left.
// Returns kPromptNext to go on (with or without an image), else the end.
HandlerResult open_and_recover(Shell& sh) {
    switch (open_disk(sh.disk, kImageFileName, LockMode::kExclusive)) {
    case OpenDiskResult::kOk:
        break;
    case OpenDiskResult::kInUse:
        return end_in_use(sh);
    case OpenDiskResult::kNotRegular:
        names_hold_regular_files(sh);
        return HandlerResult::kEndProgram;
    case OpenDiskResult::kMissing:
    case OpenDiskResult::kCannotOpen:
        return HandlerResult::kPromptNext;  // the first-run path is offered
    }
    put_error(*sh.con, outcome_text(sh.disk.journal));
    if (!recover_account_files())
        say(sh, "korvel: date1.dat.swap is not a marker Korvel writes; it was ignored and no account file was touched\n");
    if (!sh.disk.writable || !sh.disk.folder_writable)
        say(sh, "korvel: disk.dat or its folder cannot be written (read-only file, folder or file system); "
                "halt will not be able to save\n");
    return HandlerResult::kPromptNext;
}

HandlerResult make_disk_and_account(Shell& sh);

// The first run: format and create the account. Returns kPromptNext to go on
// into the system, or another HandlerResult to end.
HandlerResult first_run(Shell& sh) {
    Console& con = *sh.con;
    put(con, "You have not format,do you want format?(y/n)");
    char answer = 0;
    if (!read_char(con, answer)) return HandlerResult::kInputEnded;
    if (answer != 'y') return HandlerResult::kEndProgram;
    return make_disk_and_account(sh);
}

// A first run holds the folder lock from before its question until its image
// and account are made and the image is locked: another start is refused at
// once, rather than save a disk that a late answer y then formats over.
// Under the lock the folder is looked at again: another first run may have
// made its disk and account since the first look. Returns kPromptNext to go
// on, with folder the lock, or -2 when the account turned out to be there
// (a sign-in needs no folder lock) or the folder cannot be opened at all.
HandlerResult lock_for_first_run(Shell& sh, int& folder) {
    folder = folder_lock(kImageFileName);
    if (folder == -1) return end_in_use(sh);
    if (sh.disk.fd < 0) {
        HandlerResult opened = open_and_recover(sh);
        if (opened != HandlerResult::kPromptNext) return opened;
    }
    if (account_present()) {
        file_close(folder);
        folder = -2;
    }
    return HandlerResult::kPromptNext;
}

HandlerResult make_disk_and_account(Shell& sh) {
    Console& con = *sh.con;
    close_disk(sh.disk);
    FormatResult formatted = format_image(kImageFileName);
    put(con, outcome_text(formatted));
    if (formatted != FormatResult::kOk) {
        sh.exit_status = kStatusRefused;
        return HandlerResult::kEndProgram;
    }
    OpenDiskResult opened = open_disk(sh.disk, kImageFileName, LockMode::kExclusive);
    if (opened == OpenDiskResult::kInUse) return end_in_use(sh);
    if (opened != OpenDiskResult::kOk) {
        sh.exit_status = kStatusRefused;
        return HandlerResult::kEndProgram;
    }
    recover_account_files();
    put(con, "Successfully format! \n");
    put(con, "It is the first time you use this system!\n");
    put(con, "You have to  create a user with a password to be safe!\n");
    switch (create_user(con)) {
    case CreateUserResult::kInputEnded:
        return HandlerResult::kInputEnded;
    case CreateUserResult::kCannotWrite:
        sh.exit_status = kStatusRefused;
        return HandlerResult::kEndProgram;
    case CreateUserResult::kCreated:
        break;
    }
    put(con, "Successfully create a user with a password!\n");
    put(con, "Press any key to enter system");
    wait_for_key(con);
    return HandlerResult::kPromptNext;
}

HandlerResult sign_in(Shell& sh) {
    Console& con = *sh.con;
    put(con, "Please input the user name and password to enter system\n");
    CheckUserResult r = check_user(con);
    for (int tries = 1; r != CheckUserResult::kAccepted && r != CheckUserResult::kInputEnded &&
                        tries < kSignInTries;
         tries++) {
        put(con, "User name or password error!\n");
        r = check_user(con);
    }
    if (r == CheckUserResult::kInputEnded) return HandlerResult::kInputEnded;
    if (r == CheckUserResult::kAccepted) return HandlerResult::kPromptNext;
    put(con, "Error:\nYou hava fail for three times,so you can not enter the system!\n");
    put(con, "Press any key to exit\n");
    wait_for_key(con);
    sh.exit_status = kStatusRefused;
    return HandlerResult::kEndProgram;
}

// Every buffer that input can fill is taken at its full size before the
// image is loaded and the first command read, so that no command has to grow
// one and fail for want of memory: content up to the size of the disk, words
// up to kWordKept. The memory is proven there for the image the load takes
// next, with room to spare for what one command takes and gives back (an
// expression's stacks, a listing, a save's batch).
bool take_session_buffers(Shell& sh) {
    if (!console_take_buffers(*sh.con)) return false;
    if (!memory_available(kImageSize + kContentMost + kLargePage + 2 * kWordKept + kCommandMost)) return false;
    // A text of megabytes fills it end to end: large pages past its first
    // 2 MB, which most writes stay within. The buffer is a large page longer
    // than any text, so that the last large page before its end lies past the
    // end of the longest text (the pages are only taken where they are used).
    sh.content_buffer.reserve(kContentMost + kLargePage);
    prefer_large_pages(sh.content_buffer.data(), sh.content_buffer.capacity(), kLargePage);
    sh.command_word.reserve(kWordKept);
    sh.argument_word.reserve(kWordKept);
    return true;
}

void flush_trace(void* tracer) { trace_flush(*static_cast<Tracer*>(tracer)); }

// The trace's first line names the image as loaded; from here on the
// console writes the trace out whenever it waits for input.
bool start_trace(Shell& sh) {
    sh.tracer.reset(new (std::nothrow) Tracer);
    time_text(sh.fs);
    if (!sh.tracer || !trace_start(*sh.tracer, sh.trace_fd, sh.fs.image, kImageFileName, sh.fs.time_text)) {
        sh.tracer.reset();
        return false;
    }
    sh.con->on_wait = flush_trace;
    sh.con->on_wait_arg = sh.tracer.get();
    return true;
}

HandlerResult enter_system(Shell& sh) {
    Console& con = *sh.con;
    clear_screen(con);
    if (!take_session_buffers(sh)) {
        put_error(con, "korvel: not enough memory for a session; nothing was changed\n");
        sh.exit_status = kStatusRefused;
        return HandlerResult::kEndProgram;
    }
    LoadResult loaded = load_image(sh.fs.image, sh.disk);
    put(con, outcome_text(loaded));
    if (loaded != LoadResult::kOk) return HandlerResult::kEndProgram;
    reset_session(sh.fs);
    if (sh.trace_fd >= 0 && !start_trace(sh)) {
        put_error(con, "korvel: not enough memory for the trace; nothing was changed\n");
        sh.exit_status = kStatusRefused;
        return HandlerResult::kEndProgram;
    }
    print_banner(con);
    put(con, "\nIf you want to get help,please input command <help>.\n\n");
    print_prompt(sh);
    console_set_cancellable(con, true);
    set_completion(sh);
    return command_loop(sh);
}

HandlerResult session(Shell& sh) {
    if (!names_hold_regular_files(sh)) return HandlerResult::kEndProgram;
    HandlerResult r = open_and_recover(sh);
    if (r != HandlerResult::kPromptNext) return r;
    int folder = -2;
    if (!account_present()) r = lock_for_first_run(sh, folder);
    if (r == HandlerResult::kPromptNext) {
        print_banner(*sh.con);
        r = account_present() ? sign_in(sh) : first_run(sh);
    }
    file_close(folder);
    if (r != HandlerResult::kPromptNext) return r;
    return enter_system(sh);
}

}  // namespace

namespace {

// At a terminal Ctrl-C, or Ctrl-D on an empty line, cancels the command being
// typed or waiting for its input (an armed wipe too); a fresh prompt follows.
bool command_cancelled(Shell& sh) {
    ReadStop why = console_take_stop(*sh.con);
    if (why == ReadStop::None) return false;
    put(*sh.con, why == ReadStop::EndKey ? "\nUse halt to save and leave.\n" : "\n");
    disarm_wipe(sh);
    return true;
}

// A word as a line on standard error shows it: its first 100 bytes.
std::string shown_word(std::string_view word) {
    return word.size() <= 100 ? shown(word) : shown(word.substr(0, 100)) + "...";
}

// -e: what was refused, on standard error; the session ends unsaved. typed
// is the word that is no command; a command shows its own word.
HandlerResult end_refused(Shell& sh, long line, const CommandWord* command, std::string_view typed) {
    std::string what = shown_word(command != nullptr ? command->word : typed);
    if (command != nullptr && command->argument != Argument::kNone) {
        what += ' ';
        what += shown_word(sh.argument_word);
    }
    say(sh, "korvel: line " + std::to_string(line) + ": " + what +
                (command == nullptr ? ": no such command" : ": refused") + "; the session ends without saving\n");
    sh.exit_status = kStatusCommandRefused;
    return HandlerResult::kEndProgram;
}

void begin_traced_command(Shell& sh) {
    sh.argument_word.clear();
    sh.outcome = nullptr;
    sh.saved = false;
    sh.step_traced = false;
}

// The command as the trace shows it: the word and, for a command that takes
// one, its argument word; never what a command reads after it (the text of
// a write, a password, an expression). A word that is no command is not
// shown: it may be a password typed at the wrong time.
std::string traced_command_line(const Shell& sh, const CommandWord* command) {
    if (command == nullptr) return "(not a command)";
    std::string line = command->word;
    if (command->argument != Argument::kNone && !sh.argument_word.empty()) line += " " + sh.argument_word;
    return line;
}

void trace_step(Shell& sh, const CommandWord* command, HandlerResult r, bool cancelled) {
    if (sh.fs.image.disk == nullptr) return;  // formatted away: nothing left to compare
    const char* outcome = sh.outcome;
    if (command == nullptr) outcome = "The command is wrong!";
    else if (cancelled) outcome = "cancelled";
    else if (r == HandlerResult::kInputEnded) outcome = "input ended";
    else if (outcome == nullptr || *outcome == '\0') outcome = "done";
    trace_command(*sh.tracer, sh.fs.image, traced_command_line(sh, command), outcome);
    if (sh.saved) trace_save(*sh.tracer, sh.fs.image, sh.save_report);
    sh.step_traced = true;
}

}  // namespace

HandlerResult command_loop(Shell& sh) {
    for (;;) {
        HandlerResult r = HandlerResult::kPromptNext;
        const CommandWord* command = nullptr;
        sh.refused = false;
        // The word is only looked up, and shown when it is no command, before
        // anything reads on: a view of it is enough.
        std::string_view word;
        bool word_read = read_command_word(*sh.con, sh.command_word, word);
        if (!word_read) {
            r = HandlerResult::kInputEnded;
        } else {
            long line = sh.con->line_number;
            command = find_command(word);
            if (sh.tracer) begin_traced_command(sh);
            if (command == nullptr || command->handler != handle_y) disarm_wipe(sh);
            if (command == nullptr) put(*sh.con, "\n Error!\n The command is wrong! \n");
            else r = command->handler(sh);
            if ((command == nullptr || sh.refused) && sh.stop_at_refusal && r == HandlerResult::kPromptNext) {
                if (sh.tracer && !sh.step_traced) trace_step(sh, command, r, false);
                return end_refused(sh, line, command, word);
            }
        }
        bool cancelled = r == HandlerResult::kInputEnded && command_cancelled(sh);
        if (cancelled) r = HandlerResult::kPromptNext;
        if (sh.tracer && word_read && !sh.step_traced) trace_step(sh, command, r, cancelled);
        if (r == HandlerResult::kEndProgram || r == HandlerResult::kInputEnded) return r;
        if (r == HandlerResult::kPromptNext) print_prompt(sh);
    }
}

int run_shell(Console& con, bool stop_at_refusal, int trace_fd) {
    Shell sh;
    sh.con = &con;
    sh.stop_at_refusal = stop_at_refusal;
    sh.trace_fd = trace_fd;
    HandlerResult r = session(sh);
    if (r == HandlerResult::kInputEnded) {
        flush(con);
        put_error(con, "korvel: standard input ended; the image was not saved\n");
        sh.exit_status = kStatusInputEnded;
    }
    flush(con);
    if (sh.tracer) {
        con.on_wait = nullptr;
        const char* why = r == HandlerResult::kInputEnded ? "input ended" : sh.end_reason ? sh.end_reason : "ended";
        trace_end(*sh.tracer, why);
        if (sh.tracer->failed)
            put_error(con, "korvel: the trace file could not be written; the trace stops short of the end\n");
    }
    return sh.exit_status;
}

namespace {

// Every command word is looked up here: the table's words by their first
// byte, so that a look-up compares a few words of the right length at most.
constexpr std::size_t kWordsPerFirstByte = 6;
struct FirstByteWords {
    std::size_t count = 0;
    std::size_t index[kWordsPerFirstByte] = {};
    std::string_view word[kWordsPerFirstByte] = {};  // the lengths counted when the program is built
};
constexpr auto kWordsByFirstByte = [] {
    std::array<FirstByteWords, 256> by{};
    for (std::size_t i = 0; i < std::size(kCommandTable); i++) {
        FirstByteWords& words = by[static_cast<unsigned char>(kCommandTable[i].word[0])];
        if (words.count < kWordsPerFirstByte) {
            words.index[words.count] = i;
            words.word[words.count] = kCommandTable[i].word;
        }
        words.count++;
    }
    return by;
}();
static_assert([] {
    for (const FirstByteWords& words : kWordsByFirstByte)
        if (words.count > kWordsPerFirstByte) return false;
    return true;
}(), "more command words share a first byte than kWordsPerFirstByte");

// A command word and a typed word of the same first byte: the same when
// the rest is. A plain loop, as the words are a few bytes long: a call to
// compare them would cost more than the comparison.
bool same_after_first_byte(std::string_view command, std::string_view typed) {
    if (command.size() != typed.size()) return false;
    for (std::size_t i = 1; i < typed.size(); i++)
        if (command[i] != typed[i]) return false;
    return true;
}

}  // namespace

const CommandWord* find_command(std::string_view word) {
    if (word.empty()) return nullptr;
    const FirstByteWords& words = kWordsByFirstByte[static_cast<unsigned char>(word[0])];
    for (std::size_t k = 0; k < words.count; k++)
        if (same_after_first_byte(words.word[k], word)) return &kCommandTable[words.index[k]];
    return nullptr;
}

const char* outcome_text(FormatResult r) { return format_message(r); }
const char* outcome_text(LoadResult r) { return load_message(r); }
const char* outcome_text(SaveResult r) { return save_message(r); }
const char* outcome_text(JournalState s) { return journal_message(s); }

void print_prompt(Shell& sh) {
    put(*sh.con, sh.fs.path);
    put(*sh.con, ">");
}

void disarm_wipe(Shell& sh) { sh.format_armed = false; }

bool read_argument(Shell& sh) { return read_word(*sh.con, sh.argument_word); }

// A failed save keeps the session going with the image still in memory, so
// that the user can make room and halt again. A signal that would end the
// program during the save takes effect after it.
HandlerResult handle_halt(Shell& sh) {
    begin_critical();
    SaveResult saved = save_image(sh.fs.image, sh.disk, &sh.save_report);
    end_critical(saved == SaveResult::kOk);
    put(*sh.con, outcome_text(saved));
    sh.outcome = outcome_text(saved);
    sh.refused = saved != SaveResult::kOk;
    if (sh.refused) return HandlerResult::kPromptNext;
    sh.saved = true;
    sh.outcome = "Successfully halt!";
    sh.end_reason = "halt";
    sh.content_buffer = std::string();
    reset_session(sh.fs);
    put(*sh.con, "Successfully halt!\n");
    put(*sh.con, "Press any key to exit\n");
    // The trace shows the save while the program waits for the key.
    if (sh.tracer) trace_step(sh, find_command("halt"), HandlerResult::kEndProgram, false);
    wait_for_key(*sh.con);
    sh.exit_status = 0;
    return HandlerResult::kEndProgram;
}

HandlerResult handle_chpasswd(Shell& sh) {
    ChangePasswordResult r = change_password(*sh.con);
    if (r == ChangePasswordResult::kInputEnded) return HandlerResult::kInputEnded;
    sh.refused = r != ChangePasswordResult::kChanged;
    return HandlerResult::kPromptNext;
}

// The command shell: start-up (first run or sign-in), the command loop over
// the command table, and the handlers of the command words.
#pragma once

#include <memory>
#include <string>

#include "fs/fs.h"
#include "fs/trace.h"

struct Console;

struct Shell {
    Console* con = nullptr;
    FsState fs;
    DiskFile disk;                // the image file, open and locked from start to end
    std::string command_word;     // a command word that runs on past the input held is put together here
    std::string argument_word;
    std::string content_buffer;   // text typed for write, content shown by read, the listing of dir
    bool format_armed = false;    // set by format for the next command word; y wipes only when it is set
    int exit_status = 0;
    // -e: the first command refused ends the session unsaved. A handler sets
    // refused when it printed a refusal (an error text, a calculator error, a
    // failed chpasswd or save); the loop clears it before each command.
    bool stop_at_refusal = false;
    bool refused = false;
    // The trace (--trace): the file, -1 without one; the tracer once the
    // image is loaded. A handler leaves in `outcome` the message of its
    // result and, for the trace's last line, in `end_reason` why the session
    // ends; halt leaves what its save did in `save_report`.
    int trace_fd = -1;
    std::unique_ptr<Tracer> tracer;
    const char* outcome = nullptr;
    const char* end_reason = nullptr;
    bool saved = false;
    bool step_traced = false;   // the command traced itself (halt, before it waits for a key)
    SaveReport save_report;
};

// What a handler tells the command loop.
enum class HandlerResult {
    kPromptNext,     // print the prompt, read the next command
    kNoPromptNext,   // read the next command without a prompt (format)
    kEndProgram,     // end normally; sh.exit_status holds the status
    kInputEnded,     // standard input ended where a word or character was awaited
};

// Runs a whole session over con: start-up, sign-in or first run, the command
// loop. Returns the exit status of the program. With stop_at_refusal the
// first command refused ends the session without saving (korvel -e); with a
// trace_fd, the trace of the session is appended to it (fs/trace.h).
int run_shell(Console& con, bool stop_at_refusal = false, int trace_fd = -1);

// Reads and runs commands until a handler ends the program or the input ends.
// Returns kEndProgram or kInputEnded. Requires a loaded image in sh.fs.
HandlerResult command_loop(Shell& sh);

// The line the shell prints for an outcome of the image file ("" for none).
const char* outcome_text(FormatResult r);
const char* outcome_text(LoadResult r);
const char* outcome_text(SaveResult r);
// The note on standard error for what the start found of an unfinished save
// ("" for none).
const char* outcome_text(JournalState s);

// The question of format is answered by the next command word only: any word
// but y, and a cancelled line, disarm the wipe.
void disarm_wipe(Shell& sh);

// Prints the path text and ">".
void print_prompt(Shell& sh);

// Reads the argument word of a command into sh.argument_word; false at the
// end of input.
bool read_argument(Shell& sh);

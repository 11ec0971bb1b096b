// The command shell: start-up (first run or sign-in), the command loop over
// the command table, and the handlers of the command words.
#pragma once

#include <string>

#include "fs/fs.h"

struct Console;

constexpr int kCommandCount = 18;

struct Shell {
    Console* con = nullptr;
    FsState fs;
    std::string command_word;
    std::string argument_word;
    std::string content_buffer;   // text typed for write, content shown by read
    int format_armed = 0;         // set by format; y wipes only when it is 1
    int exit_status = 0;
};

// What a handler tells the command loop.
enum HandlerResult {
    kPromptNext = 0,   // print the prompt, read the next command
    kNoPromptNext,     // read the next command without a prompt (format)
    kEndProgram,       // end normally; sh.exit_status holds the status
    kInputEnded,       // standard input ended where a word or character was awaited
};

// Runs a whole session over con: start-up, sign-in or first run, the command
// loop. Returns the exit status of the program.
int run_shell(Console& con);

// Reads and runs commands until a handler ends the program or the input ends.
// Returns kEndProgram or kInputEnded. Requires a loaded image in sh.fs.
int command_loop(Shell& sh);

// Prints the path text and ">".
void print_prompt(Shell& sh);

// Index of word in the command table, or -1.
int find_command(const std::string& word);

// Runs the handler of command index on sh (the command word has been read).
int run_command(Shell& sh, int index);

// Reads the argument word of a command into sh.argument_word. Returns 1, or 0
// at the end of input.
int read_argument(Shell& sh);

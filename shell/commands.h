// The command table and the handlers of the command words, by module.
#pragma once

#include <iterator>
#include <string_view>

#include "shell/shell.h"

// shell/fs_commands.cpp: the file and directory commands.
HandlerResult handle_create(Shell& sh);
HandlerResult handle_open(Shell& sh);
HandlerResult handle_close(Shell& sh);
HandlerResult handle_write(Shell& sh);
HandlerResult handle_read(Shell& sh);
HandlerResult handle_del(Shell& sh);
HandlerResult handle_mkdir(Shell& sh);
HandlerResult handle_rmdir(Shell& sh);
HandlerResult handle_dir(Shell& sh);
HandlerResult handle_cd(Shell& sh);

// shell/info_commands.cpp: calculator, time, help, about, format and y.
HandlerResult handle_calculate(Shell& sh);
HandlerResult handle_time(Shell& sh);
HandlerResult handle_help(Shell& sh);
HandlerResult handle_about(Shell& sh);
HandlerResult handle_format(Shell& sh);
HandlerResult handle_y(Shell& sh);

// shell/shell.cpp: halt and chpasswd.
HandlerResult handle_halt(Shell& sh);
HandlerResult handle_chpasswd(Shell& sh);

// What the handler reads after the command word, as completion offers it.
enum class Argument {
    kNone,      // no argument word (calculate and chpasswd read their own input)
    kName,      // a name in the current directory
    kNewName,   // a name not yet there: nothing to offer
    kDirPath,   // a path of directories, with backslashes
};

struct CommandWord {
    const char* word;
    HandlerResult (*handler)(Shell&);
    Argument argument;
    bool offered;   // completion offers the word; y is an answer, not a command
};

// The command words: the loop looks a word up here and runs its handler;
// completion offers the words and, after one, what its argument is. A word's
// position is its index.
inline constexpr CommandWord kCommandTable[] = {
    {"halt", handle_halt, Argument::kNone, true},
    {"create", handle_create, Argument::kNewName, true},
    {"open", handle_open, Argument::kName, true},
    {"close", handle_close, Argument::kName, true},
    {"write", handle_write, Argument::kName, true},
    {"read", handle_read, Argument::kName, true},
    {"del", handle_del, Argument::kName, true},
    {"mkdir", handle_mkdir, Argument::kNewName, true},
    {"rmdir", handle_rmdir, Argument::kName, true},
    {"dir", handle_dir, Argument::kNone, true},
    {"cd", handle_cd, Argument::kDirPath, true},
    {"calculate", handle_calculate, Argument::kNone, true},
    {"time", handle_time, Argument::kNone, true},
    {"chpasswd", handle_chpasswd, Argument::kNone, true},
    {"help", handle_help, Argument::kNone, true},
    {"about", handle_about, Argument::kNone, true},
    {"format", handle_format, Argument::kNone, true},
    {"y", handle_y, Argument::kNone, false},
};

// 18 words, each of at most 14 characters.
static_assert(std::size(kCommandTable) == 18);
static_assert([] {
    for (const CommandWord& c : kCommandTable)
        if (std::string_view(c.word).size() > 14) return false;
    return true;
}());

// The entry of word in the command table (exact and case-sensitive), or
// nullptr when word is no command.
const CommandWord* find_command(std::string_view word);

// The next line typed at a terminal: through the line editor (libedit, with
// history and completion) when both standard streams are terminals and the
// program was built with it, else plainly as the terminal's own line mode
// gives it.
//
// libedit is loaded only when the first line is edited, so that a start
// whose input is piped pays nothing for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class LineRead {
    Got,          // bytes of input were added to the line (with its line break once it is whole)
    Interrupted,  // Ctrl-C: nothing was added, the line typed so far is gone
    EndKey,       // Ctrl-D on an empty line
    Closed,       // the terminal is gone (a hangup)
};

// Fills matches with what the word being completed may become, given the
// text of the line before it.
using CompletionSource = void (*)(void* context, std::string_view before, std::string_view word,
                                  std::vector<std::string>& matches);

// Whether the line editor was built in and libedit can be loaded.
bool line_editor_usable();

// Where history is kept: KORVEL_HISTORY, "" (none) when that is empty, else
// ~/.korvel_history.
std::string history_file_path();

void line_editor_set_completion(CompletionSource source, void* context);

// Reads from standard input (a terminal). With edit, the whole next line is
// read in the editor, which shows prompt first (the text already on the
// screen's line, which the caller has not written out), and appended to line
// with a line break; remember adds it to the history. Without edit, the next
// bytes the terminal gives are appended as they are.
LineRead read_terminal_line(bool edit, std::string_view prompt, bool remember, std::string& line);

// Tab completion at the prompt: command words where a command word can
// stand, the names of the current directory after a command that takes one
// (directories only after cd, also past a backslash), nothing after create
// and mkdir, whose names are new.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Shell;

// What word may become, given the text of the line before it.
void complete_word(Shell& sh, std::string_view before, std::string_view word, std::vector<std::string>& matches);

// Makes the line editor complete through complete_word on sh.
void set_completion(Shell& sh);

#include "shell/commands.h"
int handle_calculate(Shell&) { return kPromptNext; }
int handle_time(Shell&) { return kPromptNext; }
int handle_help(Shell&) { return kPromptNext; }
int handle_about(Shell&) { return kPromptNext; }
int handle_format(Shell&) { return kPromptNext; }
int handle_y(Shell&) { return kPromptNext; }

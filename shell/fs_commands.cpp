#include "shell/commands.h"
int handle_create(Shell&) { return kPromptNext; }
int handle_open(Shell&) { return kPromptNext; }
int handle_close(Shell&) { return kPromptNext; }
int handle_write(Shell&) { return kPromptNext; }
int handle_read(Shell&) { return kPromptNext; }
int handle_del(Shell&) { return kPromptNext; }
int handle_mkdir(Shell&) { return kPromptNext; }
int handle_rmdir(Shell&) { return kPromptNext; }
int handle_dir(Shell&) { return kPromptNext; }
int handle_cd(Shell&) { return kPromptNext; }

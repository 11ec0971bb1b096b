// Handlers of the command words, by module. Each returns a HandlerResult.
#pragma once

#include "shell/shell.h"

// shell/fs_commands.cpp: the file and directory commands.
int handle_create(Shell& sh);
int handle_open(Shell& sh);
int handle_close(Shell& sh);
int handle_write(Shell& sh);
int handle_read(Shell& sh);
int handle_del(Shell& sh);
int handle_mkdir(Shell& sh);
int handle_rmdir(Shell& sh);
int handle_dir(Shell& sh);
int handle_cd(Shell& sh);

// shell/info_commands.cpp: calculator, time, help, about, format and y.
int handle_calculate(Shell& sh);
int handle_time(Shell& sh);
int handle_help(Shell& sh);
int handle_about(Shell& sh);
int handle_format(Shell& sh);
int handle_y(Shell& sh);

// shell/shell.cpp: halt and chpasswd.
int handle_halt(Shell& sh);
int handle_chpasswd(Shell& sh);

// Handlers of the command words, by module.
#pragma once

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

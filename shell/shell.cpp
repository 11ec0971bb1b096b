// Start-up, the command loop and the command table. Handlers come from
// shell/commands.h; the loop prints the prompt after each of them.
#include "shell/shell.h"

#include <string_view>

#include "account/account.h"
#include "os/console.h"
#include "os/files.h"
#include "shell/commands.h"
#include "shell/texts.h"

namespace {

constexpr int kCommandWordSize = 15;
constexpr int kSignInTries = 3;
constexpr int kStatusRefused = 1;       // the program ended without entering the system
constexpr int kStatusInputEnded = 2;    // standard input ended; nothing was saved

// The command words; a word's slot is the command's index.
constexpr char kCommandTable[kCommandCount][kCommandWordSize] = {
    "halt", "create", "open",  "close",     "write", "read",     "del",  "mkdir",  "rmdir",
    "dir",  "cd",     "calculate", "time", "chpasswd", "help", "about", "format", "y",
};

using Handler = int (*)(Shell&);
constexpr Handler kHandlers[kCommandCount] = {
    handle_halt,      handle_create, handle_open,     handle_close, handle_write, handle_read,
    handle_del,       handle_mkdir,  handle_rmdir,    handle_dir,   handle_cd,
    handle_calculate, handle_time,   handle_chpasswd, handle_help,  handle_about,
    handle_format,    handle_y,
};

void print_banner(Console& con) {
    put(con, kStarRule);
    put(con, "\t\t\tWelcome to Korvel  system\n\n");
    put(con, kStarRule);
}

bool account_present() {
    // The test stops at the first file that is missing.
    return file_can_open("disk.dat") && file_can_open("date1.dat") && file_can_open("date2.dat");
}

// The first run: format and create the account. Returns kPromptNext to go on
// into the system, or another HandlerResult to end.
int first_run(Shell& sh) {
    Console& con = *sh.con;
    put(con, "You have not format,do you want format?(y/n)");
    char answer = 0;
    if (!read_char(con, answer)) return kInputEnded;
    if (answer != 'y') return kEndProgram;
    if (format_image(con) != 0) {
        sh.exit_status = kStatusRefused;
        return kEndProgram;
    }
    put(con, "Successfully format! \n");
    put(con, "It is the first time you use this system!\n");
    put(con, "You have to  create a user with a password to be safe!\n");
    int r = create_user(con);
    if (r == kAccountInputEnded) return kInputEnded;
    if (r == 0) {
        sh.exit_status = kStatusRefused;
        return kEndProgram;
    }
    put(con, "Successfully create a user with a password!\n");
    put(con, "Press any key to enter system");
    read_key(con);
    return kPromptNext;
}

int sign_in(Shell& sh) {
    Console& con = *sh.con;
    put(con, "Please input the user name and password to enter system\n");
    int r = check_user(con);
    for (int tries = 1; r != 1 && r != kAccountInputEnded && tries < kSignInTries; tries++) {
        put(con, "User name or password error!\n");
        r = check_user(con);
    }
    if (r == kAccountInputEnded) return kInputEnded;
    if (r == 1) return kPromptNext;
    put(con, "Error:\nYou hava fail for three times,so you can not enter the system!\n");
    put(con, "Press any key to exit\n");
    read_key(con);
    sh.exit_status = kStatusRefused;
    return kEndProgram;
}

}  // namespace

int command_loop(Shell& sh) {
    for (;;) {
        if (!read_word(*sh.con, sh.command_word)) return kInputEnded;
        int index = find_command(sh.command_word);
        int r = kPromptNext;
        if (index < 0) put(*sh.con, "\n Error!\n The command is wrong! \n");
        else r = run_command(sh, index);
        if (r == kEndProgram || r == kInputEnded) return r;
        if (r == kPromptNext) print_prompt(sh);
    }
}

namespace {

int enter_system(Shell& sh) {
    Console& con = *sh.con;
    clear_screen(con);
    if (load_image(sh.fs, con) != 0) return kEndProgram;
    print_banner(con);
    put(con, "\nIf you want to get help,please input command <help>.\n\n");
    print_prompt(sh);
    return command_loop(sh);
}

int session(Shell& sh) {
    recover_image_file();
    recover_account_files();
    print_banner(*sh.con);
    int r = account_present() ? sign_in(sh) : first_run(sh);
    if (r != kPromptNext) return r;
    return enter_system(sh);
}

}  // namespace

int run_shell(Console& con) {
    Shell sh;
    sh.con = &con;
    for (int& state : sh.fs.open_files.slot_state) state = -1;
    if (session(sh) == kInputEnded) {
        flush(con);
        put_error(con, "korvel: standard input ended; the image was not saved\n");
        sh.exit_status = kStatusInputEnded;
    }
    release_image(sh.fs);
    flush(con);
    return sh.exit_status;
}

void print_prompt(Shell& sh) {
    put(*sh.con, sh.fs.path);
    put(*sh.con, ">");
}

int find_command(const std::string& word) {
    for (int i = 0; i < kCommandCount; i++)
        if (word == kCommandTable[i]) return i;
    return -1;
}

int run_command(Shell& sh, int index) { return kHandlers[index](sh); }

int read_argument(Shell& sh) { return read_word(*sh.con, sh.argument_word); }

// A failed save keeps the session going with the image still in memory, so
// that the user can make room and halt again.
int handle_halt(Shell& sh) {
    if (save_image(sh.fs, *sh.con) != 0) return kPromptNext;
    sh.content_buffer = std::string();
    put(*sh.con, "Successfully halt!\n");
    put(*sh.con, "Press any key to exit\n");
    read_key(*sh.con);
    sh.exit_status = 0;
    return kEndProgram;
}

int handle_chpasswd(Shell& sh) {
    return change_password(*sh.con) == kAccountInputEnded ? kInputEnded : kPromptNext;
}

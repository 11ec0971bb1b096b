// Korvel: a single-user operating system for a text console, over the disk
// image disk.dat in the working directory. It takes no arguments.
#include "os/console.h"
#include "shell/shell.h"

int main() {
    Console con;
    console_open_std(con);
    return run_shell(con);
}

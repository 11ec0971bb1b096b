/*
 * Holds the shell's fixed output as constant data, with no code that runs. The help list and the
 * about screen each exist twice, in GBK bytes and in plain ASCII English, with entry i of one
 * table matching entry i of the other, so a caller can pick a table and print it with the same
 * loop. Including the header matters for linking: a const at namespace scope is private to its
 * source unless an extern declaration was seen first, and that declaration comes from there.
 */
#include "shell/texts.h"

// Declared in the header without a size, so code elsewhere cannot take sizeof of it and has to
// treat it as a zero-terminated string. The line break is part of the text; a caller that adds its
// own gets an empty line.
const char kStarRule[] =
    "********************************************************************************\n";
// Has the same length as the star rule, so the two frames are equally wide on the screen.
const char kDashRule[] =
    "--------------------------------------------------------------------------------\n";
// 82 is 80 characters plus the line break and the terminating zero. A rule typed one character
// short or long, which is hard to see by eye, stops the build here. The check has to stand after
// both definitions, where the array sizes are known.
static_assert(sizeof kStarRule == 82 && sizeof kDashRule == 82);

// Each line as GBK bytes, with its text in UTF-8 above it.

const char* const kHelpLines[kHelpLineCount] = {
    // "\t\t 退出文件系统   halt\n"
    "\t\t \xCD\xCB\xB3\xF6\xCE\xC4\xBC\xFE\xCF\xB5\xCD\xB3   halt\n",
    // "\t\t 创建文件       create 文件名\n"
    "\t\t \xB4\xB4\xBD\xA8\xCE\xC4\xBC\xFE       create \xCE\xC4\xBC\xFE\xC3\xFB\n",
    // "\t\t 打开文件       open 文件名\n"
    "\t\t \xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE       open \xCE\xC4\xBC\xFE\xC3\xFB\n",
    // "\t\t 关闭文件       close 文件名\n"
    "\t\t \xB9\xD8\xB1\xD5\xCE\xC4\xBC\xFE       close \xCE\xC4\xBC\xFE\xC3\xFB\n",
    // "\t\t 写文件         write 文件名\n"
    "\t\t \xD0\xB4\xCE\xC4\xBC\xFE         write \xCE\xC4\xBC\xFE\xC3\xFB\n",
    // "\t\t 读文件         read  文件名\n"
    "\t\t \xB6\xC1\xCE\xC4\xBC\xFE         read  \xCE\xC4\xBC\xFE\xC3\xFB\n",
    // "\t\t 删除文件       del 文件名\n"
    "\t\t \xC9\xBE\xB3\xFD\xCE\xC4\xBC\xFE       del \xCE\xC4\xBC\xFE\xC3\xFB\n",
    // "\t\t 创建子目录     mkdir 目录名\n"
    "\t\t \xB4\xB4\xBD\xA8\xD7\xD3\xC4\xBF\xC2\xBC     mkdir \xC4\xBF\xC2\xBC\xC3\xFB\n",
    // "\t\t 删除子目录     rmdir 目录名\n"
    "\t\t \xC9\xBE\xB3\xFD\xD7\xD3\xC4\xBF\xC2\xBC     rmdir \xC4\xBF\xC2\xBC\xC3\xFB\n",
    // "\t\t 更改当前目录   cd 目录名\n"
    "\t\t \xB8\xFC\xB8\xC4\xB5\xB1\xC7\xB0\xC4\xBF\xC2\xBC   cd \xC4\xBF\xC2\xBC\xC3\xFB\n",
    // "\t\t 显示当前目录   dir\n"
    "\t\t \xCF\xD4\xCA\xBE\xB5\xB1\xC7\xB0\xC4\xBF\xC2\xBC   dir\n",
    // "\t\t 计算表达式     calculate\n"
    "\t\t \xBC\xC6\xCB\xE3\xB1\xED\xB4\xEF\xCA\xBD     calculate\n",
    // "\t\t 查看当前时间   time\n"
    "\t\t \xB2\xE9\xBF\xB4\xB5\xB1\xC7\xB0\xCA\xB1\xBC\xE4   time\n",
    // "\t\t 修改账户密码   chpasswd\n"
    "\t\t \xD0\xDE\xB8\xC4\xD5\xCB\xBB\xA7\xC3\xDC\xC2\xEB   chpasswd\n",
    // "\t\t 格式化系统     format\n"
    "\t\t \xB8\xF1\xCA\xBD\xBB\xAF\xCF\xB5\xCD\xB3     format\n",
    // "\t\t 查看帮助       help\n"
    "\t\t \xB2\xE9\xBF\xB4\xB0\xEF\xD6\xFA       help\n",
    // "\t\t 关于本系统     about\n"
    "\t\t \xB9\xD8\xD3\xDA\xB1\xBE\xCF\xB5\xCD\xB3     about\n",
};

// Entries carry their own line breaks, and the double ones after the first and fourth entries make
// the blank lines between the paragraphs. When editing, remember that a hex escape takes in every
// hex digit behind it: \xBA followed by a plain 1 would be read as the single value BA1, too large
// for a char. Letters a to f are digits too, so in the help list it is the blank before words such
// as create, del or format that ends the escape.
const char* const kAboutLines[kAboutLineCount] = {
    // "\tKorvel是一个小型的虚拟操作系统，能实现简单的系统主要操作。\n\n"
    "\tKorvel\xCA\xC7\xD2\xBB\xB8\xF6\xD0\xA1\xD0\xCD\xB5\xC4\xD0\xE9\xC4\xE2\xB2\xD9\xD7\xF7\xCF\xB5\xCD\xB3\xA3\xAC\xC4\xDC\xCA\xB5\xCF\xD6\xBC\xF2\xB5\xA5\xB5\xC4\xCF\xB5\xCD\xB3\xD6\xF7\xD2\xAA\xB2\xD9\xD7\xF7\xA1\xA3\n\n",
    // "\t(1)文件系统功模块：能进行简单的文件管理。\n"
    "\t(1)\xCE\xC4\xBC\xFE\xCF\xB5\xCD\xB3\xB9\xA6\xC4\xA3\xBF\xE9\xA3\xBA\xC4\xDC\xBD\xF8\xD0\xD0\xBC\xF2\xB5\xA5\xB5\xC4\xCE\xC4\xBC\xFE\xB9\xDC\xC0\xED\xA1\xA3\n",
    // "\t(2)算术表达式运算模块：能进行一般的算术表达式运算。\n"
    "\t(2)\xCB\xE3\xCA\xF5\xB1\xED\xB4\xEF\xCA\xBD\xD4\xCB\xCB\xE3\xC4\xA3\xBF\xE9\xA3\xBA\xC4\xDC\xBD\xF8\xD0\xD0\xD2\xBB\xB0\xE3\xB5\xC4\xCB\xE3\xCA\xF5\xB1\xED\xB4\xEF\xCA\xBD\xD4\xCB\xCB\xE3\xA1\xA3\n",
    // "\t(3)机器系统时间查看模块: 能对系统当前时间进行详细查看。\n\n"
    "\t(3)\xBB\xFA\xC6\xF7\xCF\xB5\xCD\xB3\xCA\xB1\xBC\xE4\xB2\xE9\xBF\xB4\xC4\xA3\xBF\xE9: \xC4\xDC\xB6\xD4\xCF\xB5\xCD\xB3\xB5\xB1\xC7\xB0\xCA\xB1\xBC\xE4\xBD\xF8\xD0\xD0\xCF\xEA\xCF\xB8\xB2\xE9\xBF\xB4\xA1\xA3\n\n",
    // "\t\t\t\t\tKorvel [版本：1.0.0]\n"
    // (the "1" as \x31, so that the hex escape before it ends there)
    "\t\t\t\t\tKorvel [\xB0\xE6\xB1\xBE\xA3\xBA\x31.0.0]\n",
};

// Keep the order of the Chinese list, and add or remove a command in both tables together with
// kHelpLineCount. Too many entries do not compile, but one too few does, and leaves a null pointer
// at the end for the printing loop to meet. The padding is counted per label: "Create a file" has
// 13 characters and gets 11 blanks, "Leave the file system" has 21 and gets 3.
const char* const kHelpLinesEnglish[kHelpLineCount] = {
    "\t\t Leave the file system   halt\n",
    "\t\t Create a file           create filename\n",
    "\t\t Open a file             open filename\n",
    "\t\t Close a file            close filename\n",
    "\t\t Write a file            write filename\n",
    "\t\t Read a file             read  filename\n",
    "\t\t Delete a file           del filename\n",
    "\t\t Make a subdirectory     mkdir dirname\n",
    "\t\t Remove a subdirectory   rmdir dirname\n",
    "\t\t Change the directory    cd dirname\n",
    "\t\t List the directory      dir\n",
    "\t\t Calculate               calculate\n",
    "\t\t Show the time           time\n",
    "\t\t Change the password     chpasswd\n",
    "\t\t Format the system       format\n",
    "\t\t Show this help          help\n",
    "\t\t About this system       about\n",
};

// Matches the Chinese screen entry by entry, including where the blank lines fall. The version
// number is written out in both tables, so a new one has to be entered in each.
const char* const kAboutLinesEnglish[kAboutLineCount] = {
    "\tKorvel is a small virtual operating system that does the main operations of a simple system.\n\n",
    "\t(1) File system module: simple file management.\n",
    "\t(2) Arithmetic module: works out ordinary arithmetic expressions.\n",
    "\t(3) Clock module: shows the system's current time in full.\n\n",
    "\t\t\t\t\tKorvel [version 1.0.0]\n",
};

// One string, joined by the compiler from the adjacent literals, so each piece needs its own line
// break. It is plain ASCII and keeps its lines under 80 columns; continuation lines are indented
// to the column where the description starts. The option and status lists describe behaviour
// implemented elsewhere, so a changed exit status or option has to be changed here by hand. Status
// 2 covers both an early end of the input and a wrong option, which a script cannot tell apart by
// the number.
const char kUsage[] =
    "Usage: korvel [-e] [-C DIR] [--trace FILE]\n"
    "       korvel --help | --version\n"
    "\n"
    "Korvel is a single-user operating system for a text console: a command\n"
    "shell over a simulated 10 MB disk. It works in the current directory (or\n"
    "DIR) on three files: disk.dat, the disk image, and date1.dat and date2.dat,\n"
    "the account. The first start formats the disk and creates the account;\n"
    "later starts ask for the user name and password. Type help for the\n"
    "commands; only halt saves the disk.\n"
    "\n"
    "Options:\n"
    "  -C DIR        run in DIR instead of the current directory\n"
    "  -e            end at the first command refused, without saving (status 4)\n"
    "  --trace FILE  append what each command changes in the disk to FILE, as\n"
    "                JSON Lines (also KORVEL_TRACE=FILE; FILE is taken from the\n"
    "                directory korvel was started in)\n"
    "  --help        show this text and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  halt saved the disk; also a first run declined, the disk formatted\n"
    "     away, or a disk image that could not be loaded\n"
    "  1  the system was not entered: three failed sign-ins, the first run\n"
    "     could not write the disk or the account, or the trace file could not\n"
    "     be opened\n"
    "  2  standard input ended before halt (nothing was saved), a wrong option,\n"
    "     or a DIR that cannot be entered\n"
    "  3  the disk is in use by another Korvel program; nothing was changed\n"
    "  4  with -e: a command was refused; nothing was saved\n"
    "  A signal that ends Korvel (SIGTERM, SIGHUP, ...) ends it by that signal.\n";

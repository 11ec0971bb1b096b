// Handlers of the file and directory commands: read the argument word, call
// the operation, print the one message of its result. The loop prints the
// prompt after each.
#include "os/console.h"
#include "shell/commands.h"

namespace {

using NameOperation = int (*)(FsState&, const char*);

// A stored name never holds a NUL byte, so an argument word that does names
// nothing and gets the -1 of its command rather than being cut short there.
bool word_can_name(const Shell& sh) { return sh.argument_word.find('\0') == std::string::npos; }

int run_on_name(Shell& sh, NameOperation op) {
    return word_can_name(sh) ? op(sh.fs, sh.argument_word.c_str()) : -1;
}

// Prints the message of result from messages, indexed by -result; results
// beyond the table print the success text, messages[0].
template <int N>
void put_result(Shell& sh, int result, const char* const (&messages)[N]) {
    int index = result < 0 && -result < N ? -result : 0;
    put(*sh.con, messages[index]);
}

template <int N>
int name_command(Shell& sh, NameOperation op, const char* const (&messages)[N]) {
    if (!read_argument(sh)) return kInputEnded;
    put_result(sh, run_on_name(sh, op), messages);
    return kPromptNext;
}

const char* const kCreateMessages[] = {
    "Successfully create a file! \n",
    "Error: \n The length is too long !\n",
    "Error: \n The direct item is already full !\n",
    "Error: \n The number of openfile is too much !\n",
    "Error: \n The name is already in the direct !\n",
    "Error: \n The disk space is full!\n",
};

const char* const kOpenMessages[] = {
    "Successfully opened! \n",
    "Error: \n The open file not existed! \n",
    "Error: \n The file have already opened! \n",
    "Error: \n The number of open file is too much! \n",
    "Error: \n It is a direct,can not open for read or write! \n",
};

const char* const kCloseMessages[] = {
    "Successfully closed! \n",
    "Error:\n The file is not opened ! \n",
};

const char* const kDelMessages[] = {
    "Successfully delete! \n",
    "Error:\n The file not exit! \n",
    "Error:\n The file is opened,please first close it ! \n",
    "Error:\n The delete is not file ! \n",
};

const char* const kMkdirMessages[] = {
    "Successfully make dircet! \n",
    "Error:\n The length of name is to long! \n",
    "Error:\n The direct item is already full ! \n",
    "Error:\n The name is already in the direct ! \n",
    "Error:\n \\ can not in the name of a direct ! \n",
    "Error: \n The disk space is full!\n",
    "Error: \n '..' or '.' can not as the name of the direct!\n",
};

const char* const kRmdirMessages[] = {
    "Successfully remove dircet! \n",
    "Error:\n The direct is not exist! \n",
    "Error:\nThe direct has son direct ,please first remove the son dircct!\n",
    "Error:\n The remove is not direct ! \n",
};

// Success prints nothing but the prompt.
const char* const kCdMessages[] = {
    "",
    "Error:\n The path no correct!\n",
    "Error:\nThe opened is not direct!\n",
    "Error:\nThe '\\' is too much !\n",
};

}  // namespace

int handle_create(Shell& sh) {
    return name_command(sh, create_file, kCreateMessages);
}

int handle_open(Shell& sh) {
    return name_command(sh, open_file, kOpenMessages);
}

int handle_close(Shell& sh) {
    return name_command(sh, close_file, kCloseMessages);
}

int handle_del(Shell& sh) {
    return name_command(sh, delete_file, kDelMessages);
}

int handle_mkdir(Shell& sh) {
    return name_command(sh, make_dir, kMkdirMessages);
}

int handle_rmdir(Shell& sh) {
    return name_command(sh, remove_dir, kRmdirMessages);
}

int handle_dir(Shell& sh) {
    std::string listing;
    list_dir(sh.fs, listing);
    put(*sh.con, listing);
    return kPromptNext;
}

int handle_cd(Shell& sh) {
    if (!read_argument(sh)) return kInputEnded;
    put_result(sh, change_dir(sh.fs, sh.argument_word), kCdMessages);
    return kPromptNext;
}

// The text runs from the character that ended the file name up to the first
// '#', which is consumed; the characters after it stay for the command loop.
// The text ends at its first NUL byte, since a file holds none.
int handle_write(Shell& sh) {
    if (!read_argument(sh)) return kInputEnded;
    int slot = -1;
    int found = -1;
    if (word_can_name(sh)) found = find_open_file(sh.fs, sh.argument_word.c_str(), &slot);
    if (found == -1) {
        put(*sh.con, "Error:\n The file is not existed! \n");
        return kPromptNext;
    }
    if (found != 0) {
        put(*sh.con, "Error:\n The  file is not opened! \n");
        return kPromptNext;
    }
    put(*sh.con, "Please input the file content(input '#' to end):\n");
    std::string& text = sh.content_buffer;
    text.clear();
    char c = 0;
    for (;;) {
        if (!read_char(*sh.con, c)) return kInputEnded;
        if (c == '#') break;
        text.push_back(c);
    }
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    if (append_to_file(sh.fs, slot, text.data(), text.size()) == 0)
        put(*sh.con, "Successfully write! \n");
    else
        put(*sh.con, "Error:\n The disk size is not enough! \n");
    return kPromptNext;
}

int handle_read(Shell& sh) {
    if (!read_argument(sh)) return kInputEnded;
    int result = -1;
    if (word_can_name(sh)) result = read_whole_file(sh.fs, sh.argument_word.c_str(), sh.content_buffer);
    if (result == 0) {
        put(*sh.con, "Successfully read! \n The content is :");
        put(*sh.con, sh.content_buffer);
    } else if (result == -1) {
        put(*sh.con, "Error:\n The file is not exsited!");
    } else {
        put(*sh.con, "Error:\n The file is not opened!");
    }
    put(*sh.con, "\t\n");
    return kPromptNext;
}

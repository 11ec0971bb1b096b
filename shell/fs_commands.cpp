// Handlers of the file and directory commands: read the argument word, call
// the operation, print the one message of its result. The loop prints the
// prompt after each.
#include "os/console.h"
#include "shell/commands.h"
#include "shell/messages.h"

namespace {

constexpr auto kCreateMessages = message_table<CreateFileResult, kCreateFileOutcomes>({
    "Successfully create a file! \n",
    "Error: \n The length is too long !\n",
    "Error: \n The direct item is already full !\n",
    "Error: \n The number of openfile is too much !\n",
    "Error: \n The name is already in the direct !\n",
    "Error: \n The disk space is full!\n",
});

constexpr auto kOpenMessages = message_table<OpenFileResult, kOpenFileOutcomes>({
    "Successfully opened! \n",
    "Error: \n The open file not existed! \n",
    "Error: \n The file have already opened! \n",
    "Error: \n The number of open file is too much! \n",
    "Error: \n It is a direct,can not open for read or write! \n",
});

constexpr auto kCloseMessages = message_table<CloseFileResult, kCloseFileOutcomes>({
    "Successfully closed! \n",
    "Error:\n The file is not opened ! \n",
});

constexpr auto kDelMessages = message_table<DeleteFileResult, kDeleteFileOutcomes>({
    "Successfully delete! \n",
    "Error:\n The file not exit! \n",
    "Error:\n The file is opened,please first close it ! \n",
    "Error:\n The delete is not file ! \n",
});

constexpr auto kMkdirMessages = message_table<MakeDirResult, kMakeDirOutcomes>({
    "Successfully make dircet! \n",
    "Error:\n The length of name is to long! \n",
    "Error:\n The direct item is already full ! \n",
    "Error:\n The name is already in the direct ! \n",
    "Error:\n \\ can not in the name of a direct ! \n",
    "Error: \n The disk space is full!\n",
    "Error: \n '..' or '.' can not as the name of the direct!\n",
});

constexpr auto kRmdirMessages = message_table<RemoveDirResult, kRemoveDirOutcomes>({
    "Successfully remove dircet! \n",
    "Error:\n The direct is not exist! \n",
    "Error:\nThe direct has son direct ,please first remove the son dircct!\n",
    "Error:\n The remove is not direct ! \n",
});

// Success prints nothing but the prompt.
constexpr auto kCdMessages = message_table<ChangeDirResult, kChangeDirOutcomes>({
    "",
    "Error:\n The path no correct!\n",
    "Error:\nThe opened is not direct!\n",
    "Error:\nThe '\\' is too much !\n",
});

constexpr auto kWriteNameMessages = message_table<FindOpenFileResult, kFindOpenFileOutcomes>({
    "Please input the file content(input '#' to end):\n",
    "Error:\n The file is not existed! \n",
    "Error:\n The  file is not opened! \n",
});

// Each followed by "\t\n"; success by the content first.
constexpr auto kReadMessages = message_table<ReadFileResult, kReadFileOutcomes>({
    "Successfully read! \n The content is :",
    "Error:\n The file is not exsited!",
    "Error:\n The file is not opened!",
});

// A stored name never holds a NUL byte, so an argument word that does names
// nothing and gets the first refusal (-1) of its command rather than being cut
// short there.
bool word_can_name(const Shell& sh) { return sh.argument_word.find('\0') == std::string::npos; }

template <class Result, int Count>
HandlerResult name_command(Shell& sh, Result (*op)(FsState&, const char*),
                           const MessageTable<Result, Count>& messages) {
    if (!read_argument(sh)) return HandlerResult::kInputEnded;
    Result r = word_can_name(sh) ? op(sh.fs, sh.argument_word.c_str()) : static_cast<Result>(-1);
    put(*sh.con, messages[r]);
    return HandlerResult::kPromptNext;
}

// The text runs from the character that ended the file name up to the first
// '#', which is consumed; the characters after it stay for the command loop.
// A text that no append could take is read to its '#' but not held: false in
// *fits. False when the input ends first.
bool read_content(Shell& sh, bool* fits) {
    std::string& text = sh.content_buffer;
    std::size_t limit = append_limit(sh.fs);
    text.clear();
    text.reserve(limit);  // taken once: the text never grows it
    ReadUntilResult r = read_until(*sh.con, '#', text, limit);
    if (r == ReadUntilResult::kInputEnded) return false;
    // The text ends at its first NUL byte, since a file holds none.
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    *fits = nul != std::string::npos || r == ReadUntilResult::kFound;
    return true;
}

}  // namespace

HandlerResult handle_create(Shell& sh) { return name_command(sh, create_file, kCreateMessages); }

HandlerResult handle_open(Shell& sh) { return name_command(sh, open_file, kOpenMessages); }

HandlerResult handle_close(Shell& sh) { return name_command(sh, close_file, kCloseMessages); }

HandlerResult handle_del(Shell& sh) { return name_command(sh, delete_file, kDelMessages); }

HandlerResult handle_mkdir(Shell& sh) { return name_command(sh, make_dir, kMkdirMessages); }

HandlerResult handle_rmdir(Shell& sh) { return name_command(sh, remove_dir, kRmdirMessages); }

HandlerResult handle_dir(Shell& sh) {
    std::string listing;
    list_dir(sh.fs, listing);
    put(*sh.con, listing);
    return HandlerResult::kPromptNext;
}

HandlerResult handle_cd(Shell& sh) {
    if (!read_argument(sh)) return HandlerResult::kInputEnded;
    put(*sh.con, kCdMessages[change_dir(sh.fs, sh.argument_word)]);
    return HandlerResult::kPromptNext;
}

HandlerResult handle_write(Shell& sh) {
    if (!read_argument(sh)) return HandlerResult::kInputEnded;
    int slot = -1;
    FindOpenFileResult found = word_can_name(sh)
                                   ? find_open_file(sh.fs, sh.argument_word.c_str(), &slot)
                                   : FindOpenFileResult::kNotFound;
    put(*sh.con, kWriteNameMessages[found]);
    if (found != FindOpenFileResult::kOk) return HandlerResult::kPromptNext;
    bool fits = false;
    if (!read_content(sh, &fits)) return HandlerResult::kInputEnded;
    const std::string& text = sh.content_buffer;
    AppendResult r = fits ? append_to_file(sh.fs, slot, text.data(), text.size()) : AppendResult::kDiskFull;
    switch (r) {
    case AppendResult::kOk:
        put(*sh.con, "Successfully write! \n");
        break;
    case AppendResult::kNoSlot:    // not reached: the slot was just found
    case AppendResult::kDiskFull:
        put(*sh.con, "Error:\n The disk size is not enough! \n");
        break;
    }
    return HandlerResult::kPromptNext;
}

HandlerResult handle_read(Shell& sh) {
    if (!read_argument(sh)) return HandlerResult::kInputEnded;
    ReadFileResult r = word_can_name(sh) ? read_whole_file(sh.fs, sh.argument_word.c_str(), sh.content_buffer)
                                         : ReadFileResult::kNotFound;
    put(*sh.con, kReadMessages[r]);
    if (r == ReadFileResult::kOk) put(*sh.con, sh.content_buffer);
    put(*sh.con, "\t\n");
    return HandlerResult::kPromptNext;
}

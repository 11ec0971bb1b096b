// Handlers of the file and directory commands: read the argument word, call
// the operation, print the one message of its result. The loop prints the
// prompt after each.
#include "os/console.h"
#include "shell/commands.h"

namespace {

const char* create_message(CreateFileResult r) {
    switch (r) {
    case CreateFileResult::kOk: return "Successfully create a file! \n";
    case CreateFileResult::kNameTooLong: return "Error: \n The length is too long !\n";
    case CreateFileResult::kDirFull: return "Error: \n The direct item is already full !\n";
    case CreateFileResult::kTooManyOpen: return "Error: \n The number of openfile is too much !\n";
    case CreateFileResult::kNameTaken: return "Error: \n The name is already in the direct !\n";
    case CreateFileResult::kDiskFull: return "Error: \n The disk space is full!\n";
    }
    return "";
}

const char* open_message(OpenFileResult r) {
    switch (r) {
    case OpenFileResult::kOk: return "Successfully opened! \n";
    case OpenFileResult::kNotFound: return "Error: \n The open file not existed! \n";
    case OpenFileResult::kAlreadyOpen: return "Error: \n The file have already opened! \n";
    case OpenFileResult::kTooManyOpen: return "Error: \n The number of open file is too much! \n";
    case OpenFileResult::kIsDir: return "Error: \n It is a direct,can not open for read or write! \n";
    }
    return "";
}

const char* close_message(CloseFileResult r) {
    switch (r) {
    case CloseFileResult::kOk: return "Successfully closed! \n";
    case CloseFileResult::kNotOpen: return "Error:\n The file is not opened ! \n";
    }
    return "";
}

const char* del_message(DeleteFileResult r) {
    switch (r) {
    case DeleteFileResult::kOk: return "Successfully delete! \n";
    case DeleteFileResult::kNotFound: return "Error:\n The file not exit! \n";
    case DeleteFileResult::kIsOpen: return "Error:\n The file is opened,please first close it ! \n";
    case DeleteFileResult::kNotFile: return "Error:\n The delete is not file ! \n";
    }
    return "";
}

const char* mkdir_message(MakeDirResult r) {
    switch (r) {
    case MakeDirResult::kOk: return "Successfully make dircet! \n";
    case MakeDirResult::kNameTooLong: return "Error:\n The length of name is to long! \n";
    case MakeDirResult::kDirFull: return "Error:\n The direct item is already full ! \n";
    case MakeDirResult::kNameTaken: return "Error:\n The name is already in the direct ! \n";
    case MakeDirResult::kBackslash: return "Error:\n \\ can not in the name of a direct ! \n";
    case MakeDirResult::kDiskFull: return "Error: \n The disk space is full!\n";
    case MakeDirResult::kDotName: return "Error: \n '..' or '.' can not as the name of the direct!\n";
    }
    return "";
}

const char* rmdir_message(RemoveDirResult r) {
    switch (r) {
    case RemoveDirResult::kOk: return "Successfully remove dircet! \n";
    case RemoveDirResult::kNotFound: return "Error:\n The direct is not exist! \n";
    case RemoveDirResult::kNotEmpty: return "Error:\nThe direct has son direct ,please first remove the son dircct!\n";
    case RemoveDirResult::kNotDir: return "Error:\n The remove is not direct ! \n";
    }
    return "";
}

// Success prints nothing but the prompt.
const char* cd_message(ChangeDirResult r) {
    switch (r) {
    case ChangeDirResult::kOk: return "";
    case ChangeDirResult::kNotFound: return "Error:\n The path no correct!\n";
    case ChangeDirResult::kNotDir: return "Error:\nThe opened is not direct!\n";
    case ChangeDirResult::kDoubleBackslash: return "Error:\nThe '\\' is too much !\n";
    }
    return "";
}

const char* write_name_message(FindOpenFileResult r) {
    switch (r) {
    case FindOpenFileResult::kOk: return "Please input the file content(input '#' to end):\n";
    case FindOpenFileResult::kNotFound: return "Error:\n The file is not existed! \n";
    case FindOpenFileResult::kNotOpen: return "Error:\n The  file is not opened! \n";
    }
    return "";
}

// Each followed by "\t\n"; success by the content first.
const char* read_message(ReadFileResult r) {
    switch (r) {
    case ReadFileResult::kOk: return "Successfully read! \n The content is :";
    case ReadFileResult::kNotFound: return "Error:\n The file is not exsited!";
    case ReadFileResult::kNotOpen: return "Error:\n The file is not opened!";
    }
    return "";
}

// A stored name never holds a NUL byte, so an argument word that does names
// nothing and gets the first refusal (-1) of its command rather than being cut
// short there. A plain look at each byte: the word is mostly a name of a few.
bool word_can_name(const Shell& sh) {
    for (char c : sh.argument_word)
        if (c == '\0') return false;
    return true;
}

template <class Result>
HandlerResult name_command(Shell& sh, Result (*op)(FsState&, const char*), const char* (*message)(Result)) {
    if (!read_argument(sh)) return HandlerResult::kInputEnded;
    Result r = word_can_name(sh) ? op(sh.fs, sh.argument_word.c_str()) : static_cast<Result>(-1);
    put(*sh.con, message(r));
    sh.refused = r != Result::kOk;
    sh.outcome = message(r);
    return HandlerResult::kPromptNext;
}

// The text runs from the character that ended the file name up to the first
// '#', which is consumed; the characters after it stay for the command loop.
// The text ends at its first NUL byte, since a file holds none. It is held as
// far as the disk's size (the session's buffer was taken that large); one
// that no append could take is read to its '#' and refused: false in *fits.
// False when the input ends first.
bool read_content(Shell& sh, bool* fits) {
    std::string& text = sh.content_buffer;
    text.clear();
    ReadUntilResult r = read_until(*sh.con, '#', text, kContentMost);
    if (r == ReadUntilResult::kInputEnded) return false;
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    // The limit counts a block more than the free ones, so a text of at most
    // a block always fits it: the free blocks are counted only for a longer
    // one.
    bool ended = nul != std::string::npos || r == ReadUntilResult::kFound;
    *fits = ended && (text.size() <= static_cast<std::size_t>(kBlockSize) || text.size() <= append_limit(sh.fs));
    return true;
}

}  // namespace

HandlerResult handle_create(Shell& sh) { return name_command(sh, create_file, create_message); }

HandlerResult handle_open(Shell& sh) { return name_command(sh, open_file, open_message); }

HandlerResult handle_close(Shell& sh) { return name_command(sh, close_file, close_message); }

HandlerResult handle_del(Shell& sh) { return name_command(sh, delete_file, del_message); }

HandlerResult handle_mkdir(Shell& sh) { return name_command(sh, make_dir, mkdir_message); }

HandlerResult handle_rmdir(Shell& sh) { return name_command(sh, remove_dir, rmdir_message); }

HandlerResult handle_dir(Shell& sh) {
    std::string& listing = sh.content_buffer;
    listing.clear();
    list_dir(sh.fs, listing);
    put(*sh.con, listing);
    return HandlerResult::kPromptNext;
}

HandlerResult handle_cd(Shell& sh) {
    if (!read_argument(sh)) return HandlerResult::kInputEnded;
    // change_dir cuts the word as it goes; the trace shows it as typed.
    std::string typed;
    if (sh.tracer) typed = sh.argument_word;
    ChangeDirResult r = change_dir(sh.fs, sh.argument_word);
    if (sh.tracer) sh.argument_word.swap(typed);
    sh.outcome = cd_message(r);
    sh.refused = r != ChangeDirResult::kOk;
    put(*sh.con, sh.outcome);
    return HandlerResult::kPromptNext;
}

HandlerResult handle_write(Shell& sh) {
    if (!read_argument(sh)) return HandlerResult::kInputEnded;
    int slot = -1;
    FindOpenFileResult found = word_can_name(sh)
                                   ? find_open_file(sh.fs, sh.argument_word.c_str(), &slot)
                                   : FindOpenFileResult::kNotFound;
    put(*sh.con, write_name_message(found));
    sh.outcome = write_name_message(found);
    sh.refused = found != FindOpenFileResult::kOk;
    if (sh.refused) return HandlerResult::kPromptNext;
    bool fits = false;
    if (!read_content(sh, &fits)) return HandlerResult::kInputEnded;
    const std::string& text = sh.content_buffer;
    AppendResult r = fits ? append_to_file(sh.fs, slot, text.data(), text.size()) : AppendResult::kDiskFull;
    switch (r) {
    case AppendResult::kOk:
        sh.outcome = "Successfully write! \n";
        break;
    case AppendResult::kNoSlot:    // not reached: the slot was just found
    case AppendResult::kDiskFull:
        sh.outcome = "Error:\n The disk size is not enough! \n";
        sh.refused = true;
        break;
    }
    put(*sh.con, sh.outcome);
    return HandlerResult::kPromptNext;
}

namespace {

void put_bytes(void* con, const char* bytes, std::size_t n) {
    put(*static_cast<Console*>(con), std::string_view(bytes, n));
}

}  // namespace

HandlerResult handle_read(Shell& sh) {
    if (!read_argument(sh)) return HandlerResult::kInputEnded;
    int32_t first = kNoBlock, size = 0;
    ReadFileResult r = word_can_name(sh) ? find_file_content(sh.fs, sh.argument_word.c_str(), &first, &size)
                                         : ReadFileResult::kNotFound;
    put(*sh.con, read_message(r));
    sh.outcome = r == ReadFileResult::kOk ? "Successfully read!" : read_message(r);
    // The content goes out straight from the image, a stretch of
    // neighbouring blocks at a time.
    if (r == ReadFileResult::kOk) read_chain_spans(sh.fs.image, first, size, {put_bytes, sh.con});
    put(*sh.con, "\t\n");
    sh.refused = r != ReadFileResult::kOk;
    return HandlerResult::kPromptNext;
}

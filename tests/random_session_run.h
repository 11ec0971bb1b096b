// A command of a random session run on an image in memory, through the
// operations the shell calls; for the tests that drive the file system with
// random sessions (random_session.h) without the program around it.
#pragma once

#include <string>

#include "fs/fs.h"
#include "random_session.h"
#include "support.h"

namespace random_session {

// The command's result code; what read and dir print goes to out.
inline int execute(FsState& fs, const Command& c, std::string& out) {
    const char* name = c.arg.c_str();
    switch (c.op) {
    case kCreate: return code(create_file(fs, name));
    case kOpen: return code(open_file(fs, name));
    case kClose: return code(close_file(fs, name));
    case kDel: return code(delete_file(fs, name));
    case kMkdir: return code(make_dir(fs, name));
    case kRmdir: return code(remove_dir(fs, name));
    case kWrite: {
        int slot = -1;
        FindOpenFileResult r = find_open_file(fs, name, &slot);
        if (r != FindOpenFileResult::kOk) return code(r);
        return code(append_to_file(fs, slot, c.text.data(), c.text.size()));
    }
    case kRead: return code(read_whole_file(fs, name, out));
    case kDir: list_dir(fs, out); return 0;
    case kCd: {
        std::string arg = c.arg;
        return code(change_dir(fs, arg));
    }
    default: return 0;
    }
}

}  // namespace random_session

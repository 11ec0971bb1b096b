// Directories: make, remove and list the subdirectories of the current
// directory. A subdirectory is one data block holding a DirBlock, named by a
// used entry of kind '1' in its parent.
#pragma once

#include <string>

#include "fs/session.h"

enum class MakeDirResult : int {
    kOk = 0,
    kNameTooLong = -1,   // more than 8 characters
    kDirFull = -2,       // entries 2 to 16 are all used
    kNameTaken = -3,     // a file or directory has the name
    kBackslash = -4,     // the name holds a backslash
    kDiskFull = -5,      // no data block is free
    kDotName = -6,       // the name is "." or ".."
};

enum class RemoveDirResult : int {
    kOk = 0,
    kNotFound = -1,      // no entry 2 to 16 has the name
    kNotEmpty = -2,      // the directory still holds an entry
    kNotDir = -3,        // the name is a file's
};

// Checks in this order: backslash, "." or "..", length, fullness, the name
// taken, a free block.
MakeDirResult make_dir(FsState& fs, const char* name);

// An entry whose block is no data block names nothing that could be removed:
// kNotFound. The block checked empty is the one given back; its content stays.
RemoveDirResult remove_dir(FsState& fs, const char* name);

// Appends the listing of the current directory to out: one line per used
// entry 0-16 in slot order, then both totals.
void list_dir(const FsState& fs, std::string& out);

// Files and the open-file table: create, open, close and delete files of the
// current directory. Open files are known by name alone: a slot does not
// record the directory its file was opened in.
#pragma once

#include "fs/session.h"

enum class CreateFileResult : int {
    kOk = 0,
    kNameTooLong = -1,   // more than 8 characters
    kDirFull = -2,       // entries 2 to 16 are all used
    kTooManyOpen = -3,   // five files are open
    kNameTaken = -4,     // a file or directory has the name
    kDiskFull = -5,      // no data block is free
};

enum class OpenFileResult : int {
    kOk = 0,
    kNotFound = -1,      // no entry 2 to 16 has the name
    kAlreadyOpen = -2,   // a slot holds the name, in whatever directory
    kTooManyOpen = -3,   // five files are open
    kIsDir = -4,         // the name is a directory's
};

enum class CloseFileResult : int {
    kOk = 0,
    kNotOpen = -1,       // no slot holds the name
};

enum class DeleteFileResult : int {
    kOk = 0,
    kNotFound = -1,      // no entry 2 to 16 has the name
    kIsOpen = -2,        // a slot holds the name
    kNotFile = -3,       // the name is a directory's
};

// Checks in this order: length, fullness, five files open, the name taken, a
// free block. The new file is not opened.
CreateFileResult create_file(FsState& fs, const char* name);
// Checks in this order: found, a directory, open already, five open. The new
// slot's position is the file's size.
OpenFileResult open_file(FsState& fs, const char* name);
// Works from any directory.
CloseFileResult close_file(FsState& fs, const char* name);
// The file's blocks become free; their content stays.
DeleteFileResult delete_file(FsState& fs, const char* name);

// Files and folders of the host, for the tools that copy between the host and
// a Korvel image: what a path is (without following a symbolic link), whole
// reads of regular files and of standard input, the names in a folder, and
// new files and folders made inside a folder that is held open, so that a
// name can never lead out of it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum class HostKind : int {
    kMissing = 0,
    kRegular,
    kDirectory,
    kSymlink,
    kOther,      // a FIFO, a device or a socket
};

// What path is. With follow set, a symbolic link is followed (for a path the
// user named); else it is reported as kSymlink.
HostKind host_kind(const char* path, bool follow);

enum class HostReadResult : int {
    kOk = 0,
    kCannotOpen = -1,   // missing, no permission, or a symbolic link
    kNotRegular = -2,   // not a regular file: never read
    kTooBig = -3,       // more than the limit
    kReadError = -4,
};

// Reads the regular file at path whole into out, at most limit bytes. It is
// opened without waiting (a FIFO put in its place is not read) and, unless
// follow is set, without following a symbolic link, then checked to be a
// regular file.
HostReadResult host_read_file(const char* path, bool follow, std::size_t limit, std::string& out);
// Reads standard input to its end into out, at most limit bytes.
HostReadResult host_read_stdin(std::size_t limit, std::string& out);

// The names in the folder at path, "." and ".." left out, sorted bytewise.
// False when it cannot be read.
bool host_list_folder(const char* path, std::vector<std::string>& names);

// A folder held open for making files and folders in it; -1 for none.
using HostFolder = int;
constexpr HostFolder kNoFolder = -1;

// Opens the folder at path (a symbolic link to a folder is followed: the user
// named it). kNoFolder when it is no folder.
HostFolder host_open_folder(const char* path);
void host_close_folder(HostFolder folder);

enum class HostCreateResult : int {
    kOk = 0,
    kExists = -1,        // the name is taken (and replace was not asked for, or it is no regular file)
    kCannotCreate = -2,
    kWriteError = -3,
    kProtected = -4,     // the name is the file given to host_protect_file: never replaced
};

// The file open as fd (the image being read) is never replaced by
// host_create_file, under whatever name it is reached.
void host_protect_file(int fd);

// Makes the file `name` in folder holding n bytes of data, with permission
// bits 0666 less the umask. The name is one component; a symbolic link of that
// name is never followed. An existing regular file is replaced only with
// replace set.
HostCreateResult host_create_file(HostFolder folder, const char* name, const void* data, std::size_t n,
                                  bool replace);

// Makes the folder `name` in folder, or takes the folder already there (not
// a symbolic link), and opens it into *made.
HostCreateResult host_make_folder(HostFolder folder, const char* name, HostFolder* made);

// Writes n bytes to standard output; false when they cannot all be written.
bool host_write_stdout(const void* data, std::size_t n);

// The text of the last system error, for a refusal line ("No such file or directory").
std::string host_error_text();

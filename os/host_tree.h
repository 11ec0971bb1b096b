// Files and folders of the host, for the tools that copy between the host and
// a Korvel image: what a path is (without following a symbolic link), whole
// reads of regular files and of standard input, walks of a folder's tree,
// and new files and folders made inside a folder that is held open, so that
// a name can never lead out of it.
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
    kGone = -5,         // no such file (host_walk_read only)
};

// Reads the regular file at path whole into out, at most limit bytes. It is
// opened without waiting (a FIFO put in its place is not read) and, unless
// follow is set, without following a symbolic link, then checked to be a
// regular file.
// The file's modification time, in seconds since the epoch, goes in *mtime
// when it is given.
HostReadResult host_read_file(const char* path, bool follow, std::size_t limit, std::string& out,
                              long long* mtime = nullptr);
// Reads standard input to its end into out, at most limit bytes.
HostReadResult host_read_stdin(std::size_t limit, std::string& out);

// ------------------------------------------------------------- walks

// A walk of the tree below a host folder, for copying it in. Each folder is
// reached from the one above it by descriptor, one name at a time, so that
// no path is ever longer than a name and a tree deeper than the longest path
// the system takes is walked whole. At most kHostWalkOpen folders are held
// open at once (the top one and the deepest others), so is a tree deeper
// than the descriptors a process may hold: a folder let go is opened again
// as ".." of the one below it on the way back up, and checked to be the
// same folder (one moved meanwhile fails the walk). No recursion: the walk
// keeps its own stack, one record per folder it is in.
constexpr int kHostWalkOpen = 16;

struct HostWalkFolder {
    std::string name;                  // in the folder above; the path as named for the top
    std::vector<std::string> names;    // its entries, "." and ".." left out, sorted bytewise
    std::size_t next = 0;              // the entry to give next
    int fd = -1;                       // -1 while let go
    unsigned long long device = 0;     // what the folder is, to know it again
    unsigned long long inode = 0;
    std::size_t path_length = 0;       // the length of its path in HostWalk::path
};

struct HostWalk {
    std::vector<HostWalkFolder> folders;  // [0] the top, then each folder the walk is in
    std::string path;                     // the path of the deepest, from the top as named
    std::size_t lowest_open = 0;          // below the top, the open folders are this one to the deepest
    int open_count = 0;
    long long top_mtime = 0;              // the top folder's modification time
    std::string last_name;                // the entry given last
    std::string failed_path;              // where the walk failed, and why
    std::string failed_reason;
};

// One entry of a walk.
struct HostWalkEntry {
    std::string path;    // the top folder's path as named, "/", the names below it
    std::string name;
    int depth = 0;       // 0 for the entries of the top folder
    HostKind kind = HostKind::kMissing;  // kMissing: gone since its folder was listed
    long long mtime = 0; // its modification time, in seconds since the epoch
};

enum class HostWalkStep : int {
    kEntry = 0,
    kEnd = 1,       // every entry was given
    kFailed = -1,   // failed_path and failed_reason say where and why; the walk is over
};

// Opens and lists the folder at path (a symbolic link to a folder is
// followed: the user named it). False, with failed_path and failed_reason
// set, when it cannot be.
bool host_walk_begin(HostWalk& w, const char* path);
// Gives the next entry: pre-order, a folder's entries in name order right
// after it, which is opened and listed before it is given (a folder that
// cannot be is kFailed, unless it is gone). Anything that cannot be looked
// at for any reason but being gone is kFailed.
HostWalkStep host_walk_next(HostWalk& w, HostWalkEntry& e);
// Reads the regular file given last whole into out, at most limit bytes,
// opened as host_read_file opens it without follow. kGone when it is gone.
HostReadResult host_walk_read(HostWalk& w, std::size_t limit, std::string& out);
// Lets go of every folder the walk holds.
void host_walk_end(HostWalk& w);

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

// Sets the modification time of the entry `name` in folder (not following a
// symbolic link), or of the folder itself, to `seconds` after the epoch;
// the access time is left. False, errno set, when it cannot be.
bool host_set_file_time(HostFolder folder, const char* name, long long seconds);
bool host_set_folder_time(HostFolder folder, long long seconds);

// Writes n bytes to standard output; false when they cannot all be written.
bool host_write_stdout(const void* data, std::size_t n);

// The text of the last system error, for a refusal line ("No such file or directory").
std::string host_error_text();

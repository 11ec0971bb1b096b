// Files in the working directory, and the operations that save them. A
// whole-file replace (file_replace, file_replace_pair: the account files, a
// new image) is atomic: the bytes go to a temporary file beside it
// (path.tmp), written whole, synced, given the old file's permission bits,
// and renamed over the target; the directory is synced after. A failed
// replace leaves the old file whole and no temporary file behind. The image
// of a session is not replaced so: it is kept open and written in place at
// offsets, block by block, through a journal (fs/image_file.cpp says in what
// order); the operations for that are under "files kept open" below.
#pragma once

#include <cstddef>
#include <string>

// True when path is (or links to) a regular file that can be opened for
// reading. A FIFO or device of that name is not opened, so this never hangs.
bool file_can_open(const char* path);
// True when something other than a regular file has the name path (a
// directory, FIFO, device, socket, or a link to one); false when a regular
// file, a dangling link or nothing is there.
bool file_is_other_than_regular(const char* path);

// Reads up to n bytes from the start of path into buf and sets *got to the
// count read. False when the file cannot be opened or is no regular file.
bool file_read_prefix(const char* path, void* buf, std::size_t n, std::size_t* got);

enum class ReplaceResult : int {
    kOk = 0,
    kCannotCreate = -1,  // the temporary file cannot be created
    kWriteError = -2,    // writing, syncing or renaming fails
};

// Replaces path with n bytes of data. A new file gets permission bits `mode`
// (less the umask); an existing one keeps its own read, write and execute
// bits (never set-id or sticky bits). A symlink is written through: its
// target is replaced, the link stays; a name or link of anything but a
// regular file is refused (kCannotCreate). The temporary file is made new
// (O_EXCL|O_NOFOLLOW) after whatever held its name was unlinked.
ReplaceResult file_replace(const char* path, const void* data, std::size_t n, unsigned mode);

// Replaces two files so that both are new or, when anything fails, both stay
// as they were; after a crash, file_recover_pair leaves them both old or both
// new.
ReplaceResult file_replace_pair(const char* path1, const void* data1, std::size_t n1,
                                const char* path2, const void* data2, std::size_t n2, unsigned mode);

// To be called at start, before the files are used: removes what a save of
// path that was cut off by a crash left behind (its temporary file).
void file_recover(const char* path);
enum class RecoverPairResult : int {
    kOk = 0,
    kMarkerIgnored = -1,   // a marker that a swap never writes: nothing was touched
};
// The same for a pair, and puts the old pair back when the crash came while
// the new one was being swapped in.
RecoverPairResult file_recover_pair(const char* path1, const char* path2);

// Makes dir the working directory. Gives false when it cannot (no such directory).
bool change_directory(const char* dir);

// Removes path; true when it is gone.
bool file_remove(const char* path);

// ---- files kept open: the image of a session -----------------------------
//
// A file that stays open for a whole session is reached through its
// descriptor: opened once (links resolved, anything but a regular file
// refused, never blocking on a FIFO), locked with flock, read and written at
// offsets, synced. The operations marked "counted" take part in the fault
// and crash injection below, like those of the replace functions.

enum class OpenRegularResult : int {
    kOk = 0,
    kMissing = -1,      // nothing of that name (or a link to nothing)
    kNotRegular = -2,   // a directory, FIFO, device or socket, or a link to one
    kCannotOpen = -3,   // there, but it cannot be opened for reading
};

// Opens the regular file that path names, following symlinks to it: read and
// write when want_write and it can be, else read only (*writable says
// which). *resolved gets the absolute path of the file itself, so that a
// save through a symlink reaches its target. Never blocks.
OpenRegularResult file_open_regular(const char* path, bool want_write, int* fd, bool* writable,
                                    std::string* resolved);

// What tells one file from another that took its name: a copy over it
// changes the size or the modification time, a rename over it the inode.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = -1;
    long long mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
bool file_identity(int fd, FileIdentity* id);
// The same for the file path names now (links followed); false when none.
bool file_path_identity(const char* path, FileIdentity* id);

// flock without waiting: false when another open file holds a lock that
// conflicts. The lock goes with the descriptor: closing it (or the process
// ending in any way) gives it back, and no lock file is ever made.
bool file_lock(int fd, bool exclusive);
// An exclusive lock that waits up to wait_ms while only readers (shared
// locks) hold the file, and gives up at once when a writer holds it.
bool file_lock_exclusive_past_readers(int fd, int wait_ms);
// The folder that holds path, locked exclusively for as long as the returned
// descriptor is open (file_close); -1 when another process holds it, -2 when
// it cannot be opened.
int folder_lock(const char* path);

// True when a file could be made beside path and path itself written: the
// folder is writable by this process and not on a read-only file system.
bool folder_writable(const char* path);

// Reads n bytes at offset into buf; returns the count read (short at the end
// of the file), or -1.
long long file_read_at(int fd, void* buf, std::size_t n, long long offset);
// Counted. Each is true when the whole operation succeeded.
bool file_write_at(int fd, const void* data, std::size_t n, long long offset);
bool file_sync(int fd);
bool file_truncate(int fd, long long size);
// Creates path anew for reading and writing with permission bits mode (less
// the umask), refusing any file or link already there (O_EXCL|O_NOFOLLOW).
// Counted; -1 on failure.
int file_create_new(const char* path, unsigned mode);
// Counted: unlink, rename, and an fsync of the folder that holds path.
bool file_unlink(const char* path);
bool file_rename(const char* from, const char* to);
bool file_sync_folder_of(const char* path);
void file_close(int fd);
// Opens path for appending, creating it with mode 0600 when it is missing;
// a symbolic link at path, and a FIFO with no reader, are refused. The
// descriptor, or -1.
int file_open_append(const char* path);
// Writes all n bytes to fd (standard output, a pipe, a host file), waiting
// whenever a descriptor opened non-blocking is not ready. Not counted; false
// when the reader has gone or writing fails.
bool fd_write_all(int fd, const void* data, std::size_t n);
// The size of the file path names without following a link, or -1; true in
// *regular when it is a regular file.
long long file_size_of(const char* path, bool* regular);

// Fault injection for tests: the nth file operation from now on (counting
// every open, write, sync, link, rename and remove of the save functions
// above, from 1) fails; with persistent set, every one after it fails too.
// nth 0 turns it off.
void file_fail_operation(long nth, bool persistent);
// Crash injection for tests: the process ends at once with kCrashStatus, as
// if it had been killed, right before the nth file operation from now on.
void file_crash_at_operation(long nth);
constexpr int kCrashStatus = 86;
// The number of such operations done since the last file_fail_operation call.
long file_operation_count();
// Power-loss injection for tests: as file_crash_at_operation, but before the
// process ends every write not yet made durable is undone, as a power loss
// would drop it: data written to a file since its last file_sync, and each
// create, unlink and rename since the last file_sync_folder_of of its folder.
// Turns the recording of such writes on for the rest of the process.
void file_power_loss_at_operation(long nth);

// Files in the working directory. Every save replaces its file atomically: the
// bytes go to a temporary file beside it (path.tmp), written whole, synced,
// given the old file's permission bits, and renamed over the target; the
// directory is synced after. A failed save leaves the old file whole and no
// temporary file behind.
#pragma once

#include <cstddef>

// True when path can be opened for reading.
bool file_can_open(const char* path);

// Reads up to n bytes from the start of path into buf and sets *got to the
// count read. False when the file cannot be opened.
bool file_read_prefix(const char* path, void* buf, std::size_t n, std::size_t* got);

enum class ReplaceResult : int {
    kOk = 0,
    kCannotCreate = -1,  // the temporary file cannot be created
    kWriteError = -2,    // writing, syncing or renaming fails
};

// Replaces path with n bytes of data. A new file gets permission bits `mode`
// (less the umask); an existing one keeps its own.
ReplaceResult file_replace(const char* path, const void* data, std::size_t n, unsigned mode);

// Replaces two files so that both are new or, when anything fails, both stay
// as they were; after a crash, file_recover_pair leaves them both old or both
// new.
ReplaceResult file_replace_pair(const char* path1, const void* data1, std::size_t n1,
                                const char* path2, const void* data2, std::size_t n2, unsigned mode);

// To be called at start, before the files are used: removes what a save of
// path that was cut off by a crash left behind (its temporary file).
void file_recover(const char* path);
// The same for a pair, and puts the old pair back when the crash came while
// the new one was being swapped in.
void file_recover_pair(const char* path1, const char* path2);

// Removes path; true when it is gone.
bool file_remove(const char* path);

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

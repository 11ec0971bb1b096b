// What a program serving a disk to the host needs besides files: the user it
// runs as, absolute paths, messages that reach the user once the program has
// left its terminal behind (the system log), a look at whether a request
// is waiting on a descriptor, and a hint for large buffers.
#pragma once

#include <cstddef>
#include <string>

// A save past a file size limit fails as a write error instead of ending the
// program (SIGXFSZ ignored).
void ignore_file_size_signal();

unsigned host_user_id();
unsigned host_group_id();

// The absolute form of path, symlinks resolved; false when it does not exist.
bool absolute_path(const char* path, std::string& out);

// From now on host_message writes to the system log (under `tag`) instead of
// standard error.
void send_messages_to_system_log(const char* tag);
// One line, without its newline.
void host_message(const std::string& line);

// True when a read of fd would not block now: data is there, or an error or
// a hang-up to report. It only looks; it never waits.
bool fd_readable_now(int fd);

// A hint that [p, p + n) is better backed by the system's large pages (2 MB
// on x86-64) where it holds whole ones: a buffer filled end to end (a disk's
// worth of text, the blocks of a full disk) then takes a fault per large page
// instead of one per 4 KB. Only the part from `from_offset` on is hinted, so
// that a buffer mostly used at its start keeps small pages there. Nothing
// changes where the system has no such pages or declines.
void prefer_large_pages(void* p, std::size_t n, std::size_t from_offset);
constexpr std::size_t kLargePage = 2u << 20;
// A hint that [p, p + n) is about to be written end to end: the pages not yet
// there are made at once, instead of a fault for each at its first write.
// Nothing changes where the system cannot.
void prepare_pages_for_writing(void* p, std::size_t n);

/*
 * Thin wrappers over POSIX and Linux calls, sharing one flag that routes messages. Both page hints
 * drop madvise's result, so a refusal goes unnoticed.
 */
#include "os/process.h"

#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

bool to_system_log = false;

}  // namespace

void ignore_file_size_signal() { signal(SIGXFSZ, SIG_IGN); }

unsigned host_user_id() { return static_cast<unsigned>(getuid()); }

unsigned host_group_id() { return static_cast<unsigned>(getgid()); }

bool absolute_path(const char* path, std::string& out) {
    char resolved[PATH_MAX];
    // On failure out keeps its old value.
    if (!realpath(path, resolved)) return false;
    out = resolved;
    return true;
}

void send_messages_to_system_log(const char* tag) {
    // openlog may keep the pointer itself, so tag must outlive every later message.
    openlog(tag, LOG_PID, LOG_DAEMON);
    to_system_log = true;
}

void host_message(const std::string& line) {
    if (to_system_log)
        syslog(LOG_ERR, "%s", line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

bool fd_readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or error counts though only POLLIN is asked for; a failed poll gives false.
    return poll(&p, 1, 0) == 1;
}

void prefer_large_pages(void* p, std::size_t n, std::size_t from_offset) {
    constexpr std::uintptr_t kLarge = kLargePage;
    if (from_offset >= n) return;
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) + from_offset;
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + n;
    // Rounds inward, sparing neighbouring memory: addresses 3 MB to 9 MB give 4 to 8, while 3 to 5
    // leave nothing.
    start = (start + kLarge - 1) & ~(kLarge - 1);
    end &= ~(kLarge - 1);
#ifdef MADV_HUGEPAGE
    if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

void prepare_pages_for_writing(void* p, std::size_t n) {
    constexpr std::uintptr_t kPage = 4096;
    // madvise needs an aligned start; the kernel rounds the length up itself.
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) & ~(kPage - 1);
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + n;
#ifdef MADV_POPULATE_WRITE
    if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)end;
#endif
}

// Files in the working directory, and the atomic replace that every save uses.
#include "console/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Fault injection: the operation numbered g_fail_at (from 1) fails, and with
// g_fail_persistent every later one too.
long g_fail_at = 0;
bool g_fail_persistent = false;
long g_operations = 0;

bool injected_failure() {
    g_operations++;
    if (g_fail_at == 0) return false;
    if (g_operations == g_fail_at || (g_fail_persistent && g_operations > g_fail_at)) {
        errno = EIO;
        return true;
    }
    return false;
}

int create_temp(std::string& name, const char* beside) {
    if (injected_failure()) return -1;
    name = std::string(beside) + ".XXXXXX";
    return mkstemp(name.data());
}

int write_whole(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        if (injected_failure()) return -1;
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

int sync_file(int fd) {
    if (injected_failure()) return -1;
    return fsync(fd);
}

int rename_file(const char* from, const char* to) {
    if (injected_failure()) return -1;
    return rename(from, to);
}

int link_file(const char* from, const char* to) {
    if (injected_failure()) return -1;
    return link(from, to);
}

// The permission bits a replacement of path gets: those of the old file, or
// `mode` less the umask for a new one.
mode_t replacement_mode(const char* path, unsigned mode) {
    struct stat st;
    if (stat(path, &st) == 0) return st.st_mode & 07777;
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(mode) & ~mask;
}

// Syncs the working directory so that a rename survives a crash. A failure
// here leaves the new file whole, so it is not reported.
void sync_directory() {
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Writes a temporary file beside path holding data, synced, with the mode of
// its replacement. Returns 0 and its name in temp, or -1 / -2 as file_replace.
int write_temp(const char* path, const void* data, std::size_t n, unsigned mode, std::string& temp) {
    int fd = create_temp(temp, path);
    if (fd < 0) return -1;
    int bad = fchmod(fd, replacement_mode(path, mode)) != 0 || write_whole(fd, data, n) != 0 ||
              sync_file(fd) != 0;
    if (close(fd) != 0) bad = 1;
    if (bad) {
        unlink(temp.c_str());
        return -2;
    }
    return 0;
}

// Renames temp1 over path1 and temp2 over path2. The old path1 is kept under
// a second name until the second rename has worked, so that a failed second
// rename can put it back.
int swap_in_pair(const std::string& temp1, const char* path1, const std::string& temp2,
                 const char* path2) {
    std::string backup = std::string(path1) + ".old";
    bool had_first = access(path1, F_OK) == 0;
    if (had_first) {
        unlink(backup.c_str());
        if (link_file(path1, backup.c_str()) != 0) return -2;
    }
    int r = -2;
    if (rename_file(temp1.c_str(), path1) == 0) {
        if (rename_file(temp2.c_str(), path2) == 0) r = 0;
        else if (had_first) rename(backup.c_str(), path1);
        else unlink(path1);
    }
    if (had_first) unlink(backup.c_str());
    return r;
}

}  // namespace

int file_can_open(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int file_read_prefix(const char* path, void* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    char* p = static_cast<char*>(buf);
    while (*got < n) {
        ssize_t r = read(fd, p + *got, n - *got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        *got += static_cast<std::size_t>(r);
    }
    close(fd);
    return 0;
}

int file_replace(const char* path, const void* data, std::size_t n, unsigned mode) {
    std::string temp;
    int r = write_temp(path, data, n, mode, temp);
    if (r != 0) return r;
    if (rename_file(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return -2;
    }
    sync_directory();
    return 0;
}

// Both temporary files are written whole before either target is touched.
int file_replace_pair(const char* path1, const void* data1, std::size_t n1,
                      const char* path2, const void* data2, std::size_t n2, unsigned mode) {
    std::string temp1, temp2;
    int r = write_temp(path1, data1, n1, mode, temp1);
    if (r != 0) return r;
    r = write_temp(path2, data2, n2, mode, temp2);
    if (r == 0) r = swap_in_pair(temp1, path1, temp2, path2);
    unlink(temp1.c_str());  // gone already after a successful rename
    if (r != 0) unlink(temp2.c_str());
    if (r == 0) sync_directory();
    return r;
}

int file_remove(const char* path) { return unlink(path) == 0 ? 0 : -1; }

void file_fail_operation(long nth, bool persistent) {
    g_fail_at = nth;
    g_fail_persistent = persistent;
    g_operations = 0;
}

long file_operation_count() { return g_operations; }

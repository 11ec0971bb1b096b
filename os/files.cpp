// Files in the working directory, and the atomic replace that every save uses.
#include "os/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Fault injection: the operation numbered g_fail_at (from 1) fails, and with
// g_fail_persistent every later one too.
long g_fail_at = 0;
bool g_fail_persistent = false;
long g_crash_at = 0;
long g_operations = 0;

bool injected_failure() {
    g_operations++;
    if (g_operations == g_crash_at) _exit(kCrashStatus);
    if (g_fail_at == 0) return false;
    if (g_operations == g_fail_at || (g_fail_persistent && g_operations > g_fail_at)) {
        errno = EIO;
        return true;
    }
    return false;
}

// The names a save uses beside its target: the temporary that becomes the
// new file, the backup that keeps the old one while a pair is swapped in, and
// the marker that says a pair swap is under way.
std::string temp_name(const char* path) { return std::string(path) + ".tmp"; }
std::string backup_name(const char* path) { return std::string(path) + ".old"; }
std::string marker_name(const char* path1) { return std::string(path1) + ".swap"; }

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

// A fixed name, truncated when a crashed save left it behind.
int create_temp(std::string& name, const char* beside) {
    if (injected_failure()) return -1;
    name = temp_name(beside);
    return open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Each of these is true when the operation succeeded.
bool write_whole(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        if (injected_failure()) return false;
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool sync_file(int fd) { return !injected_failure() && fsync(fd) == 0; }

bool rename_file(const char* from, const char* to) {
    return !injected_failure() && rename(from, to) == 0;
}

bool remove_file(const char* path) { return !injected_failure() && unlink(path) == 0; }

bool link_file(const char* from, const char* to) {
    return !injected_failure() && link(from, to) == 0;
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
// its replacement, and its name in temp.
ReplaceResult write_temp(const char* path, const void* data, std::size_t n, unsigned mode,
                         std::string& temp) {
    int fd = create_temp(temp, path);
    if (fd < 0) return ReplaceResult::kCannotCreate;
    bool bad = fchmod(fd, replacement_mode(path, mode)) != 0 || !write_whole(fd, data, n) ||
               !sync_file(fd);
    if (close(fd) != 0) bad = true;
    if (bad) {
        unlink(temp.c_str());
        return ReplaceResult::kWriteError;
    }
    return ReplaceResult::kOk;
}

// Puts back the pair that a swap under way replaced, as its marker records:
// a target that existed gets its backup back, one that did not is removed.
// Without a marker there is nothing to undo, and stale backups are dropped.
void undo_pair_swap(const char* path1, const char* path2) {
    const char* paths[2] = {path1, path2};
    char existed[2] = {0, 0};
    std::size_t got = 0;
    std::string marker = marker_name(path1);
    bool swapping = file_read_prefix(marker.c_str(), existed, 2, &got) && got == 2;
    for (int i = 0; i < 2 && swapping; i++) {
        std::string backup = backup_name(paths[i]);
        if (existed[i] != '1') unlink(paths[i]);
        else if (file_exists(backup.c_str())) rename(backup.c_str(), paths[i]);
    }
    if (swapping) sync_directory();
    unlink(marker.c_str());
    for (const char* p : paths) unlink(backup_name(p).c_str());
    sync_directory();
}

bool make_backup(const char* path) {
    std::string backup = backup_name(path);
    unlink(backup.c_str());
    return link_file(path, backup.c_str());
}

// Renames temp1 over path1 and temp2 over path2 so that a failure or a crash
// at any point leaves both old or both new: the old files are kept as
// backups, and a marker that records which targets existed is in place while
// either rename may have happened. A start after a crash undoes a swap whose
// marker it finds (file_recover_pair).
ReplaceResult swap_in_pair(const std::string& temp1, const char* path1, const std::string& temp2,
                           const char* path2) {
    char existed[2] = {file_exists(path1) ? '1' : '0', file_exists(path2) ? '1' : '0'};
    if ((existed[0] == '1' && !make_backup(path1)) || (existed[1] == '1' && !make_backup(path2))) {
        undo_pair_swap(path1, path2);
        return ReplaceResult::kWriteError;
    }
    std::string marker = marker_name(path1), marker_temp;
    if (write_temp(marker.c_str(), existed, sizeof existed, 0600, marker_temp) != ReplaceResult::kOk ||
        !rename_file(marker_temp.c_str(), marker.c_str())) {
        unlink(marker_temp.c_str());
        undo_pair_swap(path1, path2);
        return ReplaceResult::kWriteError;
    }
    sync_directory();
    if (!rename_file(temp1.c_str(), path1) || !rename_file(temp2.c_str(), path2)) {
        undo_pair_swap(path1, path2);
        return ReplaceResult::kWriteError;
    }
    sync_directory();
    if (!remove_file(marker.c_str())) {  // until it is gone, a crash means the old pair
        undo_pair_swap(path1, path2);
        return ReplaceResult::kWriteError;
    }
    sync_directory();
    for (const char* p : {path1, path2}) unlink(backup_name(p).c_str());
    return ReplaceResult::kOk;
}

}  // namespace

bool file_can_open(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool file_read_prefix(const char* path, void* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    char* p = static_cast<char*>(buf);
    while (*got < n) {
        ssize_t r = read(fd, p + *got, n - *got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        *got += static_cast<std::size_t>(r);
    }
    close(fd);
    return true;
}

ReplaceResult file_replace(const char* path, const void* data, std::size_t n, unsigned mode) {
    std::string temp;
    ReplaceResult r = write_temp(path, data, n, mode, temp);
    if (r != ReplaceResult::kOk) return r;
    if (!rename_file(temp.c_str(), path)) {
        unlink(temp.c_str());
        return ReplaceResult::kWriteError;
    }
    sync_directory();
    return ReplaceResult::kOk;
}

// Both temporary files are written whole before either target is touched.
ReplaceResult file_replace_pair(const char* path1, const void* data1, std::size_t n1,
                                const char* path2, const void* data2, std::size_t n2, unsigned mode) {
    std::string temp1, temp2;
    ReplaceResult r = write_temp(path1, data1, n1, mode, temp1);
    if (r != ReplaceResult::kOk) return r;
    r = write_temp(path2, data2, n2, mode, temp2);
    if (r == ReplaceResult::kOk) r = swap_in_pair(temp1, path1, temp2, path2);
    unlink(temp1.c_str());  // gone already after a successful rename
    if (r != ReplaceResult::kOk) unlink(temp2.c_str());
    return r;
}

void file_recover(const char* path) { unlink(temp_name(path).c_str()); }

void file_recover_pair(const char* path1, const char* path2) {
    file_recover(path1);
    file_recover(path2);
    std::string marker = marker_name(path1);
    file_recover(marker.c_str());
    if (file_exists(marker.c_str()) || file_exists(backup_name(path1).c_str()) ||
        file_exists(backup_name(path2).c_str()))
        undo_pair_swap(path1, path2);
}

bool file_remove(const char* path) { return unlink(path) == 0; }

void file_fail_operation(long nth, bool persistent) {
    g_fail_at = nth;
    g_fail_persistent = persistent;
    g_crash_at = 0;
    g_operations = 0;
}

void file_crash_at_operation(long nth) {
    file_fail_operation(0, false);
    g_crash_at = nth;
}

long file_operation_count() { return g_operations; }

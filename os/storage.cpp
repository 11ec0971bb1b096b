// Files in the working directory, and the atomic replace that every save uses.
#include "os/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Fault injection: the operation numbered g_fail_at (from 1) fails, and with
// g_fail_persistent every later one too.
long g_fail_at = 0;
bool g_fail_persistent = false;
long g_crash_at = 0;
long g_power_loss_at = 0;
long g_operations = 0;

// Power-loss injection: what the descriptor-level operations did that is not
// durable yet, oldest first, each with what undoes it.
struct PendingWrite {
    enum Kind { kData, kCreated, kUnlinked, kRenamed } kind = kData;
    int fd = -1;                      // kData: the file, told by device and inode
    unsigned long long device = 0, inode = 0;
    long long offset = 0, old_size = 0;
    std::string old_bytes;
    std::string path, from, keep;     // kCreated, kUnlinked (path), kRenamed (from -> path)
    std::string folder;               // whose fsync makes a name change durable
};
bool g_recording = false;
std::vector<PendingWrite> g_pending;

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Absolute form of path with every symlink resolved, also when the file does
// not exist yet (then its folder is resolved). "" when the folder is missing.
std::string resolved_path(const char* path) {
    char buf[PATH_MAX];
    if (realpath(path, buf) != nullptr) return buf;
    std::string p = path;
    std::string folder = folder_of(p);
    if (realpath(folder.c_str(), buf) == nullptr) return "";
    std::size_t slash = p.rfind('/');
    return std::string(buf) + "/" + (slash == std::string::npos ? p : p.substr(slash + 1));
}


// What a replace of path writes: the target of a symlink, so that the link
// stays and its target is updated; path itself when nothing or a regular
// file is there, or a dangling link. "" for a link to, or a name of,
// anything but a regular file: that is refused.
std::string replace_target(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return path;
    if (S_ISREG(st.st_mode)) return path;
    if (!S_ISLNK(st.st_mode)) return "";
    if (stat(path, &st) != 0) return path;
    if (!S_ISREG(st.st_mode)) return "";
    return resolved_path(path);
}

// Puts back, newest first, what a power loss would have dropped.
void drop_pending_writes() {
    for (auto it = g_pending.rbegin(); it != g_pending.rend(); ++it) {
        const PendingWrite& p = *it;
        switch (p.kind) {
        case PendingWrite::kData:
            if (pwrite(p.fd, p.old_bytes.data(), p.old_bytes.size(), p.offset) < 0) break;
            ftruncate(p.fd, p.old_size);
            break;
        case PendingWrite::kCreated: unlink(p.path.c_str()); break;
        case PendingWrite::kUnlinked: rename(p.keep.c_str(), p.path.c_str()); break;
        case PendingWrite::kRenamed:
            rename(p.path.c_str(), p.from.c_str());
            if (!p.keep.empty()) rename(p.keep.c_str(), p.path.c_str());
            break;
        }
    }
    g_pending.clear();
}

bool injected_failure() {
    g_operations++;
    if (g_operations == g_crash_at) _exit(kCrashStatus);
    if (g_operations == g_power_loss_at) {
        drop_pending_writes();
        _exit(kCrashStatus);
    }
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

// A fixed name. Whatever is there already (a temporary that a crash left, or
// a planted link to another file) is unlinked first, never written through.
int create_temp(std::string& name, const char* beside) {
    if (injected_failure()) return -1;
    name = temp_name(beside);
    unlink(name.c_str());
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

// The permission bits a replacement of path gets: the read, write and execute
// bits of the old file, or `mode` less the umask for a new one. Set-user-id,
// set-group-id and sticky bits are never carried over: the new file belongs
// to whoever saves, who may be another user than the old file's owner.
mode_t replacement_mode(const char* path, unsigned mode) {
    struct stat st;
    if (stat(path, &st) == 0) return st.st_mode & 0777;
    mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(mode) & ~mask;
}

// Syncs the folder of path so that a rename there survives a crash. A
// failure here leaves the new file whole, so it is not reported.
void sync_folder(const std::string& path) {
    int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The folders of a pair: usually one.
void sync_directory(const char* path1, const char* path2) {
    sync_folder(path1);
    if (folder_of(path1) != folder_of(path2)) sync_folder(path2);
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

// A marker as swap_in_pair writes it: a regular file of two bytes, each '0'
// or '1'. Anything else Korvel did not write, and is never acted on.
bool marker_sound(const std::string& marker) {
    struct stat st;
    if (lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 2) return false;
    char existed[2] = {0, 0};
    std::size_t got = 0;
    if (!file_read_prefix(marker.c_str(), existed, 2, &got) || got != 2) return false;
    return (existed[0] == '0' || existed[0] == '1') && (existed[1] == '0' || existed[1] == '1');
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
    if (swapping) sync_directory(path1, path2);
    unlink(marker.c_str());
    for (const char* p : paths) unlink(backup_name(p).c_str());
    sync_directory(path1, path2);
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
    sync_directory(path1, path2);
    if (!rename_file(temp1.c_str(), path1) || !rename_file(temp2.c_str(), path2)) {
        undo_pair_swap(path1, path2);
        return ReplaceResult::kWriteError;
    }
    sync_directory(path1, path2);
    if (!remove_file(marker.c_str())) {  // until it is gone, a crash means the old pair
        undo_pair_swap(path1, path2);
        return ReplaceResult::kWriteError;
    }
    sync_directory(path1, path2);
    for (const char* p : {path1, path2}) unlink(backup_name(p).c_str());
    return ReplaceResult::kOk;
}

}  // namespace

// O_NONBLOCK and the fstat: a FIFO or device of the name neither hangs the
// open nor is read.
int open_regular_for_reading(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool file_can_open(const char* path) {
    int fd = open_regular_for_reading(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool file_is_other_than_regular(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0) return !S_ISREG(st.st_mode);
    return lstat(path, &st) == 0 && !S_ISLNK(st.st_mode);
}

bool file_read_prefix(const char* path, void* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    int fd = open_regular_for_reading(path);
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

ReplaceResult file_replace(const char* name, const void* data, std::size_t n, unsigned mode) {
    std::string target = replace_target(name);
    if (target.empty()) return ReplaceResult::kCannotCreate;
    const char* path = target.c_str();
    std::string temp;
    ReplaceResult r = write_temp(path, data, n, mode, temp);
    if (r != ReplaceResult::kOk) return r;
    if (!rename_file(temp.c_str(), path)) {
        unlink(temp.c_str());
        return ReplaceResult::kWriteError;
    }
    sync_folder(path);
    return ReplaceResult::kOk;
}

// Both temporary files are written whole before either target is touched.
ReplaceResult file_replace_pair(const char* name1, const void* data1, std::size_t n1,
                                const char* name2, const void* data2, std::size_t n2, unsigned mode) {
    std::string target1 = replace_target(name1), target2 = replace_target(name2);
    if (target1.empty() || target2.empty()) return ReplaceResult::kCannotCreate;
    const char* path1 = target1.c_str();
    const char* path2 = target2.c_str();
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

RecoverPairResult file_recover_pair(const char* name1, const char* name2) {
    std::string target1 = replace_target(name1), target2 = replace_target(name2);
    if (target1.empty() || target2.empty()) return RecoverPairResult::kOk;  // refused at their use
    const char* path1 = target1.c_str();
    const char* path2 = target2.c_str();
    file_recover(path1);
    file_recover(path2);
    std::string marker = marker_name(path1);
    file_recover(marker.c_str());
    if (file_exists(marker.c_str()) && !marker_sound(marker)) return RecoverPairResult::kMarkerIgnored;
    if (file_exists(marker.c_str()) || file_exists(backup_name(path1).c_str()) ||
        file_exists(backup_name(path2).c_str()))
        undo_pair_swap(path1, path2);
    return RecoverPairResult::kOk;
}

bool change_directory(const char* dir) { return *dir != 0 && chdir(dir) == 0; }

bool file_remove(const char* path) { return unlink(path) == 0; }

void file_fail_operation(long nth, bool persistent) {
    g_fail_at = nth;
    g_fail_persistent = persistent;
    g_crash_at = 0;
    g_power_loss_at = 0;
    g_operations = 0;
}

void file_power_loss_at_operation(long nth) {
    file_fail_operation(0, false);
    g_recording = true;
    g_pending.clear();
    g_power_loss_at = nth;
}

void file_crash_at_operation(long nth) {
    file_fail_operation(0, false);
    g_crash_at = nth;
}

long file_operation_count() { return g_operations; }

// ---- files kept open -------------------------------------------------------

namespace {

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return id;
}

}  // namespace

OpenRegularResult file_open_regular(const char* path, bool want_write, int* fd, bool* writable,
                                    std::string* resolved) {
    *fd = -1;
    *writable = false;
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? OpenRegularResult::kMissing : OpenRegularResult::kCannotOpen;
    if (!S_ISREG(st.st_mode)) return OpenRegularResult::kNotRegular;
    *resolved = resolved_path(path);
    if (resolved->empty()) return OpenRegularResult::kCannotOpen;
    // O_NONBLOCK: should the name be swapped for a FIFO after the stat, the
    // open still returns at once, and the fstat below refuses it.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int f = want_write ? open(resolved->c_str(), flags | O_RDWR) : -1;
    if (f >= 0) *writable = true;
    else f = open(resolved->c_str(), flags | O_RDONLY);
    if (f < 0) return errno == ENOENT ? OpenRegularResult::kMissing : OpenRegularResult::kCannotOpen;
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        return OpenRegularResult::kNotRegular;
    }
    fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
    *fd = f;
    return OpenRegularResult::kOk;
}

bool file_identity(int fd, FileIdentity* id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *id = identity_of(st);
    return true;
}

bool file_path_identity(const char* path, FileIdentity* id) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *id = identity_of(st);
    return true;
}

bool file_lock(int fd, bool exclusive) {
    int r;
    do r = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

bool file_lock_exclusive_past_readers(int fd, int wait_ms) {
    for (int waited = 0;; waited += 5) {
        if (file_lock(fd, true)) return true;
        // A shared lock taken now says only readers hold the file: they end
        // soon, so wait for them. A writer's lock refuses it: in use.
        if (waited >= wait_ms || !file_lock(fd, false)) {
            flock(fd, LOCK_UN);
            return false;
        }
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int folder_lock(const char* path) {
    std::string folder = folder_of(resolved_path(path).empty() ? std::string(path) : resolved_path(path));
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -2;
    if (!file_lock(fd, true)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool folder_writable(const char* path) {
    std::string folder = folder_of(resolved_path(path));
    struct statvfs vfs;
    if (statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) return false;
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

long long file_read_at(int fd, void* buf, std::size_t n, long long offset) {
    std::size_t got = 0;
    char* p = static_cast<char*>(buf);
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(got);
}

bool file_write_at(int fd, const void* data, std::size_t n, long long offset) {
    if (injected_failure()) return false;
    if (g_recording) {
        PendingWrite p;
        struct stat st;
        if (fstat(fd, &st) == 0) {
            p.fd = fd;
            p.device = st.st_dev;
            p.inode = st.st_ino;
            p.offset = offset;
            p.old_size = st.st_size;
            p.old_bytes.resize(n);
            long long got = file_read_at(fd, p.old_bytes.data(), n, offset);
            p.old_bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            g_pending.push_back(std::move(p));
        }
    }
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool file_sync(int fd) {
    if (injected_failure()) return false;
    int r;
    do r = fsync(fd);
    while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    if (g_recording) {
        struct stat st;
        if (fstat(fd, &st) == 0)
            std::erase_if(g_pending, [&](const PendingWrite& p) {
                return p.kind == PendingWrite::kData && p.device == st.st_dev && p.inode == st.st_ino;
            });
    }
    return true;
}

bool file_truncate(int fd, long long size) {
    return !injected_failure() && ftruncate(fd, static_cast<off_t>(size)) == 0;
}

int file_create_new(const char* path, unsigned mode) {
    if (injected_failure()) return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 && g_recording) {
        PendingWrite p;
        p.kind = PendingWrite::kCreated;
        p.path = path;
        p.folder = folder_of(path);
        g_pending.push_back(std::move(p));
    }
    return fd;
}

bool file_unlink(const char* path) {
    if (injected_failure()) return false;
    PendingWrite p;
    if (g_recording) {
        p.kind = PendingWrite::kUnlinked;
        p.path = path;
        p.keep = std::string(path) + ".unsynced";
        p.folder = folder_of(path);
        unlink(p.keep.c_str());
        if (link(path, p.keep.c_str()) != 0) p.keep.clear();
    }
    if (unlink(path) != 0) {
        if (!p.keep.empty()) unlink(p.keep.c_str());
        return false;
    }
    if (!p.keep.empty()) g_pending.push_back(std::move(p));
    return true;
}

bool file_rename(const char* from, const char* to) {
    if (injected_failure()) return false;
    PendingWrite p;
    if (g_recording) {
        p.kind = PendingWrite::kRenamed;
        p.from = from;
        p.path = to;
        p.folder = folder_of(to);
        std::string keep = std::string(to) + ".unsynced";
        unlink(keep.c_str());
        if (link(to, keep.c_str()) == 0) p.keep = keep;
    }
    if (rename(from, to) != 0) {
        if (!p.keep.empty()) unlink(p.keep.c_str());
        return false;
    }
    if (g_recording) g_pending.push_back(std::move(p));
    return true;
}

bool file_sync_folder_of(const char* path) {
    if (injected_failure()) return false;
    std::string folder = folder_of(path);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    if (ok && g_recording)
        std::erase_if(g_pending, [&](const PendingWrite& p) {
            if (p.kind == PendingWrite::kData || p.folder != folder) return false;
            if (!p.keep.empty()) unlink(p.keep.c_str());
            return true;
        });
    return ok;
}

void file_close(int fd) {
    if (fd >= 0) close(fd);
}

long long file_size_of(const char* path, bool* regular) {
    struct stat st;
    *regular = false;
    if (lstat(path, &st) != 0) return -1;
    *regular = S_ISREG(st.st_mode);
    return st.st_size;
}

int file_open_append(const char* path) {
    // Non-blocking, so that a FIFO with no reader is refused at once, not waited on.
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
}

bool fd_write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd ready = {fd, POLLOUT, 0};
            if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            return false;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

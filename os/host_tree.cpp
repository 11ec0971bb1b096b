#include "os/host_tree.h"
#include "os/storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// The file host_protect_file was given, as device and inode.
bool g_protected = false;
dev_t g_protected_dev = 0;
ino_t g_protected_ino = 0;

bool is_protected(const struct stat& st) {
    return g_protected && st.st_dev == g_protected_dev && st.st_ino == g_protected_ino;
}

HostKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return HostKind::kRegular;
    if (S_ISDIR(mode)) return HostKind::kDirectory;
    if (S_ISLNK(mode)) return HostKind::kSymlink;
    return HostKind::kOther;
}

// Reads fd to its end, at most limit bytes.
HostReadResult read_all(int fd, std::size_t limit, std::string& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return HostReadResult::kReadError;
        if (r == 0) return HostReadResult::kOk;
        if (out.size() + static_cast<std::size_t>(r) > limit) return HostReadResult::kTooBig;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

// Reads the regular file open as fd, at most limit bytes, and closes it;
// its modification time goes in *mtime when given.
HostReadResult read_regular(int fd, std::size_t limit, std::string& out, long long* mtime = nullptr) {
    struct stat st;
    HostReadResult r = HostReadResult::kNotRegular;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (mtime) *mtime = static_cast<long long>(st.st_mtim.tv_sec);
        if (static_cast<unsigned long long>(st.st_size) > limit) {
            r = HostReadResult::kTooBig;
        } else {
            out.reserve(static_cast<std::size_t>(st.st_size));
            r = read_all(fd, limit, out);
        }
    }
    int error = errno;
    close(fd);
    errno = error;
    return r;
}

bool write_all(int fd, const void* data, std::size_t n) { return fd_write_all(fd, data, n); }

}  // namespace

HostKind host_kind(const char* path, bool follow) {
    struct stat st;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return HostKind::kMissing;
    return kind_of(st.st_mode);
}

HostReadResult host_read_file(const char* path, bool follow, std::size_t limit, std::string& out,
                              long long* mtime) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return HostReadResult::kCannotOpen;
    return read_regular(fd, limit, out, mtime);
}

HostReadResult host_read_stdin(std::size_t limit, std::string& out) { return read_all(0, limit, out); }

// ------------------------------------------------------------- walks

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

HostWalkStep walk_failed(HostWalk& w, const std::string& path, const std::string& reason) {
    w.failed_path = path;
    w.failed_reason = reason;
    return HostWalkStep::kFailed;
}

// The names in the folder open as fd, sorted. False, errno set, when it
// cannot be read.
bool list_folder(int fd, std::vector<std::string>& names) {
    names.clear();
    int listing = dup(fd);  // closedir closes the descriptor it reads
    if (listing < 0) return false;
    DIR* d = fdopendir(listing);
    if (!d) {
        int error = errno;
        close(listing);
        errno = error;
        return false;
    }
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    int error = errno;
    closedir(d);
    errno = error;
    if (error != 0) return false;
    std::sort(names.begin(), names.end());
    return true;
}

// Opens the folder at name in the folder open as at, with flags, and lists
// it into f; its modification time goes in *mtime when given. 0, or the
// error that stopped it.
int open_folder(int at, const std::string& name, int flags, HostWalkFolder& f, long long* mtime = nullptr) {
    int fd = openat(at, name.c_str(), flags);
    struct stat st;
    if (fd < 0) return errno;
    if (fstat(fd, &st) != 0 || !list_folder(fd, f.names)) {
        int error = errno;
        close(fd);
        return error;
    }
    if (mtime) *mtime = static_cast<long long>(st.st_mtim.tv_sec);
    f.name = name;
    f.fd = fd;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    return 0;
}

bool is_folder(int fd, const HostWalkFolder& f) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode;
}

// Opens the deepest folder again, which was let go, as ".." of the folder
// below it (open as below): it must be the very folder it was. (A folder
// let go was listed and searched, so below can be searched too.)
bool reopen_deepest(HostWalk& w, int below) {
    HostWalkFolder& f = w.folders.back();
    int fd = openat(below, "..", kFolderFlags);
    if (fd < 0) {
        walk_failed(w, w.path, std::strerror(errno));
        return false;
    }
    if (!is_folder(fd, f)) {
        close(fd);
        walk_failed(w, w.path, "moved while the tree was read");
        return false;
    }
    f.fd = fd;
    return true;
}

// Takes the folder f, just opened, as the deepest; lets go of the highest
// open one below the top when more than kHostWalkOpen would be open.
void push_folder(HostWalk& w, HostWalkFolder&& f) {
    w.path += "/" + f.name;
    f.path_length = w.path.size();
    w.folders.push_back(std::move(f));
    if (w.folders.size() == 2) w.lowest_open = 1;
    if (++w.open_count > kHostWalkOpen) {
        HostWalkFolder& let_go = w.folders[w.lowest_open++];
        close(let_go.fd);
        let_go.fd = -1;
        w.open_count--;
    }
}

// Leaves the deepest folder, its entries all given, for the one above it,
// opened again when it was let go. False when it cannot be.
bool pop_folder(HostWalk& w) {
    HostWalkFolder done = std::move(w.folders.back());
    w.folders.pop_back();
    w.path.resize(w.folders.back().path_length);
    bool ok = true;
    if (w.folders.back().fd < 0) {
        ok = reopen_deepest(w, done.fd);
        if (ok) {
            w.lowest_open = w.folders.size() - 1;
            w.open_count++;
        }
    }
    close(done.fd);
    w.open_count--;
    return ok;
}

}  // namespace

bool host_walk_begin(HostWalk& w, const char* path) {
    w = HostWalk{};
    HostWalkFolder top;
    int error = open_folder(AT_FDCWD, path, kFolderFlags, top, &w.top_mtime);
    if (error != 0) {
        walk_failed(w, path, std::strerror(error));
        return false;
    }
    top.name = path;
    w.path = path;
    top.path_length = w.path.size();
    w.folders.push_back(std::move(top));
    w.open_count = 1;
    return true;
}

HostWalkStep host_walk_next(HostWalk& w, HostWalkEntry& e) {
    if (w.folders.empty()) return HostWalkStep::kEnd;
    while (w.folders.back().next == w.folders.back().names.size()) {
        if (w.folders.size() == 1) return HostWalkStep::kEnd;
        if (!pop_folder(w)) return HostWalkStep::kFailed;
    }
    HostWalkFolder& f = w.folders.back();
    e.name = f.names[f.next++];
    e.depth = static_cast<int>(w.folders.size()) - 1;
    e.path = w.path + "/" + e.name;
    w.last_name = e.name;
    struct stat st;
    if (fstatat(f.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return walk_failed(w, e.path, std::strerror(errno));
        e.kind = HostKind::kMissing;
        return HostWalkStep::kEntry;
    }
    e.kind = kind_of(st.st_mode);
    e.mtime = static_cast<long long>(st.st_mtim.tv_sec);
    if (e.kind != HostKind::kDirectory) return HostWalkStep::kEntry;
    HostWalkFolder entered;
    int error = open_folder(f.fd, e.name, kFolderFlags | O_NOFOLLOW, entered);
    if (error == ENOENT) e.kind = HostKind::kMissing;
    else if (error != 0) return walk_failed(w, e.path, std::strerror(error));
    else push_folder(w, std::move(entered));
    return HostWalkStep::kEntry;
}

HostReadResult host_walk_read(HostWalk& w, std::size_t limit, std::string& out) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    int fd = openat(w.folders.back().fd, w.last_name.c_str(), flags);
    if (fd < 0) return errno == ENOENT ? HostReadResult::kGone : HostReadResult::kCannotOpen;
    return read_regular(fd, limit, out);
}

void host_walk_end(HostWalk& w) {
    for (HostWalkFolder& f : w.folders)
        if (f.fd >= 0) close(f.fd);
    w.folders.clear();
    w.open_count = 0;
}

HostFolder host_open_folder(const char* path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void host_close_folder(HostFolder folder) {
    if (folder >= 0) close(folder);
}

HostCreateResult host_create_file(HostFolder folder, const char* name, const void* data, std::size_t n,
                                  bool replace) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = openat(folder, name, flags, 0666);
    if (fd < 0 && errno == EEXIST && replace) {
        // Only a regular file is replaced; O_NONBLOCK keeps a FIFO from
        // holding us up before fstat refuses it.
        fd = openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && is_protected(st)) {
            close(fd);
            return HostCreateResult::kProtected;
        }
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0)) {
            close(fd);
            errno = EEXIST;
            return HostCreateResult::kExists;
        }
        if (fd < 0 && (errno == ELOOP || errno == ENXIO)) return HostCreateResult::kExists;
    }
    if (fd < 0) return errno == EEXIST ? HostCreateResult::kExists : HostCreateResult::kCannotCreate;
    bool ok = write_all(fd, data, n);
    if (close(fd) != 0) ok = false;
    return ok ? HostCreateResult::kOk : HostCreateResult::kWriteError;
}

void host_protect_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    g_protected = true;
    g_protected_dev = st.st_dev;
    g_protected_ino = st.st_ino;
}

HostCreateResult host_make_folder(HostFolder folder, const char* name, HostFolder* made) {
    *made = kNoFolder;
    if (mkdirat(folder, name, 0777) != 0 && errno != EEXIST) return HostCreateResult::kCannotCreate;
    int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? HostCreateResult::kExists
                                                           : HostCreateResult::kCannotCreate;
    *made = fd;
    return HostCreateResult::kOk;
}

namespace {

// Times for utimensat and futimens: the access time left, the modification
// time set.
void times_for(long long seconds, struct timespec times[2]) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
}

}  // namespace

bool host_set_file_time(HostFolder folder, const char* name, long long seconds) {
    struct timespec times[2];
    times_for(seconds, times);
    return utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool host_set_folder_time(HostFolder folder, long long seconds) {
    struct timespec times[2];
    times_for(seconds, times);
    return futimens(folder, times) == 0;
}

bool host_write_stdout(const void* data, std::size_t n) { return write_all(1, data, n); }

std::string host_error_text() { return std::strerror(errno); }

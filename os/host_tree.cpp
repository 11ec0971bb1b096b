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

bool write_all(int fd, const void* data, std::size_t n) { return fd_write_all(fd, data, n); }

}  // namespace

HostKind host_kind(const char* path, bool follow) {
    struct stat st;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return HostKind::kMissing;
    return kind_of(st.st_mode);
}

HostReadResult host_read_file(const char* path, bool follow, std::size_t limit, std::string& out) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return HostReadResult::kCannotOpen;
    struct stat st;
    HostReadResult r = HostReadResult::kNotRegular;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<unsigned long long>(st.st_size) > limit) {
            r = HostReadResult::kTooBig;
        } else {
            out.reserve(static_cast<std::size_t>(st.st_size));
            r = read_all(fd, limit, out);
        }
    }
    close(fd);
    return r;
}

HostReadResult host_read_stdin(std::size_t limit, std::string& out) { return read_all(0, limit, out); }

bool host_list_folder(const char* path, std::vector<std::string>& names) {
    names.clear();
    DIR* d = opendir(path);
    if (!d) return false;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return true;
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

bool host_write_stdout(const void* data, std::size_t n) { return write_all(1, data, n); }

std::string host_error_text() { return std::strerror(errno); }

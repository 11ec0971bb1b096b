// korvel-mount [-o OPTIONS] [-f] IMAGE MOUNTPOINT: serves a Korvel disk image
// to the kernel through libfuse 3, as a tree of directories and files.
//
// The image is held in memory and saved at fsync, at unmount, and in the
// background a few seconds after the first change that is not yet saved.
// libfuse runs single-threaded; the background saver shares one mutex with
// the callbacks, because the file-system code is not thread-safe.
//
// Each callback maps a path to the operations of fs/ (found through
// fs/tree.h) and their outcomes to an errno.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <fuse_lowlevel.h>  // fuse_parse_cmdline

#include <cerrno>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "fs/check.h"
#include "fs/dir.h"
#include "fs/host_ops.h"
#include "fs/file.h"
#include "fs/image_file.h"
#include "fs/session.h"
#include "fs/tree.h"
#include "os/clock.h"
#include "os/process.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitSaveFailed = 1;   // the last save (or the mount itself) failed
constexpr int kExitUsage = 2;        // wrong arguments, or the image cannot be read
constexpr int kExitInUse = 3;        // another process holds the disk

// A change is saved at most this long after it was made; the saver looks
// every kSaverTick, so that nothing waits more than 5 seconds.
constexpr auto kSaveAfter = std::chrono::milliseconds(4000);
constexpr auto kSaverTick = std::chrono::milliseconds(200);

// How long the kernel may keep names and attributes: nothing but this process
// changes the disk, and every change passes through the kernel.
constexpr double kCacheSeconds = 60.0;
// Preferred I/O size: cp then moves a whole 1 MiB in one request.
constexpr int kPreferredIo = 1 << 20;

struct Mount {
    DiskFile disk;                     // open and locked for the mount's whole life
    FsState fs;
    std::string image;                 // absolute path of the image file
    bool read_only = false;
    long long mounted_at = 0;          // the root's time: it has no entry of its own
    std::mutex lock;                   // held by every callback and by the saver
    std::condition_variable wake;
    std::thread saver;
    bool stopping = false;
    bool unsaved = false;              // a change was made since the last save
    std::chrono::steady_clock::time_point unsaved_since;
    bool failure_unreported = false;   // a save failed and no fsync or release said so yet
    std::bitset<static_cast<std::size_t>(kBlockCount) * kDirEntries> noted;  // hidden names told
};

Mount g;

using Guard = std::lock_guard<std::mutex>;

// ------------------------------------------------------------ saving

void note_change() {
    if (g.unsaved) return;
    g.unsaved = true;
    g.unsaved_since = std::chrono::steady_clock::now();
}

std::string save_failure(SaveResult r) {
    switch (r) {
    case SaveResult::kOk: return "";
    case SaveResult::kCannotOpen: return "the journal cannot be created";
    case SaveResult::kWriteError: return "a write or sync failed";
    case SaveResult::kNotLoadedFile: return "the file is no longer the one mounted";
    case SaveResult::kReadOnly: return "the image is open read-only";
    case SaveResult::kJournalKept: return "its undo failed too; the journal keeps the old image";
    case SaveResult::kReadFailed: return "part of the image could not be read";
    }
    return "";
}

// Saves what changed since the last save; false when the save failed. The
// lock is held.
bool save_changes() {
    if (!g.unsaved && g.fs.image.changed.none()) return true;
    SaveResult r = save_image(g.fs.image, g.disk);
    if (r != SaveResult::kOk) {
        if (!g.failure_unreported)
            host_message("korvel-mount: " + g.image + ": the save failed (" + save_failure(r) +
                         "); the image on disk is the last one saved");
        g.failure_unreported = true;
        g.unsaved_since = std::chrono::steady_clock::now();  // tried again after the same wait
        return false;
    }
    g.unsaved = false;
    return true;
}

// EIO once after a save failed, for the first fsync or release after it.
int report_failed_save() {
    if (!g.failure_unreported) return 0;
    g.failure_unreported = false;
    return -EIO;
}

void run_saver() {
    std::unique_lock<std::mutex> hold(g.lock);
    while (!g.stopping) {
        g.wake.wait_for(hold, kSaverTick);
        if (g.unsaved && std::chrono::steady_clock::now() - g.unsaved_since >= kSaveAfter) save_changes();
    }
}

void stop_saver() {
    {
        Guard hold(g.lock);
        g.stopping = true;
    }
    g.wake.notify_all();
    if (g.saver.joinable()) g.saver.join();
}

// ------------------------------------------------------------ paths

// Components are checked before the tree is asked: a name over 8 bytes is
// ENAMETOOLONG, and one holding '\' cannot be on the disk under that name
// (the tree takes '\' for a separator).
int component_error(std::string_view name, bool last_of_new) {
    if (name.size() > static_cast<std::size_t>(kNameMax)) return -ENAMETOOLONG;
    if (name.find('\\') != std::string_view::npos) return last_of_new ? -EINVAL : -ENOENT;
    return 0;
}

int path_error(const char* path, bool for_new) {
    std::vector<std::string_view> parts;
    split_path(path, parts);
    for (std::size_t i = 0; i < parts.size(); i++)
        if (int r = component_error(parts[i], for_new && i + 1 == parts.size())) return r;
    return 0;
}

int lookup_errno(LookupResult r) {
    switch (r) {
    case LookupResult::kOk: return 0;
    case LookupResult::kNotFound: return -ENOENT;
    case LookupResult::kNotDir: return -ENOTDIR;
    }
    return -EIO;
}

int find(const char* path, TreeNode* node) {
    if (int r = path_error(path, false)) return r;
    return lookup_errno(lookup_path(g.fs.image, path, node));
}

// The directory a new entry of path goes into, and its name.
int find_parent(const char* path, int32_t* dir, std::string* leaf) {
    if (int r = path_error(path, true)) return r;
    if (int r = lookup_errno(lookup_parent(g.fs.image, path, dir, leaf))) return r;
    return leaf->empty() ? -EEXIST : 0;  // the root itself
}

int find_file(const char* path, TreeNode* node) {
    if (int r = find(path, node)) return r;
    return node_is_dir(*node) ? -EISDIR : 0;
}

bool is_root(const TreeNode& node) { return node.entry < 0; }

// A name Linux can show and reach: the tree finds this very entry by it.
bool is_listable(const DirBlock& d, int i) {
    std::string name = entry_name(d.entries[i]);
    return name.size() <= static_cast<std::size_t>(kNameMax) && is_host_safe_name(name) &&
           find_entry(d, kFirstNamedEntry, name) == i;
}

std::string printable(const std::string& name) {
    std::string out;
    char hex[8];
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '"') {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void note_hidden(const char* path, int32_t dir, int i) {
    std::size_t bit = static_cast<std::size_t>(dir) * kDirEntries + static_cast<std::size_t>(i);
    if (g.noted.test(bit)) return;
    g.noted.set(bit);
    host_message(std::string("korvel-mount: ") + path + ": the entry in slot " + std::to_string(i) +
                 ", named \"" + printable(entry_name(dir_at(g.fs.image, dir).entries[i])) +
                 "\", cannot be shown on Linux and is left out of listings");
}

// ------------------------------------------------------------ attributes

int subdirectory_count(int32_t dir) {
    const DirBlock& d = dir_at(g.fs.image, dir);
    int n = 0;
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].first_block != kNoBlock && d.entries[i].kind == kKindDir) n++;
    return n;
}

void fill_stat(const TreeNode& node, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = host_user_id();
    st->st_gid = host_group_id();
    st->st_blksize = kPreferredIo;
    long long when = g.mounted_at;
    if (is_root(node)) {
        st->st_ino = kRootBlock;
    } else {
        const DirEntry& e = node_entry(g.fs.image, node);
        if (!parse_time_text(e.created, &when)) when = 0;
        // blocks are unique to an entry in a sound image; an odd entry gets a
        // number no block has
        st->st_ino = is_data_block(e.first_block)
                         ? static_cast<ino_t>(e.first_block)
                         : static_cast<ino_t>(kBlockCount + node.parent * kDirEntries + node.entry);
    }
    st->st_atime = st->st_mtime = st->st_ctime = static_cast<time_t>(when);
    if (node_is_dir(node)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = static_cast<nlink_t>(2 + subdirectory_count(node_dir_block(node)));
        st->st_size = kBlockSize;
        st->st_blocks = kBlockSize / 512;
    } else {
        const DirEntry& e = node_entry(g.fs.image, node);
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = e.size > 0 ? e.size : 0;
        st->st_blocks = static_cast<blkcnt_t>(entry_block_count(g.fs.image, node.parent, node.entry)) *
                        (kBlockSize / 512);
    }
}

// ------------------------------------------------------------ outcomes

int create_errno(CreateFileResult r) {
    switch (r) {
    case CreateFileResult::kOk: return 0;
    case CreateFileResult::kNameTooLong: return -ENAMETOOLONG;
    case CreateFileResult::kDirFull: return -ENOSPC;
    case CreateFileResult::kTooManyOpen: return -EMFILE;  // no slot is ever taken here
    case CreateFileResult::kNameTaken: return -EEXIST;
    case CreateFileResult::kDiskFull: return -ENOSPC;
    }
    return -EIO;
}

int mkdir_errno(MakeDirResult r) {
    switch (r) {
    case MakeDirResult::kOk: return 0;
    case MakeDirResult::kNameTooLong: return -ENAMETOOLONG;
    case MakeDirResult::kDirFull: return -ENOSPC;
    case MakeDirResult::kNameTaken: return -EEXIST;
    case MakeDirResult::kBackslash: return -EINVAL;
    case MakeDirResult::kDiskFull: return -ENOSPC;
    case MakeDirResult::kDotName: return -EEXIST;
    }
    return -EIO;
}

int unlink_errno(DeleteFileResult r) {
    switch (r) {
    case DeleteFileResult::kOk: return 0;
    case DeleteFileResult::kNotFound: return -ENOENT;
    case DeleteFileResult::kIsOpen: return -EBUSY;  // no slot is ever taken here
    case DeleteFileResult::kNotFile: return -EISDIR;
    }
    return -EIO;
}

int rmdir_errno(RemoveDirResult r) {
    switch (r) {
    case RemoveDirResult::kOk: return 0;
    case RemoveDirResult::kNotFound: return -ENOENT;
    case RemoveDirResult::kNotEmpty: return -ENOTEMPTY;
    case RemoveDirResult::kNotDir: return -ENOTDIR;
    }
    return -EIO;
}

int rename_errno(RenameResult r) {
    switch (r) {
    case RenameResult::kOk: return 0;
    case RenameResult::kNameTooLong: return -ENAMETOOLONG;
    case RenameResult::kBadName: return -EINVAL;
    case RenameResult::kDirFull: return -ENOSPC;
    case RenameResult::kNameTaken: return -EEXIST;
    case RenameResult::kIsDir: return -EISDIR;
    case RenameResult::kNotDir: return -ENOTDIR;
    case RenameResult::kNotEmpty: return -ENOTEMPTY;
    case RenameResult::kIntoItself: return -EINVAL;
    case RenameResult::kNotFound: return -ENOENT;
    }
    return -EIO;
}

int write_errno(WriteAtResult r) {
    switch (r) {
    case WriteAtResult::kOk: return 0;
    case WriteAtResult::kNotFile: return -EISDIR;
    case WriteAtResult::kDiskFull: return -ENOSPC;
    case WriteAtResult::kTooLarge: return -EFBIG;
    }
    return -EIO;
}

int truncate_errno(TruncateResult r) {
    switch (r) {
    case TruncateResult::kOk: return 0;
    case TruncateResult::kNotFile: return -EISDIR;
    case TruncateResult::kDiskFull: return -ENOSPC;
    case TruncateResult::kTooLarge: return -EFBIG;
    }
    return -EIO;
}

// A change that succeeded is noted for the saver.
int changed(int r) {
    if (r == 0) note_change();
    return r;
}

// ------------------------------------------------------------ callbacks

int k_getattr(const char* path, struct stat* st, fuse_file_info*) {
    Guard hold(g.lock);
    TreeNode node;
    if (int r = find(path, &node)) return r;
    fill_stat(node, st);
    return 0;
}

// Entries are given with offsets (".": 1, "..": 2, slot i: i + 1), so that
// libfuse hands their attributes to the kernel with the names (readdirplus)
// and a listing followed by stat of each entry costs no lookup.
int k_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, fuse_file_info*,
              fuse_readdir_flags) {
    Guard hold(g.lock);
    TreeNode node;
    if (int r = find(path, &node)) return r;
    if (!node_is_dir(node)) return -ENOTDIR;
    int32_t dir = node_dir_block(node);
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    if (offset < 1 && fill(buf, ".", nullptr, 1, none)) return 0;
    if (offset < 2 && fill(buf, "..", nullptr, 2, none)) return 0;
    const DirBlock& d = dir_at(g.fs.image, dir);
    for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
        const DirEntry& e = d.entries[i];
        if (i + 1 <= offset || e.first_block == kNoBlock) continue;
        if (!is_listable(d, i)) {
            note_hidden(path, dir, i);
            continue;
        }
        TreeNode child{dir, i, e.kind == kKindDir ? kKindDir : kKindFile, e.first_block};
        struct stat st;
        fill_stat(child, &st);
        if (fill(buf, entry_name(e).c_str(), &st, i + 1, FUSE_FILL_DIR_PLUS)) return 0;
    }
    return 0;
}

int k_create(const char* path, mode_t, fuse_file_info*) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    int32_t dir = kNoBlock;
    std::string leaf;
    if (int r = find_parent(path, &dir, &leaf)) return r;
    g.fs.current = dir;
    return changed(create_errno(create_file(g.fs, leaf.c_str())));
}

int k_mkdir(const char* path, mode_t) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    int32_t dir = kNoBlock;
    std::string leaf;
    if (int r = find_parent(path, &dir, &leaf)) return r;
    g.fs.current = dir;
    return changed(mkdir_errno(make_dir(g.fs, leaf.c_str())));
}

int k_unlink(const char* path) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    TreeNode node;
    if (int r = find_file(path, &node)) return r;
    g.fs.current = node.parent;
    return changed(unlink_errno(delete_file(g.fs, entry_name(node_entry(g.fs.image, node)).c_str())));
}

int k_rmdir(const char* path) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    TreeNode node;
    if (int r = find(path, &node)) return r;
    if (is_root(node)) return -EBUSY;
    g.fs.current = node.parent;
    return changed(rmdir_errno(remove_dir(g.fs, entry_name(node_entry(g.fs.image, node)).c_str())));
}

int k_rename(const char* from, const char* to, unsigned int flags) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    TreeNode node;
    if (int r = find(from, &node)) return r;
    if (is_root(node)) return -EBUSY;
    int32_t dir = kNoBlock;
    std::string leaf;
    if (int r = find_parent(to, &dir, &leaf)) return r == -EEXIST ? -EBUSY : r;
    bool replace = (flags & RENAME_NOREPLACE) == 0;
    return changed(rename_errno(rename_entry(g.fs.image, node.parent, node.entry, dir, leaf.c_str(), replace)));
}

int k_truncate(const char* path, off_t size, fuse_file_info*) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    TreeNode node;
    if (int r = find_file(path, &node)) return r;
    char now[25];
    local_time_text(now);
    return changed(truncate_errno(truncate_file(g.fs.image, node.parent, node.entry, size, now)));
}

int k_open(const char* path, fuse_file_info* fi) {
    Guard hold(g.lock);
    TreeNode node;
    if (int r = find_file(path, &node)) return r;
    if (g.read_only && (fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    return 0;
}

int k_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    Guard hold(g.lock);
    TreeNode node;
    if (int r = find_file(path, &node)) return r;
    return static_cast<int>(read_at(g.fs.image, node.parent, node.entry, offset, buf, size));
}

int k_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    TreeNode node;
    if (int r = find_file(path, &node)) return r;
    char now[25];
    local_time_text(now);
    if (int r = changed(write_errno(write_at(g.fs.image, node.parent, node.entry, offset, buf, size, now))))
        return r;
    return static_cast<int>(size);
}

int k_utimens(const char* path, const struct timespec tv[2], fuse_file_info*) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    TreeNode node;
    if (int r = find(path, &node)) return r;
    if (is_root(node) || (tv && tv[1].tv_nsec == UTIME_OMIT)) return 0;  // the root keeps no time
    char text[25];
    if (!tv || tv[1].tv_nsec == UTIME_NOW)
        local_time_text(text);
    else
        time_text_at(static_cast<long long>(tv[1].tv_sec), text);
    set_entry_time(g.fs.image, node.parent, node.entry, text);
    return changed(0);
}

// Modes and owners are not kept: these succeed and change nothing, so that
// cp -a and rsync -a work.
int k_chmod(const char* path, mode_t, fuse_file_info*) {
    Guard hold(g.lock);
    TreeNode node;
    return find(path, &node);
}

int k_chown(const char* path, uid_t, gid_t, fuse_file_info*) {
    Guard hold(g.lock);
    TreeNode node;
    return find(path, &node);
}

int k_statfs(const char*, struct statvfs* st) {
    Guard hold(g.lock);
    std::memset(st, 0, sizeof *st);
    unsigned long free_blocks = static_cast<unsigned long>(count_free_blocks(g.fs.image));
    st->f_bsize = kBlockSize;
    st->f_frsize = kBlockSize;
    st->f_blocks = kBlockCount;
    st->f_bfree = free_blocks;
    st->f_bavail = free_blocks;
    // every file and directory takes a block
    st->f_files = kBlockCount - kFirstDataBlock;
    st->f_ffree = free_blocks;
    st->f_favail = free_blocks;
    st->f_namemax = kNameMax;
    return 0;
}

int k_fsync(const char*, int, fuse_file_info*) {
    Guard hold(g.lock);
    bool saved = save_changes();
    int earlier = report_failed_save();
    return saved ? earlier : -EIO;
}

int k_flush(const char*, fuse_file_info*) {
    Guard hold(g.lock);
    return g.failure_unreported ? -EIO : 0;
}

int k_release(const char*, fuse_file_info*) {
    Guard hold(g.lock);
    return report_failed_save();
}

void* k_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->entry_timeout = kCacheSeconds;
    cfg->attr_timeout = kCacheSeconds;
    cfg->negative_timeout = kCacheSeconds;
    cfg->kernel_cache = 1;
    cfg->no_rofd_flush = 1;  // a file only read has nothing to flush
    // An unlinked file is gone at once: the hidden names libfuse would give
    // open files are longer than a Korvel name.
    cfg->hard_remove = 1;
    g.saver = std::thread(run_saver);
    return nullptr;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.getattr = k_getattr;
    ops.mkdir = k_mkdir;
    ops.unlink = k_unlink;
    ops.rmdir = k_rmdir;
    ops.rename = k_rename;
    ops.chmod = k_chmod;
    ops.chown = k_chown;
    ops.truncate = k_truncate;
    ops.open = k_open;
    ops.read = k_read;
    ops.write = k_write;
    ops.statfs = k_statfs;
    ops.flush = k_flush;
    ops.release = k_release;
    ops.fsync = k_fsync;
    ops.fsyncdir = k_fsync;  // a rename made durable by syncing its directory
    ops.readdir = k_readdir;
    ops.init = k_init;
    ops.create = k_create;
    ops.utimens = k_utimens;
    return ops;
}

// ------------------------------------------------------------ start

const char kUsage[] =
    "usage: korvel-mount [-o OPTIONS] [-f] IMAGE MOUNTPOINT\n"
    "       korvel-mount --help | --version\n";

const char kHelp[] =
    "Mounts the Korvel disk image IMAGE at MOUNTPOINT, as directories and files.\n"
    "\n"
    "  -f          stay in the foreground (messages go to standard error,\n"
    "              otherwise to the system log once detached)\n"
    "  -o ro       mount read-only\n"
    "  -o OPTION   other mount options are passed to libfuse\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Changes are saved at fsync, within 5 seconds of being made, and at unmount\n"
    "(fusermount3 -u MOUNTPOINT); the process ends after that last save, and so\n"
    "releases its lock on IMAGE: `flock IMAGE true` waits for it.\n"
    "Exit status: 0 unmounted and saved, 1 the last save or the mount failed,\n"
    "2 wrong arguments or an image that cannot be read, 3 the disk is in use.\n";

struct Arguments {
    std::string image;
    int operands = 0;
    bool read_only = false;
};

enum { kKeyReadOnly = 1 };

const fuse_opt kOptions[] = {
    FUSE_OPT_KEY("ro", kKeyReadOnly),
    FUSE_OPT_END,
};

// The first operand is the image and is taken out; the second, the mount
// point, stays for libfuse; "ro" is noted and stays too.
int take_argument(void* data, const char* arg, int key, fuse_args*) {
    Arguments& a = *static_cast<Arguments*>(data);
    if (key == kKeyReadOnly) {
        a.read_only = true;
        return 1;
    }
    if (key != FUSE_OPT_KEY_NONOPT) return 1;
    if (++a.operands == 1) {
        a.image = arg;
        return 0;
    }
    return 1;
}

// --help and --version anywhere, before libfuse sees them.
bool answers_help(int argc, char** argv, int* status) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s\n%s", kUsage, kHelp);
            *status = kExitOk;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("korvel-mount %s (libfuse %s)\n", KORVEL_VERSION, fuse_pkgversion());
            *status = kExitOk;
            return true;
        }
    }
    return false;
}

const char* journal_note(JournalState s) {
    switch (s) {
    case JournalState::kNone: return nullptr;
    case JournalState::kRolledBack: return "a save that did not finish was undone; the image is the one saved before it";
    case JournalState::kPending: return "holds a save that did not finish; it is read as it was before that save";
    case JournalState::kSetAside: return "a journal that fails its checks was not applied and was moved aside";
    case JournalState::kIgnored: return "a journal that fails its checks was not applied";
    }
    return nullptr;
}

// Opens and locks the image, reads it, and decides whether it may be
// changed: an image the checker finds damaged, or one that cannot be saved,
// is served read-only.
int load_disk(const Arguments& a) {
    if (!absolute_path(a.image.c_str(), g.image)) {
        std::fprintf(stderr, "korvel-mount: %s: no such file\n", a.image.c_str());
        return kExitUsage;
    }
    const char* path = g.image.c_str();
    switch (open_disk(g.disk, path, a.read_only ? LockMode::kShared : LockMode::kExclusive)) {
    case OpenDiskResult::kOk: break;
    case OpenDiskResult::kInUse:
        std::fprintf(stderr, "korvel-mount: %s is in use by another Korvel program; try again once it has ended\n", path);
        return kExitInUse;
    case OpenDiskResult::kNotRegular:
        std::fprintf(stderr, "korvel-mount: %s is not a regular file\n", path);
        return kExitUsage;
    case OpenDiskResult::kMissing:
    case OpenDiskResult::kCannotOpen:
        std::fprintf(stderr, "korvel-mount: %s cannot be read\n", path);
        return kExitUsage;
    }
    if (const char* note = journal_note(g.disk.journal)) std::fprintf(stderr, "korvel-mount: %s: %s\n", path, note);
    switch (load_image(g.fs.image, g.disk)) {
    case LoadResult::kOk: break;
    case LoadResult::kCannotOpen:
        std::fprintf(stderr, "korvel-mount: %s cannot be read\n", path);
        return kExitUsage;
    case LoadResult::kTooShort:
        std::fprintf(stderr, "korvel-mount: %s is shorter than an image (%d bytes)\n", path, kImageSize);
        return kExitUsage;
    }
    reset_session(g.fs);
    g.read_only = a.read_only;
    CheckReport report;
    if (!g.read_only && check_image(g.fs.image, report) != 0) {
        std::fprintf(stderr, "korvel-mount: %s is damaged (%s); mounted read-only (korvel-check tells more)\n", path,
                     report.faults.empty() ? "" : report.faults.front().c_str());
        g.read_only = true;
    }
    if (!g.read_only && (!g.disk.writable || !g.disk.folder_writable)) {
        std::fprintf(stderr, "korvel-mount: %s cannot be saved (%s is read-only); mounted read-only\n", path,
                     g.disk.writable ? "its folder" : "the file");
        g.read_only = true;
    }
    g.mounted_at = static_cast<long long>(std::time(nullptr));
    return kExitOk;
}

// Mounts, serves until unmounted, then saves one last time.
int serve(fuse_args* args, const fuse_cmdline_opts& opts) {
    fuse_operations ops = operations();
    fuse* f = fuse_new(args, &ops, sizeof ops, nullptr);
    if (!f) return kExitUsage;
    int status = kExitSaveFailed;
    if (fuse_mount(f, opts.mountpoint) == 0) {
        if (fuse_daemonize(opts.foreground) == 0) {
            if (!opts.foreground) send_messages_to_system_log("korvel-mount");
            fuse_session* se = fuse_get_session(f);
            if (fuse_set_signal_handlers(se) == 0) {
                fuse_loop(f);
                fuse_remove_signal_handlers(se);
                status = kExitOk;
            }
        }
        fuse_unmount(f);
    }
    stop_saver();
    {
        Guard hold(g.lock);
        if (status == kExitOk && !save_changes()) {
            host_message("korvel-mount: " + g.image + ": the last save failed; the image is as last saved");
            status = kExitSaveFailed;
        }
    }
    fuse_destroy(f);
    close_disk(g.disk);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int status = kExitOk;
    if (answers_help(argc, argv, &status)) return status;
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    Arguments a;
    fuse_cmdline_opts opts{};
    if (fuse_opt_parse(&args, &a, kOptions, take_argument) != 0 || a.operands != 2 ||
        fuse_parse_cmdline(&args, &opts) != 0 || !opts.mountpoint) {
        std::fprintf(stderr, "%s", kUsage);
        fuse_opt_free_args(&args);
        std::free(opts.mountpoint);
        return kExitUsage;
    }
    ignore_file_size_signal();
    status = load_disk(a);
    if (status == kExitOk) {
        if (g.read_only && !a.read_only) fuse_opt_add_arg(&args, "-oro");
        fuse_opt_add_arg(&args, "-ofsname=korvel,subtype=korvel");
        status = serve(&args, opts);
    }
    if (g.disk.fd >= 0) close_disk(g.disk);
    fuse_opt_free_args(&args);
    std::free(opts.mountpoint);
    return status;
}

// korvel-mount's callbacks: each maps a path to the operations of fs/ (found
// through fs/tree.h) and their outcomes to an errno.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "fs/dir.h"
#include "fs/file.h"
#include "fs/host_ops.h"
#include "fs/names.h"
#include "fs/tree.h"
#include "os/clock.h"
#include "os/process.h"
#include "tools/mount.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif


namespace {

// Preferred I/O size: cp then moves a whole 1 MiB in one request.
constexpr int kPreferredIo = 1 << 20;

// ------------------------------------------------------------ paths

// The longest name accepted under -o shorten, as on Linux file systems.
constexpr std::size_t kLongNameMax = 255;

// Components are checked before the tree is asked: a name over 8 bytes is
// ENAMETOOLONG (over 255 under -o shorten), and one holding '\' cannot be on
// the disk under that name (the tree takes '\' for a separator).
int component_error(std::string_view name, bool last_of_new) {
    if (name.size() > (g.shorten ? kLongNameMax : static_cast<std::size_t>(kNameMax))) return -ENAMETOOLONG;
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

// libfuse keeps an open file whose name is removed under a hidden name in the
// same directory (this prefix and 16 hex digits, longer than a Korvel name):
// it renames the file to that name, serves it by that name until the last
// close, and then unlinks it. The mount detaches the file at that rename.
constexpr std::string_view kHiddenPrefix = ".fuse_hidden";

// The last component of path when it is a hidden name; "" when not.
std::string_view hidden_leaf(const char* path) {
    if (!path) return {};
    std::string_view p(path);
    std::string_view leaf = p.substr(p.rfind('/') + 1);
    return leaf.starts_with(kHiddenPrefix) ? leaf : std::string_view{};
}

// ------------------------------------------------------------ long names

// Under -o shorten, each long name made through the mount is stored under its
// tilde name among the names of its directory (its entries and the short
// names given there), and known by its long name in g.short_of and g.long_of
// until the unmount. Every change of an entry goes through the mount, so the
// two maps always name entries that are there.

bool is_long(std::string_view name) { return name.size() > static_cast<std::size_t>(kNameMax); }

// The short name a new entry of dir called long_name takes.
std::string short_for_new(int32_t dir, const std::string& long_name) {
    std::set<std::string> taken;
    const DirBlock& d = dir_at(g.fs.image, dir);
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].first_block != kNoBlock) taken.insert(entry_name(d.entries[i]));
    for (auto it = g.long_of.lower_bound(std::make_pair(dir, std::string())); it != g.long_of.end() && it->first.first == dir;
         ++it)
        taken.insert(it->first.second);
    return tilde_name(long_name, taken);
}

void remember_long(int32_t dir, const std::string& long_name, const std::string& short_name) {
    g.short_of[{dir, long_name}] = short_name;
    g.long_of[{dir, short_name}] = long_name;
}

// The entry short_name of dir is gone or renamed: its long name goes with it.
void forget_long(int32_t dir, const std::string& short_name) {
    auto it = g.long_of.find(std::make_pair(dir, short_name));
    if (it == g.long_of.end()) return;
    g.short_of.erase({dir, it->second});
    g.long_of.erase(it);
}

// The name entry i of dir is shown by: its long name, if it has one.
std::string shown_name(int32_t dir, const DirEntry& e) {
    std::string name = entry_name(e);
    auto it = g.long_of.find(std::make_pair(dir, name));
    return it == g.long_of.end() ? name : it->second;
}

// Path with each long name put as the short name it is stored under. A long
// name without one names nothing, except the last of a new entry's path,
// which is left long (it is given its short name as it is made).
int stored_path(const char* path, bool for_new, std::string& out) {
    std::vector<std::string_view> parts;
    split_path(path, parts);
    out.clear();
    int32_t dir = kRootBlock;
    for (std::size_t i = 0; i < parts.size(); i++) {
        std::string name(parts[i]);
        bool last = i + 1 == parts.size();
        if (is_long(name)) {
            auto it = g.short_of.find(std::make_pair(dir, name));
            if (it != g.short_of.end()) name = it->second;
            else if (!for_new || !last) return -ENOENT;
        }
        out += "/" + name;
        if (last) break;
        TreeNode node;
        if (int r = lookup_errno(lookup_path(g.fs.image, out, &node))) return r;
        if (!node_is_dir(node)) return -ENOTDIR;
        dir = node_dir_block(node);
    }
    return 0;
}

// No entry has a hidden name. libfuse passes no path at all for a directory
// removed while open.
int find(const char* path, TreeNode* node) {
    if (!path || !hidden_leaf(path).empty()) return -ENOENT;
    if (int r = path_error(path, false)) return r;
    std::string stored;
    if (g.shorten) {
        if (int r = stored_path(path, false, stored)) return r;
        path = stored.c_str();
    }
    return lookup_errno(lookup_path(g.fs.image, path, node));
}

// The directory a new entry of path goes into, and the name it is stored
// under. Under -o shorten a long last name is given in *long_leaf (and *leaf
// is its short name, the one it has or the one it is to take); else
// *long_leaf is "".
int find_parent(const char* path, int32_t* dir, std::string* leaf, std::string* long_leaf) {
    long_leaf->clear();
    if (!path) return -ENOENT;
    if (int r = path_error(path, true)) return r;
    std::string stored;
    if (g.shorten) {
        if (int r = stored_path(path, true, stored)) return r;
        std::vector<std::string_view> parts;
        split_path(path, parts);
        if (!parts.empty() && is_long(parts.back())) *long_leaf = parts.back();
        path = stored.c_str();
    }
    if (int r = lookup_errno(lookup_parent(g.fs.image, path, dir, leaf))) return r;
    if (leaf->empty()) return -EEXIST;  // the root itself
    if (is_long(*leaf)) *leaf = short_for_new(*dir, *leaf);
    return 0;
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

void note_hidden(const char* path, int32_t dir, int i) {
    std::size_t bit = static_cast<std::size_t>(dir) * kDirEntries + static_cast<std::size_t>(i);
    if (g.noted.test(bit)) return;
    g.noted.set(bit);
    host_message(std::string("korvel-mount: ") + path + ": the entry in slot " + std::to_string(i) +
                 ", named \"" + shown(entry_name(dir_at(g.fs.image, dir).entries[i])) +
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

// A detached file: no name links to it.
void fill_detached_stat(const DirEntry& e, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    long long when = 0;
    if (!parse_time_text(e.created, &when)) when = 0;
    st->st_atime = st->st_mtime = st->st_ctime = static_cast<time_t>(when);
    st->st_uid = host_user_id();
    st->st_gid = host_group_id();
    st->st_blksize = kPreferredIo;
    st->st_ino = static_cast<ino_t>(e.first_block);
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 0;
    st->st_size = e.size > 0 ? e.size : 0;
    int32_t last = kNoBlock;
    st->st_blocks = static_cast<blkcnt_t>(chain_walk(g.fs.image, e.first_block, &last)) * (kBlockSize / 512);
}

// ------------------------------------------------------------ open files

// The open file a callback is about: the descriptor's, else the detached
// file of a hidden name; nullptr for none, or for a file whose entry no
// longer holds it (which no change through the mount leaves).
OpenFile* held(const char* path, const fuse_file_info* fi) {
    OpenFile* file = fi ? open_file_of(fi->fh) : nullptr;
    if (!file) file = open_file_of(hidden_handle(hidden_leaf(path)));
    if (file && file->dir != kNoBlock &&
        dir_at(g.fs.image, file->dir).entries[file->entry].first_block != file->first_block)
        return nullptr;
    return file;
}

// The node of an open file that has its name.
TreeNode node_of(const OpenFile& file) {
    return TreeNode{file.dir, file.entry, kKindFile, file.first_block};
}

// Where an open file's entry lies in dir after a rename: the entry holding
// its first block.
int entry_holding(int32_t dir, int32_t first_block) {
    const DirBlock& d = dir_at(g.fs.image, dir);
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].first_block == first_block && d.entries[i].kind == kKindFile) return i;
    return -1;
}

// Removes the name of an open file: `remove` empties its entry and gives its
// chain back, which is then taken again for the detached file. A refusal of
// remove changes nothing.
template <class Remove>
int remove_open_name(OpenFile& file, Remove remove, std::string_view hidden = {}) {
    DirEntry kept = dir_at(g.fs.image, file.dir).entries[file.entry];
    std::vector<ChainLink> links = chain_links(g.fs.image, file.first_block);
    if (int r = remove()) return r;
    restore_chain(g.fs.image, links);
    detach_open_file(file, kept, hidden);
    return 0;
}

// max(1, ceil(size / 1024)): the blocks a chain of a file of size bytes holds.
int blocks_for(int64_t size) {
    int64_t n = (size + kBlockSize - 1) / kBlockSize;
    return n < 1 ? 1 : static_cast<int>(n);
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

int k_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    Guard hold(g.lock);
    if (OpenFile* file = held(path, fi)) {
        if (file->dir == kNoBlock)
            fill_detached_stat(file->detached, st);
        else
            fill_stat(node_of(*file), st);
        return 0;
    }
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
    if (!path) return 0;  // a directory removed while open lists nothing, as on Linux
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
        if (fill(buf, shown_name(dir, e).c_str(), &st, i + 1, FUSE_FILL_DIR_PLUS)) return 0;
    }
    return 0;
}

// A new empty file at path; *entry is its slot.
int make_file(const char* path, int32_t* dir, int* entry) {
    if (g.read_only) return -EROFS;
    std::string leaf, long_leaf;
    if (int r = find_parent(path, dir, &leaf, &long_leaf)) return r;
    g.fs.current = *dir;
    if (int r = changed(create_errno(create_file(g.fs, leaf.c_str())))) return r;
    if (!long_leaf.empty()) remember_long(*dir, long_leaf, leaf);
    *entry = find_entry(dir_at(g.fs.image, *dir), kFirstNamedEntry, leaf);
    return *entry < 0 ? -EIO : 0;
}

int k_create(const char* path, mode_t, fuse_file_info* fi) {
    Guard hold(g.lock);
    int32_t dir = kNoBlock;
    int entry = -1;
    if (int r = make_file(path, &dir, &entry)) return r;
    fi->fh = open_handle(dir, entry);
    return 0;
}

// Only regular files fit on the disk.
int k_mknod(const char* path, mode_t mode, dev_t) {
    Guard hold(g.lock);
    if (!S_ISREG(mode)) return -EPERM;
    int32_t dir = kNoBlock;
    int entry = -1;
    return make_file(path, &dir, &entry);
}

int k_symlink(const char*, const char*) { return -EPERM; }

int k_link(const char*, const char*) { return -EPERM; }

int k_mkdir(const char* path, mode_t) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    int32_t dir = kNoBlock;
    std::string leaf, long_leaf;
    if (int r = find_parent(path, &dir, &leaf, &long_leaf)) return r;
    g.fs.current = dir;
    if (int r = changed(mkdir_errno(make_dir(g.fs, leaf.c_str())))) return r;
    if (!long_leaf.empty()) remember_long(dir, long_leaf, leaf);
    return 0;
}

int k_unlink(const char* path) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    if (!hidden_leaf(path).empty()) return 0;  // its chain went at its last close
    TreeNode node;
    if (int r = find_file(path, &node)) return r;
    g.fs.current = node.parent;
    std::string name = entry_name(node_entry(g.fs.image, node));
    auto remove = [&] { return unlink_errno(delete_file(g.fs, name.c_str())); };
    OpenFile* open = open_file_at(node.parent, node.entry);
    if (int r = changed(open ? remove_open_name(*open, remove) : remove())) return r;
    forget_long(node.parent, name);
    return 0;
}

int k_rmdir(const char* path) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    TreeNode node;
    if (int r = find(path, &node)) return r;
    if (is_root(node)) return -EBUSY;
    g.fs.current = node.parent;
    std::string name = entry_name(node_entry(g.fs.image, node));
    if (int r = changed(rmdir_errno(remove_dir(g.fs, name.c_str())))) return r;
    forget_long(node.parent, name);
    return 0;
}

int k_rename(const char* from, const char* to, unsigned int flags) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    TreeNode node;
    if (int r = find(from, &node)) return r;
    if (is_root(node)) return -EBUSY;
    if (std::string_view hidden = hidden_leaf(to); !hidden.empty()) {
        // an open file loses its name: it lives on detached
        OpenFile* open = node_is_dir(node) ? nullptr : open_file_at(node.parent, node.entry);
        if (!open) return -EINVAL;
        g.fs.current = node.parent;
        std::string name = entry_name(node_entry(g.fs.image, node));
        if (int r = changed(remove_open_name(
                *open, [&] { return unlink_errno(delete_file(g.fs, name.c_str())); }, hidden)))
            return r;
        forget_long(node.parent, name);
        return 0;
    }
    int32_t dir = kNoBlock;
    std::string leaf, long_leaf;
    if (int r = find_parent(to, &dir, &leaf, &long_leaf)) return r == -EEXIST ? -EBUSY : r;
    const std::string from_name = entry_name(node_entry(g.fs.image, node));
    bool replace = (flags & RENAME_NOREPLACE) == 0;
    OpenFile* moved = node_is_dir(node) ? nullptr : open_file_at(node.parent, node.entry);
    // an open file renamed over lives on without its name
    OpenFile* replaced = nullptr;
    TreeNode target;
    if (replace && find(to, &target) == 0 && !node_is_dir(target) &&
        (target.parent != node.parent || target.entry != node.entry))
        replaced = open_file_at(target.parent, target.entry);
    auto rename = [&] {
        return rename_errno(rename_entry(g.fs.image, node.parent, node.entry, dir, leaf.c_str(), replace));
    };
    if (int r = replaced ? remove_open_name(*replaced, rename) : rename()) return r;
    int now_at = moved ? entry_holding(dir, moved->first_block) : -1;
    if (now_at >= 0) move_open_file(*moved, dir, now_at);
    // The moved entry takes the target's name, long or short, and leaves its own.
    forget_long(node.parent, from_name);
    forget_long(dir, leaf);
    if (!long_leaf.empty()) remember_long(dir, long_leaf, leaf);
    return changed(0);
}

int k_truncate(const char* path, off_t size, fuse_file_info* fi) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    char now[25];
    tool_time_text(now);
    OpenFile* file = held(path, fi);
    if (file && file->dir == kNoBlock)
        return changed(truncate_errno(truncate_entry(g.fs.image, file->detached, size, now)));
    TreeNode node;
    if (file)
        node = node_of(*file);
    else if (int r = find_file(path, &node))
        return r;
    return changed(truncate_errno(truncate_file(g.fs.image, node.parent, node.entry, size, now)));
}

// O_TRUNC comes with the open (the kernel sends no truncate of its own) and
// empties the file before any other request is served.
int k_open(const char* path, fuse_file_info* fi) {
    Guard hold(g.lock);
    bool truncating = (fi->flags & O_TRUNC) != 0;
    if (g.read_only && ((fi->flags & O_ACCMODE) != O_RDONLY || truncating)) return -EROFS;
    if (uint64_t handle = hidden_handle(hidden_leaf(path))) {  // opened again through /proc/PID/fd
        OpenFile* file = open_file_of(handle);
        char now[25];
        tool_time_text(now);
        if (truncating)
            if (int r = changed(truncate_errno(truncate_entry(g.fs.image, file->detached, 0, now)))) return r;
        file->users++;
        fi->fh = handle;
        return 0;
    }
    TreeNode node;
    if (int r = find_file(path, &node)) return r;
    if (truncating) {
        char now[25];
        tool_time_text(now);
        if (int r = changed(truncate_errno(truncate_file(g.fs.image, node.parent, node.entry, 0, now)))) return r;
    }
    // A chain shorter than the size (a damaged image) is read past the
    // page cache, which would take the first short read for the end of the
    // file: each read reaches k_read, and the one beyond the chain is EIO.
    const DirEntry& e = node_entry(g.fs.image, node);
    if (entry_block_count(g.fs.image, node.parent, node.entry) < blocks_for(e.size > 0 ? e.size : 0))
        fi->direct_io = 1;
    fi->fh = open_handle(node.parent, node.entry);
    return 0;
}

// Bytes beyond the end of the chain, short of the size, cannot be read: EIO,
// once the bytes before them are served.
int k_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    Guard hold(g.lock);
    OpenFile* file = held(nullptr, fi);
    if (!file) return -EBADF;
    const DirEntry& e =
        file->dir == kNoBlock ? file->detached : dir_at(g.fs.image, file->dir).entries[file->entry];
    std::size_t got = file->dir == kNoBlock ? read_entry(g.fs.image, e, offset, buf, size)
                                            : read_at(g.fs.image, file->dir, file->entry, offset, buf, size);
    int64_t stored = e.size > 0 ? e.size : 0;
    if (got == 0 && offset < stored && size > 0) return -EIO;
    return static_cast<int>(got);
}

int k_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    OpenFile* file = held(nullptr, fi);
    if (!file) return -EBADF;
    char now[25];
    tool_time_text(now);
    WriteAtResult r = file->dir == kNoBlock
                          ? write_entry(g.fs.image, file->detached, offset, buf, size, now)
                          : write_at(g.fs.image, file->dir, file->entry, offset, buf, size, now);
    if (int e = changed(write_errno(r))) return e;
    return static_cast<int>(size);
}

int k_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    Guard hold(g.lock);
    if (g.read_only) return -EROFS;
    OpenFile* file = held(path, fi);
    TreeNode node;
    if (file && file->dir != kNoBlock)
        node = node_of(*file);
    else if (!file)
        if (int r = find(path, &node)) return r;
    if (tv && tv[1].tv_nsec == UTIME_OMIT) return 0;
    char text[25];
    if (!tv || tv[1].tv_nsec == UTIME_NOW)
        tool_time_text(text);
    else
        tool_kept_time_text(static_cast<long long>(tv[1].tv_sec), text);
    if (file && file->dir == kNoBlock) {  // kept until the close, never saved
        std::memcpy(file->detached.created, text, sizeof file->detached.created);
        return 0;
    }
    if (is_root(node)) return 0;  // the root keeps no time
    set_entry_time(g.fs.image, node.parent, node.entry, text);
    return changed(0);
}

// Modes and owners are not kept: these succeed and change nothing, so that
// cp -a and rsync -a work.
int k_chmod(const char* path, mode_t, fuse_file_info* fi) {
    Guard hold(g.lock);
    TreeNode node;
    return held(path, fi) ? 0 : find(path, &node);
}

int k_chown(const char* path, uid_t, gid_t, fuse_file_info* fi) {
    Guard hold(g.lock);
    TreeNode node;
    return held(path, fi) ? 0 : find(path, &node);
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
    st->f_namemax = g.shorten ? kLongNameMax : static_cast<unsigned long>(kNameMax);
    return 0;
}

int k_fsync(const char*, int, fuse_file_info*) {
    std::unique_lock<std::mutex> hold(g.lock);
    bool saved = save_changes(hold);
    int earlier = report_failed_save();
    return saved ? earlier : -EIO;
}

int k_flush(const char*, fuse_file_info*) {
    Guard hold(g.lock);
    return g.failure_unreported ? -EIO : 0;
}

int k_release(const char*, fuse_file_info* fi) {
    Guard hold(g.lock);
    close_handle(fi->fh);
    return report_failed_save();
}

void* k_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->entry_timeout = kCacheSeconds;
    cfg->attr_timeout = kCacheSeconds;
    cfg->negative_timeout = kCacheSeconds;
    cfg->kernel_cache = 1;
    cfg->no_rofd_flush = 1;  // a file only read has nothing to flush
    // An open file whose name is removed is kept under a hidden name until
    // the last close (see kHiddenPrefix), so that fstat and the rest still
    // reach it: with hard_remove libfuse would find no path for it.
    cfg->hard_remove = 0;
    g.saver = std::thread(run_saver);
    return nullptr;
}


}  // namespace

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
    ops.mknod = k_mknod;
    ops.symlink = k_symlink;
    ops.link = k_link;
    ops.utimens = k_utimens;
    return ops;
}

// korvel-img: files between the host and a Korvel disk image, and views of
// the image, from the host's command line. It uses the shell's own
// operations (create_file, open_file, append_to_file, make_dir, ...) on the
// directory each path names, so that an image it writes is the image the
// shell would have written.
//
// A run is one transaction: the image is loaded once, every change is made
// in memory, and the image is saved once at the end, only when nothing was
// refused. Commands that change the image refuse to run on an image the
// checker finds damaged.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fs/check.h"
#include "fs/fs.h"
#include "fs/map.h"
#include "fs/tree.h"
#include "os/storage.h"
#include "os/host_tree.h"

namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;       // also: the image cannot be read
constexpr int kInUse = 3;

// What a command does with the image.
enum class Access { kNone, kRead, kChange };

struct Args {
    std::string flags;                  // the single-letter options given
    std::vector<std::string> operands;
    std::string long_value;             // the value of the command's long option
    bool long_given = false;
    bool has(char f) const { return flags.find(f) != std::string::npos; }
};

struct Run {
    const char* command = "";
    std::string image_path = kImageFileName;
    DiskFile disk;                      // open and locked while the run uses the image
    FsState fs;
    std::string out;                    // standard output, written at the end
    int status = kDone;
};

struct Command {
    const char* name;
    const char* usage;        // behind "korvel-img [-i IMAGE] name"
    const char* summary;
    const char* flags;        // its single-letter options
    const char* long_option;  // "--svg" or "--force", or ""
    bool long_takes_value;
    Access access;
    int min_operands;
    int max_operands;         // -1: any number
    void (*run)(Run&, const Args&);
};

// ------------------------------------------------------------- messages

void say(const Run& r, const std::string& what, const std::string& text) {
    std::fprintf(stderr, "korvel-img: %s: %s: %s\n", r.command, what.c_str(), text.c_str());
}

void refuse(Run& r, const std::string& what, const std::string& reason) {
    say(r, what, reason);
    if (r.status < kRefused) r.status = kRefused;
}

// The shell's refusals as reasons, by result code (0, -1, -2, ...): each
// table holds one reason for every outcome, or the build stops.
const char* const kCreateReasons[] = {
    "", "the name is longer than 8 characters", "the directory holds 15 entries already",
    "five files are open", "a file or directory of that name exists", "the disk is full"};
static_assert(std::size(kCreateReasons) == kCreateFileOutcomes, "every outcome needs its reason");
const char* const kMakeDirReasons[] = {
    "", "the name is longer than 8 characters", "the directory holds 15 entries already",
    "a file or directory of that name exists", "the name holds a backslash", "the disk is full",
    "a directory cannot be named . or .."};
static_assert(std::size(kMakeDirReasons) == kMakeDirOutcomes, "every outcome needs its reason");
const char* const kRemoveDirReasons[] = {
    "", "no such directory", "the directory is not empty", "not a directory"};
static_assert(std::size(kRemoveDirReasons) == kRemoveDirOutcomes, "every outcome needs its reason");
const char* const kDeleteReasons[] = {
    "", "no such file", "the file is open", "is a directory (rm -r removes it and all it holds)"};
static_assert(std::size(kDeleteReasons) == kDeleteFileOutcomes, "every outcome needs its reason");
const char* const kOpenReasons[] = {
    "", "no such file", "the file is open already", "five files are open", "is a directory"};
static_assert(std::size(kOpenReasons) == kOpenFileOutcomes, "every outcome needs its reason");
const char* const kLookupReasons[] = {
    "", "no such file or directory", "a component of the path is not a directory"};
static_assert(std::size(kLookupReasons) == kLookupOutcomes, "every outcome needs its reason");

template <class Result, std::size_t N>
const char* reason(const char* const (&table)[N], Result r) {
    int i = -static_cast<int>(r);
    return i >= 0 && static_cast<std::size_t>(i) < N ? table[i] : "refused";
}

const char* append_reason(AppendResult r) {
    return r == AppendResult::kDiskFull ? "the disk is full" : "the file cannot be written";
}

// A path as typed, in its one form: '/' separated from the root.
std::string normal_path(const std::string& path) {
    std::vector<std::string_view> parts;
    split_path(path, parts);
    std::string out;
    for (std::string_view p : parts) out = join_path(out, p);
    return out.empty() ? "/" : out;
}

std::string counted(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ------------------------------------------------------------- the image

bool find(Run& r, const std::string& path, TreeNode* node) {
    LookupResult l = lookup_path(r.fs.image, path, node);
    if (l == LookupResult::kOk) return true;
    refuse(r, shown(normal_path(path)), reason(kLookupReasons, l));
    return false;
}

const DirEntry* entry_of(const Run& r, const TreeNode& node) {
    return node.entry < 0 ? nullptr : &node_entry(r.fs.image, node);
}

std::string created_text(const DirEntry& e) {
    return shown(std::string(e.created, strnlen(e.created, sizeof e.created)));
}

// The block of the entry named name in the directory in block dir, after it
// was made there.
int32_t block_of(const Run& r, int32_t dir, const std::string& name) {
    const DirBlock& d = dir_at(r.fs.image, dir);
    int i = find_entry(d, kFirstNamedEntry, name);
    return i < 0 ? kNoBlock : d.entries[i].first_block;
}

// ------------------------------------------------------------- ls, tree, stat, df

void list_line(Run& r, const DirEntry& e, bool long_form) {
    bool dir = e.kind == kKindDir;
    std::string name = shown(entry_name(e)) + (dir ? "/" : "");
    if (!long_form) {
        r.out += name + "\n";
        return;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%c %8d  %-24s %6d  ", dir ? 'd' : '-', static_cast<int>(e.size),
                  created_text(e).c_str(), static_cast<int>(e.first_block));
    r.out += buf + name + "\n";
}

void list_directory(Run& r, int32_t block, bool long_form) {
    const DirBlock& d = dir_at(r.fs.image, block);
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].first_block != kNoBlock) list_line(r, d.entries[i], long_form);
}

void cmd_ls(Run& r, const Args& a) {
    std::string path = a.operands.empty() ? "/" : a.operands[0];
    TreeNode node;
    if (!find(r, path, &node)) return;
    bool long_form = a.has('l');
    if (!node_is_dir(node)) {
        if (node.kind == kKindDir) return refuse(r, shown(normal_path(path)), "the directory's block holds no directory");
        return list_line(r, *entry_of(r, node), long_form);
    }
    int32_t top = node_dir_block(node);
    if (!a.has('R')) return list_directory(r, top, long_form);
    // Each directory once, in the order of the walk, which enters each once.
    std::string top_path = normal_path(path);
    r.out += shown(top_path) + ":\n";
    list_directory(r, top, long_form);
    std::vector<TreeItem> items;
    walk_tree(r.fs.image, top, top_path == "/" ? "" : top_path, items);
    std::vector<bool> listed(kBlockCount, false);
    listed[static_cast<std::size_t>(top)] = true;
    for (const TreeItem& t : items) {
        if (!node_is_dir(t.node) || listed[static_cast<std::size_t>(t.node.block)]) continue;
        listed[static_cast<std::size_t>(t.node.block)] = true;
        r.out += "\n" + shown(t.path) + ":\n";
        list_directory(r, t.node.block, long_form);
    }
}

void cmd_tree(Run& r, const Args& a) {
    std::string path = a.operands.empty() ? "/" : a.operands[0];
    TreeNode node;
    if (!find(r, path, &node)) return;
    std::string top_path = normal_path(path);
    if (!node_is_dir(node)) return refuse(r, shown(top_path), "not a directory");
    r.out += shown(top_path) + "\n";
    std::vector<TreeItem> items;
    walk_tree(r.fs.image, node_dir_block(node), top_path == "/" ? "" : top_path, items);
    // An item is the last of its directory when no item of its depth follows
    // before the walk climbs above it: found in one pass from the end.
    std::vector<bool> last(items.size(), false), follows;
    for (std::size_t i = items.size(); i-- > 0;) {
        std::size_t d = static_cast<std::size_t>(items[i].depth);
        follows.resize(d + 1, false);
        last[i] = !follows[d];
        follows[d] = true;
    }
    std::vector<bool> open_above;  // per depth: a sibling of the ancestor there is still to come
    long long dirs = 0, files = 0;
    for (std::size_t i = 0; i < items.size(); i++) {
        const TreeItem& t = items[i];
        std::size_t d = static_cast<std::size_t>(t.depth);
        open_above.resize(d + 1);
        open_above[d] = !last[i];
        std::string line;
        for (std::size_t k = 0; k < d; k++) line += open_above[k] ? "|   " : "    ";
        line += last[i] ? "`-- " : "|-- ";
        const DirEntry& e = node_entry(r.fs.image, t.node);
        bool dir = t.node.kind == kKindDir;
        (dir ? dirs : files)++;
        r.out += line + shown(entry_name(e)) + (dir ? "/" : "") + "\n";
    }
    r.out += "\n" + counted(dirs, "directory", "directories") + ", " + counted(files, "file", "files") + "\n";
}

// The chain from first as ranges of consecutive blocks: "83-85, 90".
std::string chain_ranges(const Image& img, int32_t first, int* blocks) {
    std::string out;
    *blocks = 0;
    int32_t start = kNoBlock, prev = kNoBlock;
    auto flush = [&]() {
        if (start == kNoBlock) return;
        if (!out.empty()) out += ", ";
        out += std::to_string(start);
        if (prev != start) out += "-" + std::to_string(prev);
    };
    for (int32_t b = is_data_block(first) ? first : kNoBlock; b != kNoBlock && *blocks < kBlockCount;
         b = chain_next(img, b)) {
        ++*blocks;
        if (start != kNoBlock && b == prev + 1) {
            prev = b;
            continue;
        }
        flush();
        start = prev = b;
    }
    flush();
    return out;
}

void cmd_stat(Run& r, const Args& a) {
    const std::string& path = a.operands[0];
    TreeNode node;
    if (!find(r, path, &node)) return;
    const Image& img = r.fs.image;
    char buf[160];
    r.out += shown(normal_path(path)) + "\n";
    if (node.entry < 0) {
        std::snprintf(buf, sizeof buf, "kind:        directory, the root\nsize:        %d bytes\nblock:       %d\n",
                      kDirRecordSize, kRootBlock);
        r.out += buf;
        return;
    }
    const DirEntry& e = node_entry(img, node);
    bool dir = node.kind == kKindDir;
    std::snprintf(buf, sizeof buf, "kind:        %s\nsize:        %d bytes\ncreated:     ", dir ? "directory" : "file",
                  static_cast<int>(e.size));
    r.out += buf + created_text(e) + "\n";
    std::vector<std::string_view> parts;
    split_path(path, parts);
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); i++) parent = join_path(parent, parts[i]);
    std::snprintf(buf, sizeof buf, " (block %d), slot %d\nfirst block: %d\n", static_cast<int>(node.parent),
                  node.entry, static_cast<int>(e.first_block));
    r.out += "directory:   " + shown(parent.empty() ? "/" : parent) + buf;
    if (dir) return;
    int blocks = 0;
    std::string ranges = chain_ranges(img, e.first_block, &blocks);
    r.out += "chain:       " + (ranges.empty() ? std::string("none") : ranges) + " (" +
             counted(blocks, "block", "blocks") + ")\n";
}

void cmd_df(Run& r, const Args&) {
    int free_blocks = count_free_blocks(r.fs.image);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%s: %d blocks of %d bytes\n"
                  "in use: %d blocks (%d of them block 0, the block table and the root)\n"
                  "free:   %d blocks, %lld bytes\n",
                  shown(r.image_path).c_str(), kBlockCount, kBlockSize, kBlockCount - free_blocks,
                  kFirstDataBlock, free_blocks, static_cast<long long>(free_blocks) * kBlockSize);
    r.out += buf;
}

void cmd_check(Run& r, const Args&) {
    CheckReport report;
    check_image(r.fs.image, report);
    check_report_text(r.image_path.c_str(), report, r.out);
    if (report.fault_count > 0) r.status = kRefused;
}

// ------------------------------------------------------------- host files

// Splits a host path into the folder that holds it and its last component.
void split_host_path(const std::string& host, std::string* folder, std::string* base) {
    std::string p = host;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t cut = p.rfind('/');
    if (cut == std::string::npos) {
        *folder = ".";
        *base = p;
    } else {
        *folder = cut == 0 ? "/" : p.substr(0, cut);
        *base = p.substr(cut + 1);
    }
}

// Writes bytes to the host file `base` in folder; what refusal is shown names `what`.
void write_host_file(Run& r, HostFolder folder, const std::string& base, const std::string& bytes, bool replace,
                     const std::string& what) {
    HostCreateResult c = host_create_file(folder, base.c_str(), bytes.data(), bytes.size(), replace);
    if (c == HostCreateResult::kExists) refuse(r, what, "exists on the host (-f replaces a file)");
    else if (c == HostCreateResult::kProtected) refuse(r, what, "is the image itself, which is never replaced");
    else if (c != HostCreateResult::kOk) refuse(r, what, host_error_text());
}

// Opens the host folder at path, making it first when it does not exist (its
// parent must).
HostFolder open_or_make_folder(Run& r, const std::string& path) {
    if (host_kind(path.c_str(), true) == HostKind::kDirectory) {
        HostFolder f = host_open_folder(path.c_str());
        if (f == kNoFolder) refuse(r, path, host_error_text());
        return f;
    }
    std::string parent, base;
    split_host_path(path, &parent, &base);
    HostFolder p = host_open_folder(parent.c_str());
    if (p == kNoFolder) {
        refuse(r, path, host_error_text());
        return kNoFolder;
    }
    HostFolder made = kNoFolder;
    HostCreateResult c = host_make_folder(p, base.c_str(), &made);
    host_close_folder(p);
    if (c == HostCreateResult::kExists) refuse(r, path, "exists on the host and is no folder");
    else if (c != HostCreateResult::kOk) refuse(r, path, host_error_text());
    return made;
}

const char kUnsafeName[] = "the name cannot be given to a host file";

// Copies the entries below the directory in block `dir` (whose path is
// `path`) into folder. Each entry's folder is kept open while its entries are
// copied; a name the host must not take is refused and what lies below it is
// left out.
void copy_tree_out(Run& r, int32_t dir, const std::string& path, HostFolder folder, bool replace) {
    std::vector<TreeItem> items;
    walk_tree(r.fs.image, dir, path == "/" ? "" : path, items);
    std::vector<HostFolder> open = {folder};  // open[d]: the folder of the entries of depth d
    std::string bytes;
    for (std::size_t i = 0; i < items.size(); i++) {
        const TreeItem& t = items[i];
        while (open.size() > static_cast<std::size_t>(t.depth) + 1) {
            if (open.size() > 1) host_close_folder(open.back());
            open.pop_back();
        }
        bool has_entries = i + 1 < items.size() && items[i + 1].depth == t.depth + 1;
        HostFolder at = open.back();
        const DirEntry& e = node_entry(r.fs.image, t.node);
        std::string name = entry_name(e);
        HostFolder made = kNoFolder;
        if (at == kNoFolder) {
            // below a folder that was refused: left out
        } else if (!is_host_safe_name(name)) {
            refuse(r, shown(t.path), kUnsafeName);
        } else if (t.node.kind == kKindDir) {
            HostCreateResult c = host_make_folder(at, name.c_str(), &made);
            if (c == HostCreateResult::kExists) refuse(r, shown(t.path), "exists on the host and is no folder");
            else if (c != HostCreateResult::kOk) refuse(r, shown(t.path), host_error_text());
        } else {
            read_chain(r.fs.image, e.first_block, e.size, bytes);
            write_host_file(r, at, name, bytes, replace, shown(t.path));
        }
        if (has_entries) open.push_back(made);
        else host_close_folder(made);
    }
    for (std::size_t k = 1; k < open.size(); k++) host_close_folder(open[k]);
}

void get_tree(Run& r, const TreeNode& node, const std::string& path, const std::string& host, bool replace) {
    std::string where = host;
    if (node.entry >= 0) {
        std::string name = entry_name(*entry_of(r, node));
        if (!is_host_safe_name(name)) return refuse(r, shown(path), kUnsafeName);
        if (where.empty()) where = name;
        else if (host_kind(where.c_str(), true) == HostKind::kDirectory) where += "/" + name;
    } else if (where.empty()) {
        where = ".";
    }
    HostFolder folder = open_or_make_folder(r, where);
    if (folder == kNoFolder) return;
    if (node_is_dir(node)) copy_tree_out(r, node_dir_block(node), path, folder, replace);
    host_close_folder(folder);
}

void cmd_get(Run& r, const Args& a) {
    const std::string path = normal_path(a.operands[0]);
    const std::string host = a.operands.size() > 1 ? a.operands[1] : "";
    TreeNode node;
    if (!find(r, a.operands[0], &node)) return;
    if (node.kind == kKindDir) {
        if (!a.has('r')) return refuse(r, shown(path), "is a directory (get -r copies a tree)");
        if (host == "-") return refuse(r, shown(path), "a tree cannot go to standard output");
        return get_tree(r, node, path, host, a.has('f'));
    }
    const DirEntry& e = *entry_of(r, node);
    std::string bytes;
    read_chain(r.fs.image, e.first_block, e.size, bytes);
    if (host == "-") {
        r.out.swap(bytes);
        return;
    }
    std::string folder_path, base;
    std::string name = entry_name(e);
    if (host.empty() || host_kind(host.c_str(), true) == HostKind::kDirectory) {
        if (!is_host_safe_name(name)) return refuse(r, shown(path), kUnsafeName);
        folder_path = host.empty() ? "." : host;
        base = name;
    } else {
        split_host_path(host, &folder_path, &base);
    }
    HostFolder folder = host_open_folder(folder_path.c_str());
    if (folder == kNoFolder) return refuse(r, folder_path, host_error_text());
    write_host_file(r, folder, base, bytes, a.has('f'), host.empty() ? base : host);
    host_close_folder(folder);
}

void cmd_cat(Run& r, const Args& a) {
    std::string bytes;
    for (const std::string& path : a.operands) {
        TreeNode node;
        if (!find(r, path, &node)) continue;
        if (node.kind == kKindDir) {
            refuse(r, shown(normal_path(path)), "is a directory");
            continue;
        }
        const DirEntry& e = *entry_of(r, node);
        read_chain(r.fs.image, e.first_block, e.size, bytes);
        if (r.out.empty()) r.out.swap(bytes);  // one file, the usual case: no second copy
        else r.out += bytes;
    }
}

// ------------------------------------------------------------- changes

// Stores bytes as the new file `leaf` of the directory in block dir, the way
// the shell's create, open, write and close do. False on a refusal.
bool store_file(Run& r, int32_t dir, const std::string& leaf, const std::string& bytes, const std::string& what) {
    FsState& fs = r.fs;
    fs.current = dir;
    CreateFileResult c = create_file(fs, leaf.c_str());
    if (c != CreateFileResult::kOk) {
        refuse(r, what, reason(kCreateReasons, c));
        return false;
    }
    OpenFileResult o = open_file(fs, leaf.c_str());
    if (o != OpenFileResult::kOk) {
        refuse(r, what, reason(kOpenReasons, o));
        return false;
    }
    int slot = -1;
    find_open_file(fs, leaf.c_str(), &slot);
    AppendResult w = append_to_file(fs, slot, bytes.data(), bytes.size());
    close_file(fs, leaf.c_str());
    if (w != AppendResult::kOk) {
        refuse(r, what, append_reason(w));
        return false;
    }
    return true;
}

// Reads a host file (or standard input for "-"); false, refused, when it
// cannot be read. More bytes than the disk holds are refused unread.
bool read_host(Run& r, const std::string& host, bool follow, const std::string& what, std::string& bytes) {
    const std::size_t limit = static_cast<std::size_t>(kImageSize);
    HostReadResult h = host == "-" ? host_read_stdin(limit, bytes) : host_read_file(host.c_str(), follow, limit, bytes);
    switch (h) {
    case HostReadResult::kOk: return true;
    case HostReadResult::kTooBig: refuse(r, what, "the disk is full"); return false;
    case HostReadResult::kNotRegular: refuse(r, host, "not a regular file"); return false;
    case HostReadResult::kCannotOpen:
    case HostReadResult::kReadError: refuse(r, host, host_error_text()); return false;
    }
    return false;
}

// Copies the host folder `host` in as the new directory `leaf` of dir: its
// regular files and folders, in name order; anything else is skipped with a
// line. Stops at the first refusal (the run then saves nothing).
bool put_tree(Run& r, const std::string& host, int32_t dir, const std::string& leaf, const std::string& what) {
    r.fs.current = dir;
    MakeDirResult m = make_dir(r.fs, leaf.c_str());
    if (m != MakeDirResult::kOk) {
        refuse(r, what, reason(kMakeDirReasons, m));
        return false;
    }
    int32_t made = block_of(r, dir, leaf);
    std::vector<std::string> names;
    if (!host_list_folder(host.c_str(), names)) {
        refuse(r, host, host_error_text());
        return false;
    }
    std::string bytes;
    for (const std::string& name : names) {
        std::string child = host + "/" + name;
        std::string child_what = what + "/" + shown(name);
        switch (host_kind(child.c_str(), false)) {
        case HostKind::kDirectory:
            if (!put_tree(r, child, made, name, child_what)) return false;
            break;
        case HostKind::kRegular:
            if (!read_host(r, child, false, child_what, bytes) || !store_file(r, made, name, bytes, child_what))
                return false;
            break;
        case HostKind::kSymlink: say(r, child, "a symbolic link, not followed: skipped"); break;
        case HostKind::kOther: say(r, child, "neither a file nor a folder: skipped"); break;
        case HostKind::kMissing: say(r, child, "gone while the folder was read: skipped"); break;
        }
    }
    return true;
}

void cmd_put(Run& r, const Args& a) {
    const std::string& host = a.operands[0];
    const std::string& path = a.operands[1];
    int32_t dir = kNoBlock;
    std::string leaf, what;
    TreeNode node;
    if (lookup_path(r.fs.image, path, &node) == LookupResult::kOk && node_is_dir(node)) {
        // Into an existing directory, under the host name.
        std::string folder, base;
        split_host_path(host, &folder, &base);
        if (host == "-" || base.empty() || base == "." || base == ".." || base == "/")
            return refuse(r, shown(normal_path(path)), "is a directory: name the new entry in the path");
        dir = node_dir_block(node);
        leaf = base;
        what = shown(join_path(normal_path(path), base));
    } else {
        LookupResult l = lookup_parent(r.fs.image, path, &dir, &leaf);
        what = shown(normal_path(path));
        if (l != LookupResult::kOk) return refuse(r, what, reason(kLookupReasons, l));
    }
    HostKind kind = host == "-" ? HostKind::kRegular : host_kind(host.c_str(), true);
    if (kind == HostKind::kDirectory) {
        if (!a.has('r')) return refuse(r, host, "is a folder (put -r copies a tree)");
        put_tree(r, host, dir, leaf, what);
        return;
    }
    std::string bytes;
    if (read_host(r, host, true, what, bytes)) store_file(r, dir, leaf, bytes, what);
}

void cmd_mkdir(Run& r, const Args& a) {
    for (const std::string& path : a.operands) {
        std::vector<std::string_view> parts;
        split_path(path, parts);
        std::string what = shown(normal_path(path));
        if (parts.empty()) {
            if (!a.has('p')) refuse(r, what, "the root exists");
            continue;
        }
        int32_t dir = kRootBlock;
        std::string walked;
        for (std::size_t i = 0; i < parts.size(); i++) {
            std::string name(parts[i]);
            walked = join_path(walked, name);
            bool last = i + 1 == parts.size();
            TreeNode node;
            bool exists = lookup_path(r.fs.image, walked, &node) == LookupResult::kOk;
            if (exists && (!last || a.has('p'))) {
                if (!node_is_dir(node)) {
                    refuse(r, shown(walked), "not a directory");
                    return;
                }
                dir = node_dir_block(node);
                continue;
            }
            if (!exists && !last && !a.has('p')) {
                refuse(r, what, reason(kLookupReasons, LookupResult::kNotFound));
                return;
            }
            r.fs.current = dir;
            MakeDirResult m = make_dir(r.fs, name.c_str());
            if (m != MakeDirResult::kOk) {
                refuse(r, last ? what : shown(walked), reason(kMakeDirReasons, m));
                return;
            }
            dir = block_of(r, dir, name);
        }
    }
}

// Removes the file or empty directory that node names. False on a refusal.
bool remove_node(Run& r, const TreeNode& node, const std::string& what) {
    std::string name = entry_name(node_entry(r.fs.image, node));
    r.fs.current = node.parent;
    if (node.kind == kKindDir) {
        RemoveDirResult d = remove_dir(r.fs, name.c_str());
        if (d == RemoveDirResult::kOk) return true;
        refuse(r, what, reason(kRemoveDirReasons, d));
        return false;
    }
    DeleteFileResult f = delete_file(r.fs, name.c_str());
    if (f == DeleteFileResult::kOk) return true;
    refuse(r, what, reason(kDeleteReasons, f));
    return false;
}

void cmd_rm(Run& r, const Args& a) {
    for (const std::string& path : a.operands) {
        TreeNode node;
        if (!find(r, path, &node)) return;
        std::string what = shown(normal_path(path));
        if (node.entry < 0) return refuse(r, what, "the root cannot be removed");
        if (node.kind == kKindDir && !a.has('r'))
            return refuse(r, what, "is a directory (rm -r removes it and all it holds)");
        if (node.kind == kKindDir && node_is_dir(node)) {
            // Everything below it first, deepest first: the walk's order
            // backwards puts every entry before the directory holding it.
            std::vector<TreeItem> items;
            walk_tree(r.fs.image, node.block, normal_path(path), items);
            for (std::size_t i = items.size(); i-- > 0;)
                if (!remove_node(r, items[i].node, shown(items[i].path))) return;
        }
        if (!remove_node(r, node, what)) return;
    }
}

void cmd_rmdir(Run& r, const Args& a) {
    for (const std::string& path : a.operands) {
        TreeNode node;
        if (!find(r, path, &node)) return;
        std::string what = shown(normal_path(path));
        if (node.entry < 0) return refuse(r, what, "the root cannot be removed");
        if (node.kind != kKindDir) return refuse(r, what, reason(kRemoveDirReasons, RemoveDirResult::kNotDir));
        if (!remove_node(r, node, what)) return;
    }
}

// ------------------------------------------------------------- map, mkfs

void cmd_map(Run& r, const Args& a) {
    DiskMap map;
    build_map(r.fs.image, map);
    if (!a.long_given) return map_text(map, r.out);
    std::string svg;
    map_svg(map, r.image_path, svg);
    std::string folder_path, base;
    split_host_path(a.long_value, &folder_path, &base);
    HostFolder folder = host_open_folder(folder_path.c_str());
    if (folder == kNoFolder) return refuse(r, a.long_value, host_error_text());
    write_host_file(r, folder, base, svg, true, a.long_value);
    host_close_folder(folder);
}

const char kInUseReason[] = "in use by a Korvel session or another korvel-img; try again once it has ended";

void in_use(Run& r, const std::string& path) {
    say(r, path, kInUseReason);
    r.status = kInUse;
}

// Under the folder lock, as the shell's first run makes its image; an image
// that is there is replaced only while no one holds it.
void cmd_mkfs(Run& r, const Args& a) {
    const std::string& path = a.operands[0];
    int folder = folder_lock(path.c_str());
    if (folder == -1) return in_use(r, path);
    if (folder < 0) return refuse(r, path, "its folder cannot be opened");
    DiskFile old;
    bool exists = host_kind(path.c_str(), false) != HostKind::kMissing;
    if (exists && !a.long_given) {
        refuse(r, path, "exists (--force replaces it)");
    } else if (exists && host_kind(path.c_str(), true) != HostKind::kRegular) {
        refuse(r, path, "is not a regular file");
    } else if (exists && open_disk(old, path.c_str(), LockMode::kExclusive) == OpenDiskResult::kInUse) {
        in_use(r, path);
    } else if (format_image(path.c_str()) != FormatResult::kOk) {
        refuse(r, path, "cannot be written");
    }
    close_disk(old);
    file_close(folder);
}

// ------------------------------------------------------------- the table

const Command kCommands[] = {
    {"ls", "[-l] [-R] [PATH]", "list a directory (-l: size, time, first block; -R: recursive)", "lR", "", false,
     Access::kRead, 0, 1, cmd_ls},
    {"tree", "[PATH]", "the tree of directories and files", "", "", false, Access::kRead, 0, 1, cmd_tree},
    {"cat", "PATH...", "file contents to standard output, unchanged bytes", "", "", false, Access::kRead, 1, -1,
     cmd_cat},
    {"get", "[-r] [-f] PATH [HOSTPATH]", "copy out ('-' for standard output; -f replaces host files)", "rf", "",
     false, Access::kRead, 1, 2, cmd_get},
    {"put", "[-r] HOSTPATH PATH", "copy in ('-' for standard input); into PATH when it is a directory", "r", "",
     false, Access::kChange, 2, 2, cmd_put},
    {"mkdir", "[-p] PATH...", "make directories (-p: with the missing ones above them)", "p", "", false,
     Access::kChange, 1, -1, cmd_mkdir},
    {"rm", "[-r] PATH...", "remove files (-r: and directories with all they hold)", "r", "", false,
     Access::kChange, 1, -1, cmd_rm},
    {"rmdir", "PATH...", "remove empty directories", "", "", false, Access::kChange, 1, -1, cmd_rmdir},
    {"stat", "PATH", "kind, size, time, directory and slot, first block, the chain", "", "", false,
     Access::kRead, 1, 1, cmd_stat},
    {"df", "", "blocks in use and free, bytes free", "", "", false, Access::kRead, 0, 0, cmd_df},
    {"map", "[--svg FILE]", "which block belongs to what, as text or as an SVG picture", "", "--svg", true,
     Access::kRead, 0, 0, cmd_map},
    {"check", "", "check the image as korvel-check does, with its exit statuses", "", "", false, Access::kRead,
     0, 0, cmd_check},
    {"mkfs", "IMAGE [--force]", "a freshly formatted image (--force replaces an existing file)", "", "--force",
     false, Access::kNone, 1, 1, cmd_mkfs},
};

std::string help_text() {
    std::string out =
        "usage: korvel-img [-i IMAGE] COMMAND [ARGUMENTS]\n"
        "Works on a Korvel disk image, disk.dat in the working directory unless -i\n"
        "names another. Paths start at the root; '/' and '\\' both separate names.\n\n";
    char buf[200];
    for (const Command& c : kCommands) {
        std::string left = std::string(c.name) + " " + c.usage;
        std::snprintf(buf, sizeof buf, "  %-30s %s\n", left.c_str(), c.summary);
        out += buf;
    }
    out +=
        "\n  --help                         this text\n"
        "  --version                      the version\n\n"
        "A run is one transaction: its changes are saved together at the end, or,\n"
        "when anything is refused, not at all.\n\n"
        "Exit status: 0 done, 1 refused (or a damaged image for check), 2 a usage\n"
        "error or an image that cannot be read, 3 the image is in use.\n";
    return out;
}

const Command* find_command(const char* name) {
    for (const Command& c : kCommands)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

int usage(const char* command, const char* text) {
    std::fprintf(stderr, "korvel-img: %s: %s\n", command, text);
    return kUsage;
}

int usage_of(const Command& c) {
    std::string text = std::string("usage: korvel-img [-i IMAGE] ") + c.name + " " + c.usage;
    return usage(c.name, text.c_str());
}

// Parses the command's arguments; false on a usage error.
bool parse_args(const Command& c, int argc, char** argv, int from, Args& a) {
    bool options = true;
    for (int i = from; i < argc; i++) {
        std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            if (arg != c.long_option) return false;
            a.long_given = true;
            if (c.long_takes_value) {
                if (i + 1 >= argc) return false;
                a.long_value = argv[++i];
            }
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            for (std::size_t k = 1; k < arg.size(); k++) {
                if (!std::strchr(c.flags, arg[k])) return false;
                a.flags += arg[k];
            }
        } else {
            a.operands.push_back(arg);
        }
    }
    int n = static_cast<int>(a.operands.size());
    return n >= c.min_operands && (c.max_operands < 0 || n <= c.max_operands);
}

// What open_disk found of an earlier save, when it is worth a line.
const char* journal_note(JournalState j) {
    switch (j) {
    case JournalState::kNone: return nullptr;
    case JournalState::kRolledBack: return "a save that did not finish was undone";
    case JournalState::kPending: return "holds a save that did not finish; read as it was before that save";
    case JournalState::kSetAside: return "had a journal that fails its checks; it was set aside, not applied";
    case JournalState::kIgnored: return "has a journal that fails its checks; it was not applied";
    }
    return nullptr;
}

// Opens, locks and loads the image; false, with the status set, when it
// cannot be had.
bool load(Run& r, LockMode mode) {
    switch (open_disk(r.disk, r.image_path.c_str(), mode)) {
    case OpenDiskResult::kOk: break;
    case OpenDiskResult::kInUse: in_use(r, r.image_path); return false;
    case OpenDiskResult::kNotRegular:
        say(r, r.image_path, "is not a regular file");
        r.status = kUsage;
        return false;
    case OpenDiskResult::kMissing:
    case OpenDiskResult::kCannotOpen:
        say(r, r.image_path, "cannot be read");
        r.status = kUsage;
        return false;
    }
    if (const char* note = journal_note(r.disk.journal)) say(r, r.image_path, note);
    // A get -f or a map --svg that names the image must not cut it short
    // while its blocks are still being read from it.
    host_protect_file(r.disk.fd);
    LoadResult l = load_image(r.fs.image, r.disk);
    if (l == LoadResult::kOk) {
        reset_session(r.fs);
        return true;
    }
    say(r, r.image_path, l == LoadResult::kTooShort ? "shorter than an image of 10485760 bytes" : "cannot be read");
    r.status = kUsage;
    return false;
}

bool is_sound(const Image& img) {
    CheckReport report;
    return check_image(img, report) == 0;
}

const char* const kSaveReasons[] = {
    "",
    "cannot be saved: its journal cannot be made; nothing is changed",
    "cannot be saved: a write failed and was undone; nothing is changed",
    "cannot be saved: the file is no longer the one loaded; nothing is changed",
    "cannot be saved: it is read only; nothing is changed",
    "cannot be saved: a write failed and so did its undo; the journal beside it undoes the save",
    "cannot be saved: part of it could not be read; nothing is changed",
};
static_assert(std::size(kSaveReasons) == kSaveOutcomes, "every outcome needs its reason");

// Runs the command on the image: loaded once, saved once when the command
// changed it and nothing was refused.
void run_on_image(const Command& c, Run& r, const Args& a) {
    if (!load(r, c.access == Access::kChange ? LockMode::kExclusive : LockMode::kShared)) return;
    if (c.access == Access::kChange && !is_sound(r.fs.image)) {
        refuse(r, r.image_path, "the image is damaged, so nothing is changed (korvel-img check lists the faults)");
        return;
    }
    c.run(r, a);
    if (c.access != Access::kChange || r.status != kDone) return;
    SaveResult s = save_image(r.fs.image, r.disk);
    if (s != SaveResult::kOk) refuse(r, r.image_path, reason(kSaveReasons, s));
}

int run_command(const Command& c, Run& r, const Args& a) {
    r.command = c.name;
    if (c.access == Access::kNone) c.run(r, a);
    else run_on_image(c, r, a);
    close_disk(r.disk);
    if (!r.out.empty() && !host_write_stdout(r.out.data(), r.out.size()) && r.status == kDone) r.status = kRefused;
    return r.status;
}

}  // namespace

int main(int argc, char** argv) {
    Run r;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(help_text().c_str(), stdout);
            return kDone;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("korvel-img %s\n", KORVEL_VERSION);
            return kDone;
        }
        if (std::strcmp(argv[i], "-i") != 0 || i + 1 >= argc)
            return usage("usage", "korvel-img [-i IMAGE] COMMAND [ARGUMENTS]; korvel-img --help lists the commands");
        r.image_path = argv[++i];
    }
    if (i >= argc) return usage("usage", "korvel-img [-i IMAGE] COMMAND [ARGUMENTS]; korvel-img --help lists the commands");
    const Command* c = find_command(argv[i]);
    if (!c) return usage(argv[i], "no such command; korvel-img --help lists them");
    Args a;
    if (!parse_args(*c, argc, argv, i + 1, a)) return usage_of(*c);
    return run_command(*c, r, a);
}

// korvel-img's commands that copy between the host and the image: get and
// put, with the host-file helpers they share.
#include <string>
#include <vector>

#include "fs/tree.h"
#include "os/host_tree.h"
#include "tools/img.h"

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

// Writes bytes to the host file `base` in folder; what refusal is shown names
// `what`. False on a refusal.
bool write_host_file(Run& r, HostFolder folder, const std::string& base, const std::string& bytes, bool replace,
                     const std::string& what) {
    HostCreateResult c = host_create_file(folder, base.c_str(), bytes.data(), bytes.size(), replace);
    if (c == HostCreateResult::kExists) refuse(r, what, "exists on the host (-f replaces a file)");
    else if (c == HostCreateResult::kProtected) refuse(r, what, "is the image itself, which is never replaced");
    else if (c != HostCreateResult::kOk) refuse(r, what, host_error_text());
    return c == HostCreateResult::kOk;
}

// Opens the host folder at path, making it first when it does not exist (its
// parent must).

namespace {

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
            if (write_host_file(r, at, name, bytes, replace, shown(t.path)))
                say_if_short(r, shown(t.path), e, bytes.size());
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

}  // namespace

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
    if (host == "-") return send_files(r, {{e, shown(path)}});
    std::string bytes;
    read_chain(r.fs.image, e.first_block, e.size, bytes);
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
    if (write_host_file(r, folder, base, bytes, a.has('f'), host.empty() ? base : host))
        say_if_short(r, shown(path), e, bytes.size());
    host_close_folder(folder);
}

namespace {

// ------------------------------------------------------------- changes

// Stores bytes as the new file `leaf` of the directory in block dir, the way
// the shell's create, open, write and close do. False on a refusal. A name
// holding a backslash is refused, as make_dir refuses it: a backslash
// separates the names of a path, so no path could reach the file again.
bool store_file(Run& r, int32_t dir, const std::string& leaf, const std::string& bytes, const std::string& what) {
    if (leaf.find('\\') != std::string::npos) {
        refuse(r, what, make_dir_reason(MakeDirResult::kBackslash));
        return false;
    }
    FsState& fs = r.fs;
    fs.current = dir;
    CreateFileResult c = create_file(fs, leaf.c_str());
    if (c != CreateFileResult::kOk) {
        refuse(r, what, create_reason(c));
        return false;
    }
    OpenFileResult o = open_file(fs, leaf.c_str());
    if (o != OpenFileResult::kOk) {
        refuse(r, what, open_reason(o));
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

// Refuses what h says of a host file that was not read; true for kOk.
bool host_read_ok(Run& r, HostReadResult h, const std::string& host, const std::string& what) {
    switch (h) {
    case HostReadResult::kOk: return true;
    case HostReadResult::kTooBig: refuse(r, what, "the disk is full"); return false;
    case HostReadResult::kNotRegular: refuse(r, host, "not a regular file"); return false;
    case HostReadResult::kGone:
    case HostReadResult::kCannotOpen:
    case HostReadResult::kReadError: refuse(r, host, host_error_text()); return false;
    }
    return false;
}

// More bytes than the disk holds are refused unread.
constexpr std::size_t kReadMost = static_cast<std::size_t>(kImageSize);

// Reads a host file (or standard input for "-"); false, refused, when it
// cannot be read.
bool read_host(Run& r, const std::string& host, const std::string& what, std::string& bytes) {
    HostReadResult h =
        host == "-" ? host_read_stdin(kReadMost, bytes) : host_read_file(host.c_str(), true, kReadMost, bytes);
    return host_read_ok(r, h, host, what);
}

// Copies the entry e of a walk in as `what`, into the directory in block
// dir: a folder as a new directory, whose block goes in *made; a regular
// file as a new file; anything else, or an entry gone, is skipped with a
// line. False on a refusal.
bool put_entry(Run& r, HostWalk& w, const HostWalkEntry& e, int32_t dir, const std::string& what, int32_t* made) {
    *made = kNoBlock;
    switch (e.kind) {
    case HostKind::kDirectory: {
        r.fs.current = dir;
        MakeDirResult m = make_dir(r.fs, e.name.c_str());
        if (m != MakeDirResult::kOk) {
            refuse(r, what, make_dir_reason(m));
            return false;
        }
        *made = block_of(r, dir, e.name);
        return true;
    }
    case HostKind::kRegular: {
        std::string bytes;
        HostReadResult h = host_walk_read(w, kReadMost, bytes);
        if (h == HostReadResult::kGone) break;
        return host_read_ok(r, h, e.path, what) && store_file(r, dir, e.name, bytes, what);
    }
    case HostKind::kSymlink: say(r, e.path, "a symbolic link, not followed: skipped"); return true;
    case HostKind::kOther: say(r, e.path, "neither a file nor a folder: skipped"); return true;
    case HostKind::kMissing: break;
    }
    say(r, e.path, "gone while the folder was read: skipped");
    return true;
}

// Copies the host folder `host` in as the new directory `leaf` of dir: its
// regular files and folders, in name order; anything else, and a name that
// is gone by the time it is looked at, is skipped with a line. Anything that
// cannot be looked at or read refuses the run. Stops at the first refusal
// (the run then saves nothing).
void put_tree(Run& r, const std::string& host, int32_t dir, const std::string& leaf, const std::string& what) {
    HostWalk w;
    if (!host_walk_begin(w, host.c_str())) return refuse(r, w.failed_path, w.failed_reason);
    r.fs.current = dir;
    MakeDirResult m = make_dir(r.fs, leaf.c_str());
    if (m != MakeDirResult::kOk) {
        host_walk_end(w);
        return refuse(r, what, make_dir_reason(m));
    }
    // dirs[d]: the directory the entries of depth d go in; its path is the
    // first lengths[d] bytes of `where`, the path of the entry met last.
    std::vector<int32_t> dirs = {block_of(r, dir, leaf)};
    std::vector<std::size_t> lengths = {what.size()};
    std::string where = what;
    HostWalkEntry e;
    for (;;) {
        HostWalkStep step = host_walk_next(w, e);
        if (step == HostWalkStep::kEnd) break;
        if (step == HostWalkStep::kFailed) {
            refuse(r, w.failed_path, w.failed_reason);
            break;
        }
        std::size_t d = static_cast<std::size_t>(e.depth);
        dirs.resize(d + 1);
        lengths.resize(d + 1);
        where.resize(lengths[d]);
        where += "/" + shown(e.name);
        int32_t made = kNoBlock;
        if (!put_entry(r, w, e, dirs[d], where, &made)) break;
        if (made != kNoBlock) {
            dirs.push_back(made);
            lengths.push_back(where.size());
        }
    }
    host_walk_end(w);
}

}  // namespace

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
        if (l != LookupResult::kOk) return refuse(r, what, lookup_reason(l));
    }
    HostKind kind = host == "-" ? HostKind::kRegular : host_kind(host.c_str(), true);
    if (kind == HostKind::kDirectory) {
        if (!a.has('r')) return refuse(r, host, "is a folder (put -r copies a tree)");
        return put_tree(r, host, dir, leaf, what);
    }
    std::string bytes;
    if (read_host(r, host, what, bytes)) store_file(r, dir, leaf, bytes, what);
}

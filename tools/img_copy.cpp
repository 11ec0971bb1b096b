// korvel-img's commands that copy between the host and the image: get and
// put, with the host-file helpers they share.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/host_ops.h"
#include "fs/names.h"
#include "fs/tree.h"
#include "os/clock.h"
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

// How get copies out.
struct GetOptions {
    bool replace = false;     // -f: an existing host file is replaced
    bool keep_times = false;  // -p: a host file's modification time is its entry's time text
};

// The time of the entry e as seconds since the epoch; false, refused, when
// its time text is no time.
bool entry_seconds(Run& r, const DirEntry& e, const std::string& what, long long* seconds) {
    if (parse_time_text(e.created, seconds)) return true;
    refuse(r, what, "its time text \"" + created_text(e) + "\" is no time, so the host file keeps the time of the copy");
    return false;
}

// Gives the host file `name` in folder (or, with name nullptr, the folder
// itself) the time of entry e.
void keep_host_time(Run& r, HostFolder folder, const char* name, const DirEntry& e, const std::string& what) {
    long long seconds = 0;
    if (!entry_seconds(r, e, what, &seconds)) return;
    bool ok = name ? host_set_file_time(folder, name, seconds) : host_set_folder_time(folder, seconds);
    if (!ok) refuse(r, what, host_error_text());
}

// A host folder the copy is in, and the entry it was made for (nullptr for
// one that was not, or whose time is not kept).
struct OpenFolder {
    HostFolder folder = kNoFolder;
    const DirEntry* entry = nullptr;
    std::string what;
};

// Lets go of a folder whose entries are all written, giving it its entry's
// time first: writing into it changed its own.
void close_out_folder(Run& r, const OpenFolder& f) {
    if (f.entry && f.folder != kNoFolder) keep_host_time(r, f.folder, nullptr, *f.entry, f.what);
    host_close_folder(f.folder);
}

// Copies the entries below the directory in block `dir` (whose path is
// `path`) into folder. Each entry's folder is kept open while its entries are
// copied; a name the host must not take is refused and what lies below it is
// left out.
void copy_tree_out(Run& r, int32_t dir, const std::string& path, HostFolder folder, const GetOptions& o) {
    std::vector<TreeItem> items;
    walk_tree(r.fs.image, dir, path == "/" ? "" : path, items);
    std::vector<OpenFolder> open = {{folder, nullptr, ""}};  // open[d]: the folder of the entries of depth d
    std::string bytes;
    for (std::size_t i = 0; i < items.size(); i++) {
        const TreeItem& t = items[i];
        while (open.size() > static_cast<std::size_t>(t.depth) + 1) {
            close_out_folder(r, open.back());
            open.pop_back();
        }
        bool has_entries = i + 1 < items.size() && items[i + 1].depth == t.depth + 1;
        HostFolder at = open.back().folder;
        const DirEntry& e = node_entry(r.fs.image, t.node);
        std::string name = entry_name(e);
        OpenFolder made{kNoFolder, o.keep_times ? &e : nullptr, shown(t.path)};
        if (at == kNoFolder) {
            // below a folder that was refused: left out
        } else if (!is_host_safe_name(name)) {
            refuse(r, shown(t.path), kUnsafeName);
        } else if (t.node.kind == kKindDir) {
            HostCreateResult c = host_make_folder(at, name.c_str(), &made.folder);
            if (c == HostCreateResult::kExists) refuse(r, shown(t.path), "exists on the host and is no folder");
            else if (c != HostCreateResult::kOk) refuse(r, shown(t.path), host_error_text());
        } else {
            read_chain(r.fs.image, e.first_block, e.size, bytes);
            if (write_host_file(r, at, name, bytes, o.replace, shown(t.path))) {
                say_if_short(r, shown(t.path), e, bytes.size());
                if (o.keep_times) keep_host_time(r, at, name.c_str(), e, shown(t.path));
            }
        }
        if (has_entries) open.push_back(made);
        else close_out_folder(r, made);
    }
    while (open.size() > 1) {
        close_out_folder(r, open.back());
        open.pop_back();
    }
}

void get_tree(Run& r, const TreeNode& node, const std::string& path, const std::string& host, const GetOptions& o) {
    std::string where = host;
    if (node.entry >= 0) {
        std::string name = entry_name(*entry_of(r, node));
        if (!is_host_safe_name(name)) return refuse(r, shown(path), kUnsafeName);
        if (where.empty()) where = name;
        else if (host_kind(where.c_str(), true) == HostKind::kDirectory) where += "/" + name;
    } else if (where.empty()) {
        where = ".";
    }
    OpenFolder top{open_or_make_folder(r, where), o.keep_times ? entry_of(r, node) : nullptr, shown(path)};
    if (top.folder == kNoFolder) return;
    if (node_is_dir(node)) copy_tree_out(r, node_dir_block(node), path, top.folder, o);
    close_out_folder(r, top);
}

}  // namespace

void cmd_get(Run& r, const Args& a) {
    const std::string path = normal_path(a.operands[0]);
    const std::string host = a.operands.size() > 1 ? a.operands[1] : "";
    GetOptions o;
    o.replace = a.has('f');
    o.keep_times = a.has('p');
    TreeNode node;
    if (!find(r, a.operands[0], &node)) return;
    if (node.kind == kKindDir) {
        if (!a.has('r')) return refuse(r, shown(path), "is a directory (get -r copies a tree)");
        if (host == "-") return refuse(r, shown(path), "a tree cannot go to standard output");
        return get_tree(r, node, path, host, o);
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
    const std::string what = host.empty() ? base : host;
    if (write_host_file(r, folder, base, bytes, o.replace, what)) {
        say_if_short(r, shown(path), e, bytes.size());
        if (o.keep_times) keep_host_time(r, folder, base.c_str(), e, what);
    }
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

// ------------------------------------------------------------- put

// How put copies in.
struct PutOptions {
    bool shorten = false;     // --shorten: a name longer than 8 bytes goes in under its tilde name
    bool keep_times = false;  // -p: an entry's time text is its host file's modification time
};

constexpr int kNamedEntries = kDirEntries - kFirstNamedEntry;

// Sets the time text of the entry named name in dir from a host file's
// modification time.
void keep_time(Run& r, int32_t dir, const std::string& name, long long mtime) {
    int i = find_entry(dir_at(r.fs.image, dir), kFirstNamedEntry, name);
    if (i < 0) return;
    char text[25];
    tool_kept_time_text(mtime, text);
    set_entry_time(r.fs.image, dir, i, text);
}

// The tree below a host folder as put -r walks it, with the name and the
// image path each entry takes there.
struct TreeIn {
    HostWalk walk;
    bool shorten = false;
    std::vector<std::vector<std::string>> names;  // names[d]: the image names of the folder of depth d
    std::vector<std::size_t> lengths;             // lengths[d]: the length of that folder's path in where
    std::string where;      // the image path of the entry given last, as shown
    HostWalkEntry e;        // the entry given last
    std::string name;       // the name it takes in the image
};

bool tree_in_begin(Run& r, TreeIn& t, const std::string& host, const std::string& what, bool shorten) {
    t.shorten = shorten;
    t.lengths = {what.size()};
    t.where = what;
    if (host_walk_begin(t.walk, host.c_str())) return true;
    refuse(r, t.walk.failed_path, t.walk.failed_reason);
    return false;
}

// The next entry of the walk; a walk that fails is refused.
HostWalkStep tree_in_next(Run& r, TreeIn& t) {
    HostWalkStep step = host_walk_next(t.walk, t.e);
    if (step == HostWalkStep::kFailed) refuse(r, t.walk.failed_path, t.walk.failed_reason);
    if (step != HostWalkStep::kEntry) return step;
    std::size_t d = static_cast<std::size_t>(t.e.depth);
    t.name = t.e.name;
    if (t.shorten) {
        // The names of a folder are shortened together, as its first entry is given.
        const HostWalkFolder& folder = t.walk.folders[d];
        t.names.resize(d + 1);
        if (folder.next == 1) t.names[d] = shortened_names(folder.names);
        t.name = t.names[d][folder.next - 1];
    }
    t.lengths.resize(d + 1);
    t.where.resize(t.lengths[d]);
    t.where += "/" + shown(t.name);
    if (t.e.kind == HostKind::kDirectory) t.lengths.push_back(t.where.size());
    return step;
}

// Why the new directory `leaf` cannot be made in dir, or "".
std::string leaf_problem(const Run& r, int32_t dir, const std::string& leaf) {
    if (leaf.find('\\') != std::string::npos) return make_dir_reason(MakeDirResult::kBackslash);
    if (leaf == "." || leaf == "..") return make_dir_reason(MakeDirResult::kDotName);
    if (leaf.empty() || leaf.size() > static_cast<std::size_t>(kNameMax))
        return make_dir_reason(MakeDirResult::kNameTooLong);
    const DirBlock& d = dir_at(r.fs.image, dir);
    if (find_entry(d, kFirstNamedEntry, leaf) >= 0) return make_dir_reason(MakeDirResult::kNameTaken);
    int used = 0;
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].first_block != kNoBlock) used++;
    return used >= kNamedEntries ? make_dir_reason(MakeDirResult::kDirFull) : "";
}

// Looks at every name of the host tree before anything is changed and says
// each one that cannot be stored: the new directory `leaf` of dir itself,
// and below it a name too long (unless shortened), one holding a backslash,
// a sixteenth entry of a directory, or an entry so deep that its path's
// directories alone need more blocks than the disk has free (what lies
// below it is not said again). A line for each name shortened goes in
// shortened. False when anything was refused.
bool check_tree_in(Run& r, const std::string& host, int32_t dir, const std::string& leaf, const std::string& what,
                   bool shorten, std::string& shortened) {
    bool ok = true;
    if (std::string why = leaf_problem(r, dir, leaf); !why.empty()) {
        refuse(r, what, why);
        ok = false;
    }
    TreeIn t;
    if (!tree_in_begin(r, t, host, what, shorten)) return false;
    const int free = count_free_blocks(r.fs.image);
    std::vector<int> stored = {0};  // stored[d]: the entries of the folder of depth d that go in so far
    int cut = -1;                   // the depth of a path found too deep; its entries are not looked at
    HostWalkStep step;
    while ((step = tree_in_next(r, t)) == HostWalkStep::kEntry) {
        const HostWalkEntry& e = t.e;
        if (e.kind != HostKind::kRegular && e.kind != HostKind::kDirectory) continue;  // skipped by the put
        const int d = e.depth;
        stored.resize(static_cast<std::size_t>(d) + 1);
        if (e.kind == HostKind::kDirectory) stored.push_back(0);
        if (cut >= 0 && d > cut) continue;
        cut = -1;
        const bool past_full = ++stored[static_cast<std::size_t>(d)] > kNamedEntries;
        std::string why;
        char deep[120];
        if (e.name.find('\\') != std::string::npos) {
            why = make_dir_reason(MakeDirResult::kBackslash);
        } else if (t.name.size() > static_cast<std::size_t>(kNameMax)) {
            why = make_dir_reason(MakeDirResult::kNameTooLong);
        } else if (past_full) {
            why = make_dir_reason(MakeDirResult::kDirFull);
        } else if (d + 2 > free) {
            // The new directory, the d folders above the entry, and the entry: a block each.
            std::snprintf(deep, sizeof deep, "the path is deeper than the disk allows: it needs %d blocks, %d are free",
                          d + 2, free);
            why = deep;
            cut = d;
        }
        if (!why.empty()) {
            refuse(r, t.where, why);
            ok = false;
        } else if (t.name != e.name) {
            shortened += e.path + " -> " + t.name + "\n";
        }
    }
    host_walk_end(t.walk);
    return ok && step == HostWalkStep::kEnd;
}

// Copies the entry t gives in, into the directory in block dir: a folder as
// a new directory, whose block goes in *made; a regular file as a new file;
// anything else, or an entry gone, is skipped with a line. False on a
// refusal.
bool put_entry(Run& r, TreeIn& t, int32_t dir, const PutOptions& o, int32_t* made) {
    *made = kNoBlock;
    const HostWalkEntry& e = t.e;
    switch (e.kind) {
    case HostKind::kDirectory: {
        r.fs.current = dir;
        MakeDirResult m = make_dir(r.fs, t.name.c_str());
        if (m != MakeDirResult::kOk) {
            refuse(r, t.where, make_dir_reason(m));
            return false;
        }
        *made = block_of(r, dir, t.name);
        if (o.keep_times) keep_time(r, dir, t.name, e.mtime);
        return true;
    }
    case HostKind::kRegular: {
        std::string bytes;
        HostReadResult h = host_walk_read(t.walk, kReadMost, bytes);
        if (h == HostReadResult::kGone) break;
        if (!host_read_ok(r, h, e.path, t.where) || !store_file(r, dir, t.name, bytes, t.where)) return false;
        if (o.keep_times) keep_time(r, dir, t.name, e.mtime);
        return true;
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
void put_tree(Run& r, const std::string& host, int32_t dir, const std::string& leaf, const std::string& what,
              const PutOptions& o) {
    TreeIn t;
    if (!tree_in_begin(r, t, host, what, o.shorten)) return;
    r.fs.current = dir;
    MakeDirResult m = make_dir(r.fs, leaf.c_str());
    if (m != MakeDirResult::kOk) {
        host_walk_end(t.walk);
        return refuse(r, what, make_dir_reason(m));
    }
    if (o.keep_times) keep_time(r, dir, leaf, t.walk.top_mtime);
    std::vector<int32_t> dirs = {block_of(r, dir, leaf)};  // dirs[d]: where the entries of depth d go
    while (tree_in_next(r, t) == HostWalkStep::kEntry) {
        std::size_t d = static_cast<std::size_t>(t.e.depth);
        dirs.resize(d + 1);
        int32_t made = kNoBlock;
        if (!put_entry(r, t, dirs[d], o, &made)) break;
        // A folder is entered by the walk even when it is gone before it is made.
        if (t.e.kind == HostKind::kDirectory) dirs.push_back(made);
    }
    host_walk_end(t.walk);
}

// The short name of the long name leaf, which the host file `host` gives:
// its tilde name among the names of the host folder that holds it.
bool shorten_host_name(Run& r, const std::string& host, const std::string& leaf, std::string* short_name) {
    std::string folder, base;
    split_host_path(host, &folder, &base);
    HostWalk w;
    if (!host_walk_begin(w, folder.c_str())) {
        refuse(r, w.failed_path, w.failed_reason);
        return false;
    }
    std::vector<std::string> names = w.folders[0].names;
    host_walk_end(w);
    auto at = std::lower_bound(names.begin(), names.end(), leaf);
    if (at == names.end() || *at != leaf) at = names.insert(at, leaf);  // gone meanwhile: shortened as if there
    std::size_t index = static_cast<std::size_t>(at - names.begin());
    *short_name = shortened_names(names)[index];
    return true;
}

}  // namespace

void cmd_put(Run& r, const Args& a) {
    const std::string& host = a.operands[0];
    const std::string& path = a.operands[1];
    PutOptions o;
    o.shorten = a.long_given;
    o.keep_times = a.has('p');
    int32_t dir = kNoBlock;
    std::string leaf, parent;
    bool leaf_from_host = false;
    TreeNode node;
    if (lookup_path(r.fs.image, path, &node) == LookupResult::kOk && node_is_dir(node)) {
        // Into an existing directory, under the host name.
        std::string folder, base;
        split_host_path(host, &folder, &base);
        if (host == "-" || base.empty() || base == "." || base == ".." || base == "/")
            return refuse(r, shown(normal_path(path)), "is a directory: name the new entry in the path");
        dir = node_dir_block(node);
        leaf = base;
        parent = normal_path(path);
        leaf_from_host = true;
    } else {
        LookupResult l = lookup_parent(r.fs.image, path, &dir, &leaf);
        if (l != LookupResult::kOk) return refuse(r, shown(normal_path(path)), lookup_reason(l));
        std::string full = normal_path(path);
        parent = full.substr(0, full.rfind('/'));
    }
    std::string shortened;
    if (o.shorten && leaf.size() > static_cast<std::size_t>(kNameMax)) {
        // A name given in the path has no host folder: it is shortened alone.
        std::string short_name = tilde_name(leaf, {});
        if (leaf_from_host && !shorten_host_name(r, host, leaf, &short_name)) return;
        shortened = (leaf_from_host ? host : shown(join_path(parent, leaf))) + " -> " + short_name + "\n";
        leaf = short_name;
    }
    const std::string what = shown(join_path(parent, leaf));
    HostKind kind = host == "-" ? HostKind::kRegular : host_kind(host.c_str(), true);
    if (kind == HostKind::kDirectory) {
        if (!a.has('r')) return refuse(r, host, "is a folder (put -r copies a tree)");
        if (!check_tree_in(r, host, dir, leaf, what, o.shorten, shortened)) return;
        put_tree(r, host, dir, leaf, what, o);
    } else {
        std::string bytes;
        long long mtime = 0;
        HostReadResult h = host == "-" ? host_read_stdin(kReadMost, bytes)
                                       : host_read_file(host.c_str(), true, kReadMost, bytes, &mtime);
        if (!host_read_ok(r, h, host, what) || !store_file(r, dir, leaf, bytes, what)) return;
        if (o.keep_times && host != "-") keep_time(r, dir, leaf, mtime);
    }
    if (r.status == kExitOk) r.out += shortened;
}

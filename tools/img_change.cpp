// korvel-img's commands that change the image in place (mkdir, rm, rmdir),
// and mkfs, which makes a new one.
#include <string>
#include <vector>

#include "fs/tree.h"
#include "os/storage.h"
#include "tools/img.h"

// Walks each operand one component at a time, with dir as the block of the directory reached so
// far. For mkdir -p /a/b/c where only /a exists, the first pass steps into /a, the second makes b
// in it and the third makes c in b. The first failure below the root ends the whole command.
void cmd_mkdir(Run& r, const Args& a) {
    for (const std::string& path : a.operands) {
        std::vector<std::string_view> parts;
        split_path(path, parts);
        std::string what = shown(normal_path(path));
        // The root has no components, so the loop below would do nothing; without -p that has to
        // be refused here. The remaining operands are still tried.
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
            // A last component that exists without -p is not caught here: it goes on to make_dir,
            // whose result supplies the refusal.
            if (exists && (!last || a.has('p'))) {
                if (!node_is_dir(node)) {
                    refuse(r, shown(walked), "not a directory");
                    return;
                }
                dir = node_dir_block(node);
                continue;
            }
            if (!exists && !last && !a.has('p')) {
                refuse(r, what, lookup_reason(LookupResult::kNotFound));
                return;
            }
            r.fs.current = dir;
            MakeDirResult m = make_dir(r.fs, name.c_str());
            if (m != MakeDirResult::kOk) {
                refuse(r, last ? what : shown(walked), make_dir_reason(m));
                return;
            }
            // The next component is made inside the directory just made, so its block has to be
            // looked up now.
            dir = block_of(r, dir, name);
        }
    }
}


namespace {

// Picks the removal by the entry's kind, so a caller that accepts only one kind must check it
// first. Leaves fs.current at the node's parent.
bool remove_node(Run& r, const TreeNode& node, const std::string& what) {
    // Copied out first, because the removal changes the image the entry lives in.
    std::string name = entry_name(node_entry(r.fs.image, node));
    r.fs.current = node.parent;
    if (node.kind == kKindDir) {
        RemoveDirResult d = remove_dir(r.fs, name.c_str());
        if (d == RemoveDirResult::kOk) return true;
        refuse(r, what, remove_dir_reason(d));
        return false;
    }
    DeleteFileResult f = delete_file(r.fs, name.c_str());
    if (f == DeleteFileResult::kOk) return true;
    refuse(r, what, delete_reason(f));
    return false;
}

}  // namespace

void cmd_rm(Run& r, const Args& a) {
    for (const std::string& path : a.operands) {
        TreeNode node;
        if (!find(r, path, &node)) return;
        std::string what = shown(normal_path(path));
        if (node.entry < 0) return refuse(r, what, "the root cannot be removed");
        if (node.kind == kKindDir && !a.has('r'))
            return refuse(r, what, "is a directory (rm -r removes it and all it holds)");
        // A directory entry that node_is_dir rejects is not walked; it goes straight to
        // remove_node.
        if (node.kind == kKindDir && node_is_dir(node)) {
            // Everything below it first, deepest first: the walk's order
            // backwards puts every entry before the directory holding it.
            std::vector<TreeItem> items;
            walk_tree(r.fs.image, node.block, normal_path(path), items);
            // Testing before the decrement lets the unsigned index stop at 0, and an empty list
            // runs no pass.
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
        // Without this test remove_node would delete a file.
        if (node.kind != kKindDir) return refuse(r, what, remove_dir_reason(RemoveDirResult::kNotDir));
        if (!remove_node(r, node, what)) return;
    }
}

void cmd_mkfs(Run& r, const Args& a) {
    const std::string& path = a.operands[0];
    // Held until the end, so the existence check and the write happen under one lock.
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
    // Every branch above falls through to here, so refusals also release both.
    close_disk(old);
    file_close(folder);
}

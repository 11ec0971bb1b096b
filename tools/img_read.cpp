// korvel-img's commands that only read the image: ls, tree, cat, stat, df,
// map and check.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/map.h"
#include "fs/tree.h"
#include "tools/img.h"

namespace {

// The commands append their answers to r.out and read the loaded image from r.fs.image. Those that
// take a path first turn it into a TreeNode with find and stop, or in cat's case go on to the next
// path, when that fails. ls and tree then read directory blocks through dir_at or let walk_tree
// flatten a subtree into a list in walk order, and the order of that list carries the nesting. cat
// collects its files before sending them in one call, and map renders a DiskMap as text or as an
// SVG file on the host.
void list_line(Run& r, const DirEntry& e, bool long_form) {
    bool dir = e.kind == kKindDir;
    std::string name = shown(entry_name(e)) + (dir ? "/" : "");
    if (!long_form) {
        r.out += name + "\n";
        return;
    }
    char buf[96];
    // Only the fixed columns pass through buf; the name is added outside it, so its length cannot
    // be cut by the 96 bytes.
    std::snprintf(buf, sizeof buf, "%c %8d  %-24s %6d  ", dir ? 'd' : '-', static_cast<int>(e.size),
                  created_text(e).c_str(), static_cast<int>(e.first_block));
    r.out += buf + name + "\n";
}

void list_directory(Run& r, int32_t block, bool long_form) {
    const DirBlock& d = dir_at(r.fs.image, block);
    // The slots before kFirstNamedEntry are left out of a listing, and a slot whose first_block is
    // kNoBlock counts as unused.
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].first_block != kNoBlock) list_line(r, d.entries[i], long_form);
}

// The chain from first as ranges of consecutive blocks: "83-85, 90".
std::string chain_ranges(const Image& img, int32_t first, int* blocks) {
    std::string out;
    *blocks = 0;
    // start and prev are the ends of the range still open. For 83, 84, 85, 90 the next two blocks
    // only move prev; 90 makes flush write "83-85" and opens a new range.
    int32_t start = kNoBlock, prev = kNoBlock;
    auto flush = [&]() {
        if (start == kNoBlock) return;
        if (!out.empty()) out += ", ";
        out += std::to_string(start);
        if (prev != start) out += "-" + std::to_string(prev);
    };
    // A first block outside the data area gives an empty text and a count of 0. The bound of
    // kBlockCount ends a chain that runs in a circle.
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
    // The last range has no later block to close it, so it is written here.
    flush();
    return out;
}

}  // namespace

void cmd_ls(Run& r, const Args& a) {
    std::string path = a.operands.empty() ? "/" : a.operands[0];
    TreeNode node;
    if (!find(r, path, &node)) return;
    bool long_form = a.has('l');
    if (!node_is_dir(node)) {
        // The entry says directory but its block does not hold one: it is refused, not listed as
        // if it were a file.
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
    // The starting directory is already printed, so an entry below that leads back to its block
    // must not print it again.
    listed[static_cast<std::size_t>(top)] = true;
    for (const TreeItem& t : items) {
        // Two entries can name the same directory block; the first in walk order gets the section.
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
    // Going backwards, follows[d] tells whether a later item of depth d exists in the same
    // directory. Cutting the vector to d + 1 drops the deeper flags, which belong to another
    // parent. Depths 0, 1, 1, 0 give last as no, no, yes, yes.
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
        // The items below this one come next in the list and read this flag to draw the bar of
        // their ancestor's column.
        open_above[d] = !last[i];
        std::string line;
        for (std::size_t k = 0; k < d; k++) line += open_above[k] ? "|   " : "    ";
        line += last[i] ? "`-- " : "|-- ";
        const DirEntry& e = node_entry(r.fs.image, t.node);
        // The slash and the count go by the entry's kind, so a directory whose block cannot be
        // read as one still counts as a directory.
        bool dir = t.node.kind == kKindDir;
        (dir ? dirs : files)++;
        r.out += line + shown(entry_name(e)) + (dir ? "/" : "") + "\n";
    }
    r.out += "\n" + counted(dirs, "directory", "directories") + ", " + counted(files, "file", "files") + "\n";
}


void cmd_stat(Run& r, const Args& a) {
    // The operand is read without a test, so the command needs at least one.
    const std::string& path = a.operands[0];
    TreeNode node;
    if (!find(r, path, &node)) return;
    const Image& img = r.fs.image;
    char buf[160];
    r.out += shown(normal_path(path)) + "\n";
    // The root has no entry in any directory, hence no slot, time or parent to print.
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
    // Joins all parts but the last: /a/b/c gives /a/b. Writing i + 1 on the left keeps an empty
    // list from wrapping below zero.
    for (std::size_t i = 0; i + 1 < parts.size(); i++) parent = join_path(parent, parts[i]);
    std::snprintf(buf, sizeof buf, " (block %d), slot %d\nfirst block: %d\n", static_cast<int>(node.parent),
                  node.entry, static_cast<int>(e.first_block));
    r.out += "directory:   " + shown(parent.empty() ? "/" : parent) + buf;
    if (dir) return;
    int blocks = 0;
    std::string ranges = chain_ranges(img, e.first_block, &blocks);
    int needed = blocks_for_size(e.size);
    std::string count = counted(blocks, "block", "blocks");
    if (blocks < needed) count += " of the " + std::to_string(needed) + " its size needs";
    r.out += "chain:       " + (ranges.empty() ? std::string("none") : ranges) + " (" + count + ")\n";
}

void cmd_df(Run& r, const Args&) {
    int free_blocks = count_free_blocks(r.fs.image);
    char buf[256];
    // Data blocks start at kFirstDataBlock, so that number is also the count of blocks in front of
    // them.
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
    // The report is written either way; the status lets a script tell an image with faults from
    // one without.
    if (report.fault_count > 0) r.status = kExitFailed;
}

// A path that fails is reported and skipped, and the files named after it are still sent.
void cmd_cat(Run& r, const Args& a) {
    std::vector<SentFile> files;
    for (const std::string& path : a.operands) {
        TreeNode node;
        if (!find(r, path, &node)) continue;
        if (node.kind == kKindDir) {
            refuse(r, shown(normal_path(path)), "is a directory");
            continue;
        }
        files.push_back({*entry_of(r, node), shown(normal_path(path))});
    }
    send_files(r, files);
}

void cmd_map(Run& r, const Args& a) {
    DiskMap map;
    build_map(r.fs.image, map);
    if (!a.long_given) {
        if (a.has_switch("--chains")) return refuse(r, "--chains", "draws on the picture only: give --svg FILE too");
        return map_text(map, r.out, a.has('w') ? kMapColumns : kMapTextColumns);
    }
    std::string svg;
    // The picture is finished in memory before the host folder is opened, so the folder is held
    // only for the write.
    map_svg(map, r.image_path, a.has_switch("--chains"), svg);
    std::string folder_path, base;
    split_host_path(a.long_value, &folder_path, &base);
    HostFolder folder = host_open_folder(folder_path.c_str());
    if (folder == kNoFolder) return refuse(r, a.long_value, host_error_text());
    write_host_file(r, folder, base, svg, true, a.long_value);
    host_close_folder(folder);
}

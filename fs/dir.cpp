// Directories: make, remove and list the subdirectories of the current
// directory. A subdirectory is one data block holding a DirBlock, named by a
// used entry of kind '1' in its parent.
#include <cstdio>
#include <cstring>

#include "fs/fs.h"

namespace {

// A stored text field, read no further than its own width.
std::string_view field_text(const char* field, std::size_t width) {
    return std::string_view(field, strnlen(field, width));
}

}  // namespace

// Returns 0; -4 for a backslash in the name, -6 for "." or "..", -1 for more
// than 8 characters, -2 when entries 2-16 are all used, -3 when the name is
// taken, -5 when no data block is free. The checks run in this order.
int make_dir(FsState& fs, const char* name) {
    if (std::strchr(name, '\\')) return -4;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return -6;
    std::size_t len = std::strlen(name);
    if (len > static_cast<std::size_t>(kNameMax)) return -1;
    DirBlock& d = current_dir(fs);
    int i = free_entry(d);
    if (i < 0) return -2;
    if (find_entry(d, kFirstNamedEntry, name) >= 0) return -3;
    int k = allocate_block(fs);
    if (k == kNoBlock) return -5;

    fill_entry(fs, d.entries[i], name, kKindDir, kDirRecordSize, k);
    // ".." is the block we stand in; its is_root tells a child of the root.
    init_dir_block(dir_at(fs, k), k, fs.current, fs.current == kRootBlock ? 1 : 0);
    d.dir_count = add_wrapping(d.dir_count, 1);
    return 0;
}

// Returns 0; -1 when no entry 2-16 has the name, -3 when it names a file, -2
// when the directory still holds an entry. An entry whose block is no data
// block names nothing that could be removed: -1.
int remove_dir(FsState& fs, const char* name) {
    DirBlock& d = current_dir(fs);
    int i = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return -1;
    DirEntry& e = d.entries[i];
    if (e.kind != kKindDir) return -3;
    int32_t child_block = e.link_block;
    if (!is_data_block(child_block)) return -1;
    const DirBlock& child = dir_at(fs, child_block);
    for (int j = kFirstNamedEntry; j < kDirEntries; j++)
        if (child.entries[j].link_block != kNoBlock) return -2;

    // The block checked empty is the one given back; its content stays.
    fat_entry(fs, child_block).state = kStateFree;
    clear_entry(e);
    d.dir_count = add_wrapping(d.dir_count, -1);
    return 0;
}

// One line per used entry 0-16 in slot order: the time of creation (four tabs
// for "." and ".."), the name, then the size of a file or <DIR>; then both
// totals.
void list_dir(FsState& fs, std::string& out) {
    const DirBlock& d = current_dir(fs);
    char number[16];
    for (int i = 0; i < kDirEntries; i++) {
        const DirEntry& e = d.entries[i];
        if (e.first_block == kNoBlock) continue;
        std::string_view name = field_text(e.name, sizeof e.name);
        if (name == "." || name == "..") {
            out += "\t\t\t\t";
        } else {
            out += field_text(e.created, sizeof e.created);
            out += '\t';
        }
        out += name;
        out += '\t';
        if (e.kind == kKindFile) {
            std::snprintf(number, sizeof number, "%d", static_cast<int>(e.size));
            out += number;
            out += "\t\t\n";
        } else {
            out += "\t<DIR>\t\n";
        }
    }
    std::snprintf(number, sizeof number, "%d", static_cast<int>(d.file_count));
    out += "\n\t\t  total file number:\t";
    out += number;
    out += '\n';
    std::snprintf(number, sizeof number, "%d", static_cast<int>(d.dir_count));
    out += "\t\ttotal direct number:\t";
    out += number;
    out += '\n';
}

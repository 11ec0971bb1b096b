#include "fs/dir.h"

#include <cstdio>
#include <cstring>

namespace {

// A stored text field, read no further than its own width.
std::string_view field_text(const char* field, std::size_t width) {
    return std::string_view(field, strnlen(field, width));
}

}  // namespace

MakeDirResult make_dir(FsState& fs, const char* name) {
    if (std::strchr(name, '\\')) return MakeDirResult::kBackslash;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return MakeDirResult::kDotName;
    std::size_t len = std::strlen(name);
    if (len > static_cast<std::size_t>(kNameMax)) return MakeDirResult::kNameTooLong;
    const DirBlock& d = current_dir(fs);
    int i = free_entry(d);
    if (i < 0) return MakeDirResult::kDirFull;
    if (find_entry(d, kFirstNamedEntry, name) >= 0) return MakeDirResult::kNameTaken;
    int32_t k = allocate_block(fs.image);
    if (k == kNoBlock) return MakeDirResult::kDiskFull;

    time_text(fs);
    DirBlock& w = edit_current_dir(fs);
    fill_entry(fs.image, w.entries[i], name, kKindDir, kDirRecordSize, k, fs.time_text);
    // ".." is the block we stand in; its is_root tells a child of the root.
    init_dir_block(edit_dir(fs.image, k), k, fs.current, fs.current == kRootBlock ? 1 : 0);
    w.dir_count = add_wrapping(w.dir_count, 1);
    return MakeDirResult::kOk;
}

RemoveDirResult remove_dir(FsState& fs, const char* name) {
    const DirBlock& d = current_dir(fs);
    int i = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return RemoveDirResult::kNotFound;
    const DirEntry& e = d.entries[i];
    if (e.kind != kKindDir) return RemoveDirResult::kNotDir;
    int32_t child_block = e.link_block;
    if (!is_data_block(child_block)) return RemoveDirResult::kNotFound;
    if (!is_empty_dir(dir_at(fs.image, child_block))) return RemoveDirResult::kNotEmpty;

    remove_entry(fs.image, fs.current, i);
    return RemoveDirResult::kOk;
}

// Each line: the time of creation (four tabs for "." and ".."), the name,
// then the size of a file or <DIR>.
void list_dir(const FsState& fs, std::string& out) {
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

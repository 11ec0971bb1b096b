#include "fs/dir.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// A stored text field, read no further than its own width.
std::string_view field_text(const char* field, std::size_t width) {
    return std::string_view(field, strnlen(field, width));
}

constexpr std::size_t kIntTextMost = 11;  // "-2147483648"
constexpr std::string_view kFileTotal = "\n\t\t  total file number:\t";
constexpr std::string_view kDirTotal = "\t\ttotal direct number:\t";
// The longest line: a whole created field, a tab, a whole name field, a tab,
// the longest size and "\t\t\n" (a directory's "\t<DIR>\t\n" is shorter).
constexpr std::size_t kLineMost = sizeof(DirEntry::created) + 1 + sizeof(DirEntry::name) + 1 + kIntTextMost + 3;
constexpr std::size_t kListingMost =
    kDirEntries * kLineMost + kFileTotal.size() + kDirTotal.size() + 2 * (kIntTextMost + 1);
static_assert(sizeof("\t<DIR>\t\n") - 1 <= kIntTextMost + 3);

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

namespace {

char* put_text(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// "%d" of the value, by hand.
char* put_number(char* at, int32_t value) { return std::to_chars(at, at + kIntTextMost, value).ptr; }

}  // namespace

// Each line: the time of creation (four tabs for "." and ".."), the name,
// then the size of a file or <DIR>. Written into a buffer that holds the
// longest listing, then appended at once: dir is the command run most.
void list_dir(const FsState& fs, std::string& out) {
    const DirBlock& d = current_dir(fs);
    char text[kListingMost];
    char* at = text;
    for (int i = 0; i < kDirEntries; i++) {
        const DirEntry& e = d.entries[i];
        if (e.first_block == kNoBlock) continue;
        std::string_view name(e.name, static_cast<std::size_t>(entry_name_length(e)));
        if (name == "." || name == "..") {
            at = put_text(at, "\t\t\t\t");
        } else {
            at = put_text(at, field_text(e.created, sizeof e.created));
            *at++ = '\t';
        }
        at = put_text(at, name);
        *at++ = '\t';
        if (e.kind == kKindFile) {
            at = put_number(at, e.size);
            at = put_text(at, "\t\t\n");
        } else {
            at = put_text(at, "\t<DIR>\t\n");
        }
    }
    at = put_text(at, kFileTotal);
    at = put_number(at, d.file_count);
    *at++ = '\n';
    at = put_text(at, kDirTotal);
    at = put_number(at, d.dir_count);
    *at++ = '\n';
    out.append(text, static_cast<std::size_t>(at - text));
}

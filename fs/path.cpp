#include "fs/path.h"

#include <string_view>

namespace {

// The directory an entry leads to, or -1 when the entry is no directory whose
// block could hold one. Sets *is_file when the entry names a file.
int32_t entered_block(const DirEntry& e, bool* is_file) {
    *is_file = e.kind != kKindDir;
    if (*is_file) return kNoBlock;
    return is_dir_block(e.first_block) ? e.first_block : kNoBlock;
}

// Resolves the components of rest (no empty component, no backslash at either
// end) from the directory in block `from`, setting *target.
ChangeDirResult resolve(const FsState& fs, int32_t from, std::string_view rest, int32_t* target) {
    int32_t d = from;
    for (;;) {
        std::size_t cut = rest.find('\\');
        bool last = cut == std::string_view::npos;
        std::string_view component = last ? rest : rest.substr(0, cut);
        if (component.empty()) return ChangeDirResult::kNotFound;
        // Only the last component may be "." or "..": the others are looked
        // up among entries 2 to 16.
        const DirBlock& dir = dir_at(fs.image, d);
        int i = find_entry(dir, last ? 0 : kFirstNamedEntry, component);
        if (i < 0) return ChangeDirResult::kNotFound;
        bool is_file = false;
        int32_t next = entered_block(dir.entries[i], &is_file);
        if (is_file) return ChangeDirResult::kNotDir;
        if (next == kNoBlock) return ChangeDirResult::kNotFound;
        d = next;
        if (last) break;
        rest.remove_prefix(cut + 1);
    }
    *target = d;
    return ChangeDirResult::kOk;
}

// The path of the directory in block d from the root, through the ".." entry
// of each directory and the entry of its parent that leads to it. False when
// that walk does not reach the root (an image written by other means).
bool path_from_root(const FsState& fs, int32_t d, std::string& out) {
    std::string reversed;  // the names from d upward, each behind a backslash, backwards
    for (int steps = 0; steps < kBlockCount; steps++) {
        if (d == kRootBlock) {
            out.assign("Root:");
            out.append(reversed.rbegin(), reversed.rend());
            return true;
        }
        int32_t parent = dir_at(fs.image, d).entries[1].first_block;
        if (!is_dir_block(parent)) return false;
        const DirBlock& p = dir_at(fs.image, parent);
        int i = kFirstNamedEntry;
        while (i < kDirEntries && !(p.entries[i].kind == kKindDir && p.entries[i].first_block == d)) i++;
        if (i == kDirEntries) return false;
        std::string_view name(p.entries[i].name, static_cast<std::size_t>(entry_name_length(p.entries[i])));
        reversed.append(name.rbegin(), name.rend());
        reversed += '\\';
        d = parent;
    }
    return false;
}

// The new path text for the argument arg, taken unresolved: "." keeps it, ".."
// cuts its last component (not at the root), an absolute path replaces all
// behind "Root:", a relative one is appended behind a backslash. Appending
// every relative step (p\.. again and again) would grow the text without end:
// a text that would pass kPathTextMost is written anew as the path from the
// root of the directory in block target (or left as it is, where the tree
// does not lead back to the root).
void update_path_text(FsState& fs, const std::string& arg, int32_t target) {
    if (arg == ".") return;
    if (arg == "..") {
        if (fs.current == kRootBlock) return;
        std::size_t cut = fs.path.rfind('\\');
        if (cut != std::string::npos) fs.path.erase(cut);
        return;
    }
    if (arg[0] == '\\') {
        fs.path = "Root:" + arg;
        return;
    }
    if (fs.path.size() + 1 + arg.size() > kPathTextMost) {
        std::string from_root;
        if (path_from_root(fs, target, from_root)) fs.path = from_root;
        return;
    }
    fs.path += '\\';
    fs.path += arg;
}

// Counts written by other means may be negative; entering a directory makes
// them 0 so that dir never shows a negative total.
void enter_dir(FsState& fs, int32_t block) {
    fs.current = block;
    const DirBlock& d = current_dir(fs);
    if (d.dir_count >= 0 && d.file_count >= 0) return;
    DirBlock& w = edit_current_dir(fs);
    if (w.dir_count < 0) w.dir_count = 0;
    if (w.file_count < 0) w.file_count = 0;
}

}  // namespace

ChangeDirResult find_dir(const FsState& fs, std::string_view path, int32_t* target) {
    if (path == "\\") {
        *target = kRootBlock;
        return ChangeDirResult::kOk;
    }
    if (path.find("\\\\") != std::string_view::npos) return ChangeDirResult::kDoubleBackslash;
    bool absolute = !path.empty() && path[0] == '\\';
    if (path.size() > 1 && path.back() == '\\') path.remove_suffix(1);
    if (absolute) path.remove_prefix(1);
    return resolve(fs, absolute ? kRootBlock : fs.current, path, target);
}

ChangeDirResult change_dir(FsState& fs, std::string& path) {
    if (path == "\\") {
        fs.path = "Root:";
        enter_dir(fs, kRootBlock);
        return ChangeDirResult::kOk;
    }
    if (path.find("\\\\") != std::string::npos) return ChangeDirResult::kDoubleBackslash;
    if (path.size() > 1 && path.back() == '\\') path.pop_back();
    int32_t target = kNoBlock;
    ChangeDirResult r = find_dir(fs, path, &target);
    if (r != ChangeDirResult::kOk) return r;
    update_path_text(fs, path, target);
    enter_dir(fs, target);
    return ChangeDirResult::kOk;
}

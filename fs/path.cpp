// cd: resolving a path through the directory tree and keeping the path text
// of the prompt in step with the current directory.
#include "fs/fs.h"

namespace {

// The directory an entry leads to, or -1 when the entry is no directory whose
// block could hold one. Sets *is_file when the entry names a file.
int32_t entered_block(const DirEntry& e, bool* is_file) {
    *is_file = e.kind != kKindDir;
    if (*is_file) return kNoBlock;
    return is_dir_block(e.first_block) ? e.first_block : kNoBlock;
}

// Resolves the components of rest (no empty component, no backslash at either
// end) from the directory in block `from`. Returns 0 and sets *target, or the
// refusal of change_dir.
int resolve(FsState& fs, int32_t from, std::string_view rest, int32_t* target) {
    int32_t d = from;
    for (;;) {
        std::size_t cut = rest.find('\\');
        bool last = cut == std::string_view::npos;
        std::string_view component = last ? rest : rest.substr(0, cut);
        if (component.empty()) return -1;
        // Only the last component may be "." or "..": the others are looked
        // up among entries 2 to 16.
        int i = find_entry(dir_at(fs, d), last ? 0 : kFirstNamedEntry, component);
        if (i < 0) return -1;
        bool is_file = false;
        int32_t next = entered_block(dir_at(fs, d).entries[i], &is_file);
        if (is_file) return -2;
        if (next == kNoBlock) return -1;
        d = next;
        if (last) break;
        rest.remove_prefix(cut + 1);
    }
    *target = d;
    return 0;
}

// The new path text for the argument arg, taken unresolved: "." keeps it, ".."
// cuts its last component (not at the root), an absolute path replaces all
// behind "Root:", a relative one is appended behind a backslash.
void update_path_text(FsState& fs, const std::string& arg) {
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
    fs.path += '\\';
    fs.path += arg;
}

// Counts written by other means may be negative; entering a directory makes
// them 0 so that dir never shows a negative total.
void clear_negative_counts(DirBlock& d) {
    if (d.dir_count < 0) d.dir_count = 0;
    if (d.file_count < 0) d.file_count = 0;
}

}  // namespace

// Makes the directory that path names current. Returns 0; -1 when a component
// is not found (a component of more than 8 characters never is), -2 when a
// component names a file, -3 for two backslashes in a row. One backslash at
// the end of path is removed from path itself; nothing else changes on a
// refusal. With p a subdirectory of the root and q one of p:
//
//   before          argument   after
//   Root:\p\q       \          Root:               (the root)
//   Root:           p\         Root:\p             (p)
//   Root:\p\q       ..         Root:\p             (p)
//   Root:\p         \p\q       Root:\p\q           (q)
//   Root:           p\..       Root:\p\..          (the root)
//   Root:\p\..      ..         Root:\p\..          (the root: nothing to cut)
//   Root:           ..\p       refused, -1         (".." only as the last component)
int change_dir(FsState& fs, std::string& path) {
    if (path == "\\") {
        fs.current = kRootBlock;
        fs.path = "Root:";
        clear_negative_counts(current_dir(fs));
        return 0;
    }
    if (path.find("\\\\") != std::string::npos) return -3;
    bool absolute = !path.empty() && path[0] == '\\';
    if (path.size() > 1 && path.back() == '\\') path.pop_back();
    std::string_view rest(path);
    if (absolute) rest.remove_prefix(1);
    int32_t target = kNoBlock;
    int r = resolve(fs, absolute ? kRootBlock : fs.current, rest, &target);
    if (r != 0) return r;
    update_path_text(fs, path);
    fs.current = target;
    clear_negative_counts(current_dir(fs));
    return 0;
}

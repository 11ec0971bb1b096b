#include "shell/completion.h"

#include "fs/fs.h"
#include "os/line_editor.h"
#include "shell/shell.h"

namespace {

// The command words offered; y is an answer, not a command to look for.
constexpr const char* kCompletedCommands[] = {
    "halt", "create", "open",  "close",    "write", "read",  "del",   "mkdir",
    "rmdir", "dir",   "cd",    "calculate", "time", "chpasswd", "help", "about", "format",
};
constexpr const char* kNameCommands[] = {"open", "close", "write", "read", "del", "rmdir", "cd"};
constexpr const char* kNewNameCommands[] = {"create", "mkdir"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view last_word(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1])) end--;
    std::size_t start = end;
    while (start > 0 && !is_blank(text[start - 1])) start--;
    return text.substr(start, end - start);
}

template <std::size_t N>
bool is_one_of(std::string_view word, const char* const (&words)[N]) {
    for (const char* w : words)
        if (word == w) return true;
    return false;
}

// The directory a cd path up to its last backslash leads to, found the way
// cd finds it; the current directory and path text stay as they were.
int32_t directory_of(Shell& sh, std::string_view path) {
    int32_t saved_current = sh.fs.current;
    std::string saved_path = sh.fs.path;
    std::string probe(path);
    int32_t found = change_dir(sh.fs, probe) == ChangeDirResult::kOk ? sh.fs.current : kNoBlock;
    sh.fs.current = saved_current;
    sh.fs.path = saved_path;
    return found;
}

void add_names(Shell& sh, int32_t dir, std::string_view lead, std::string_view prefix, bool dirs_only,
               std::vector<std::string>& matches) {
    if (!is_dir_block(dir)) return;
    const DirBlock& d = dir_at(sh.fs.image, dir);
    for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
        const DirEntry& e = d.entries[i];
        if (e.first_block == kNoBlock) continue;
        std::string_view name(e.name, static_cast<std::size_t>(entry_name_length(e)));
        if (name.empty() || (dirs_only && e.kind != kKindDir)) continue;
        if (name.substr(0, prefix.size()) == prefix) matches.push_back(std::string(lead) + std::string(name));
    }
}

void complete_through_editor(void* context, std::string_view before, std::string_view word,
                             std::vector<std::string>& matches) {
    complete_word(*static_cast<Shell*>(context), before, word, matches);
}

}  // namespace

void complete_word(Shell& sh, std::string_view before, std::string_view word, std::vector<std::string>& matches) {
    std::string_view command = last_word(before);
    if (is_one_of(command, kNewNameCommands)) return;
    if (!is_one_of(command, kNameCommands)) {
        for (const char* w : kCompletedCommands)
            if (std::string_view(w).substr(0, word.size()) == word) matches.push_back(w);
        return;
    }
    if (sh.fs.image.disk == nullptr) return;
    bool cd = command == "cd";
    std::size_t cut = word.rfind('\\');
    if (!cd || cut == std::string_view::npos) {
        add_names(sh, sh.fs.current, "", word, cd, matches);
        return;
    }
    int32_t dir = cut == 0 ? kNoBlock : directory_of(sh, word.substr(0, cut));
    add_names(sh, dir, word.substr(0, cut + 1), word.substr(cut + 1), true, matches);
}

void set_completion(Shell& sh) { line_editor_set_completion(complete_through_editor, &sh); }

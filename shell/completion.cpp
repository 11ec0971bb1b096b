#include "shell/completion.h"

#include "fs/fs.h"
#include "os/line_editor.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view last_word(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1])) end--;
    std::size_t start = end;
    while (start > 0 && !is_blank(text[start - 1])) start--;
    return text.substr(start, end - start);
}

// The directory a cd path up to its last backslash leads to, found the way
// cd finds it but only looked at: completion changes nothing of the image,
// the current directory or the path text.
int32_t directory_of(const Shell& sh, std::string_view path) {
    int32_t found = kNoBlock;
    return find_dir(sh.fs, path, &found) == ChangeDirResult::kOk ? found : kNoBlock;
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
    const CommandWord* command = find_command(last_word(before));
    Argument argument = command == nullptr ? Argument::kNone : command->argument;
    if (argument == Argument::kNewName) return;
    if (argument == Argument::kNone) {
        for (const CommandWord& c : kCommandTable)
            if (c.offered && std::string_view(c.word).substr(0, word.size()) == word) matches.push_back(c.word);
        return;
    }
    if (sh.fs.image.disk == nullptr) return;
    bool cd = argument == Argument::kDirPath;
    std::size_t cut = word.rfind('\\');
    if (!cd || cut == std::string_view::npos) {
        add_names(sh, sh.fs.current, "", word, cd, matches);
        return;
    }
    // A path that cd would refuse for its doubled backslash offers nothing;
    // one backslash at its start is the root.
    if (word.find("\\\\") != std::string_view::npos) return;
    int32_t dir = cut == 0 ? kRootBlock : directory_of(sh, word.substr(0, cut));
    add_names(sh, dir, word.substr(0, cut + 1), word.substr(cut + 1), true, matches);
}

void set_completion(Shell& sh) { line_editor_set_completion(complete_through_editor, &sh); }

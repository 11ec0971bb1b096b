/*
 * Resolves path texts to directory entries and lists subtrees. Both lookups split the path and
 * descend through every component but the last; lookup_path then searches for that last one, while
 * lookup_parent hands it back unsearched. A TreeNode holds block and slot numbers, not pointers,
 * so node_entry reads the directory again. The walk builds the same nodes straight from the slots,
 * and the remaining functions make text for display or test a name.
 */
#include "fs/tree.h"

#include <cstdio>
#include <bitset>

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Looks up one component in the directory in block dir.
bool find_child(const Image& img, int32_t dir, std::string_view name, TreeNode* node) {
    const DirBlock& d = dir_at(img, dir);
    int i = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return false;
    node->parent = dir;
    node->entry = i;
    // Any stored kind other than kKindDir counts as a file here, so a damaged kind byte never gets
    // an entry entered as a directory.
    node->kind = d.entries[i].kind == kKindDir ? kKindDir : kKindFile;
    node->block = d.entries[i].first_block;
    return true;
}

// Walks parts[0, count) from the root; every one of them must name a
// directory that can be entered. Sets *dir to the last one reached.
LookupResult descend(const Image& img, const std::vector<std::string_view>& parts, std::size_t count,
                     int32_t* dir) {
    // With count 0 the loop is skipped and the root is the answer: "/notes" has one component, so
    // its lookup searches the root directly.
    int32_t d = kRootBlock;
    for (std::size_t i = 0; i < count; i++) {
        TreeNode node;
        if (!find_child(img, d, parts[i], &node)) return LookupResult::kNotFound;
        // Must precede the use of node.block, which is copied from the entry unchecked and goes to
        // dir_at in the next round.
        if (!node_is_dir(node)) return LookupResult::kNotDir;
        d = node.block;
    }
    *dir = d;
    return LookupResult::kOk;
}

}  // namespace

// The parts are views into path, so the text behind path must outlive them.
void split_path(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i])) i++;
        std::size_t start = i;
        while (i < path.size() && !is_separator(path[i])) i++;
        if (i > start) parts.push_back(path.substr(start, i - start));
    }
}

LookupResult lookup_path(const Image& img, std::string_view path, TreeNode* node) {
    std::vector<std::string_view> parts;
    split_path(path, parts);
    // The root has to be handled first: with no parts, size() - 1 would wrap around and back()
    // would be undefined.
    if (parts.empty()) {
        *node = TreeNode{};
        return LookupResult::kOk;
    }
    int32_t dir = kNoBlock;
    LookupResult r = descend(img, parts, parts.size() - 1, &dir);
    if (r != LookupResult::kOk) return r;
    TreeNode found;
    if (!find_child(img, dir, parts.back(), &found)) return LookupResult::kNotFound;
    *node = found;
    return LookupResult::kOk;
}

LookupResult lookup_parent(const Image& img, std::string_view path, int32_t* dir, std::string* leaf) {
    std::vector<std::string_view> parts;
    split_path(path, parts);
    if (parts.empty()) {
        *dir = kRootBlock;
        leaf->clear();
        return LookupResult::kOk;
    }
    int32_t d = kNoBlock;
    LookupResult r = descend(img, parts, parts.size() - 1, &d);
    if (r != LookupResult::kOk) return r;
    *dir = d;
    // The leaf is neither looked up nor measured, so kOk does not say that it exists or fits an
    // entry.
    leaf->assign(parts.back());
    return LookupResult::kOk;
}

bool node_is_dir(const TreeNode& node) {
    if (node.entry < 0) return true;
    return node.kind == kKindDir && is_dir_block(node.block);
}

int32_t node_dir_block(const TreeNode& node) { return node.entry < 0 ? kRootBlock : node.block; }

const DirEntry& node_entry(const Image& img, const TreeNode& node) {
    return dir_at(img, node.parent).entries[node.entry];
}

std::string entry_name(const DirEntry& e) {
    return std::string(e.name, static_cast<std::size_t>(entry_name_length(e)));
}

std::string join_path(std::string_view prefix, std::string_view name) {
    // Dropping a lone "/" gives "/docs" instead of "//docs".
    std::string out(prefix == "/" ? std::string_view() : prefix);
    out += '/';
    out += name;
    return out;
}

void walk_tree(const Image& img, int32_t dir, const std::string& prefix, std::vector<TreeItem>& out) {
    if (!is_dir_block(dir)) return;
    // A directory being listed: its block, its path, the depth of its
    // entries and the next slot to look at. The stack holds the directories
    // from `dir` down to the one being listed.
    struct Frame {
        int32_t block;
        std::string path;
        int depth;
        int next;
    };
    std::bitset<kBlockCount> entered;
    entered.set(static_cast<std::size_t>(dir));
    std::vector<Frame> stack;
    stack.push_back({dir, prefix, 0, kFirstNamedEntry});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= kDirEntries) {
            stack.pop_back();
            continue;
        }
        // Advanced before any push, so the listing resumes at the following slot once a
        // subdirectory's frame is popped.
        int i = f.next++;
        const DirEntry& e = dir_at(img, f.block).entries[i];
        if (e.first_block == kNoBlock) continue;
        TreeNode node;
        node.parent = f.block;
        node.entry = i;
        node.kind = e.kind == kKindDir ? kKindDir : kKindFile;
        node.block = e.first_block;
        int depth = f.depth;
        out.push_back({join_path(f.path, entry_name(e)), node, depth});
        // The order matters: node_is_dir rejects blocks outside the directory range before test(),
        // which throws for an index beyond the bitset.
        if (!node_is_dir(node) || entered.test(static_cast<std::size_t>(node.block))) continue;
        entered.set(static_cast<std::size_t>(node.block));
        // push_back may move the frames and leave f dangling; the next round takes a new reference
        // from the top.
        stack.push_back({node.block, out.back().path, depth + 1, kFirstNamedEntry});  // f is not used after this
    }
}

std::string shown(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Where char is signed, bytes from 0x80 up are negative and would pass as control bytes
        // without this conversion.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string shown_char(char ch) {
    unsigned char u = static_cast<unsigned char>(ch);
    // Unlike in shown, bytes from 0x80 up become hex, as a single byte of a UTF-8 sequence is no
    // character.
    if (u >= 0x20 && u < 0x7f) return std::string("'") + ch + "'";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", u);
    return hex;
}

bool is_host_safe_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (is_separator(c)) return false;
    return true;
}

std::string counted(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

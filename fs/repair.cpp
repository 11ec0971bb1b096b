// The image mender. Four walks, each bounded by the blocks of the image:
// the directories (claiming their blocks), the files' chains (claiming
// theirs), the block table, and the lost chains. Every block is claimed at
// most once, so no step is quadratic.
#include "fs/repair.h"

#include <bitset>
#include <cstdio>
#include <cstring>
#include <set>

#include "fs/names.h"
#include "fs/tree.h"

namespace {

constexpr int kNobody = -1;     // owner: no entry reaches the block
constexpr int kDirOwner = -2;   // owner: a directory, the root or the reserved blocks
constexpr int kRootNode = 0;
constexpr int kShownDepth = 12; // components of a path shown in a line
constexpr int kFolderSlots = kDirEntries - kFirstNamedEntry;  // 15

struct Node {
    int parent;
    std::string name;   // as a terminal shows it
};

struct FileRec {
    int32_t dir;                  // the directory holding the entry
    int slot;                     // its index there
    int node;
    int32_t found_size;           // the size as the image held it
    std::vector<int32_t> blocks;  // the chain as mended so far
    bool gone = false;            // its entry was removed
};

struct Frame {
    int32_t block;
    int node;
    int slot;   // the next entry to visit
};

struct Repairer {
    Repairer(Image& i, RepairMode m, const char* t, RepairReport& r) : img(i), mode(m), now(t), report(r) {}
    Image& img;
    RepairMode mode;
    const char* now;
    RepairReport& report;
    std::vector<int> owner;                // per block: a file index, kNobody or kDirOwner
    std::vector<int> pos;                  // per block: its place in its owner's chain
    std::bitset<kBlockCount> was_free;     // state '0' when the repair began
    std::bitset<kBlockCount> walked_dir;   // a directory of the tree lives there
    bool dir_left = false;                 // a directory entry was left for kYes
    // No block below it is free: while the chains are mended no block is
    // freed, so each copy looks for free blocks from where the last ended.
    int32_t copy_from = kFirstDataBlock;
    std::vector<Node> nodes;
    std::vector<FileRec> files;            // in the order met
};

bool yes(const Repairer& r) { return r.mode == RepairMode::kYes; }

std::string num(long long n) { return std::to_string(n); }

void mend(Repairer& r, std::string line) {
    r.report.lines.push_back(std::move(line));
    r.report.mended++;
}

// Damage met under kPreen that only kYes mends.
void leave_for_yes(Repairer& r, std::string line) {
    r.report.lines.push_back(std::move(line) + "; left for -y");
    r.report.left++;
    r.report.left_for_yes++;
}

std::string path_of(const Repairer& r, int node) {
    if (node == kRootNode) return "/";
    std::vector<const std::string*> parts;
    int n = node;
    while (n != kRootNode && static_cast<int>(parts.size()) < kShownDepth) {
        parts.push_back(&r.nodes[static_cast<std::size_t>(n)].name);
        n = r.nodes[static_cast<std::size_t>(n)].parent;
    }
    std::string out = n == kRootNode ? "" : "/...";
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "/" + **it;
    return out;
}

int add_node(Repairer& r, int parent, const DirEntry& e) {
    r.nodes.push_back({parent, shown(entry_name(e))});
    return static_cast<int>(r.nodes.size()) - 1;
}

std::string quoted(const DirEntry& e) { return "\"" + shown(entry_name(e)) + "\""; }

long long blocks_needed(int32_t size) { return size <= 0 ? 1 : (static_cast<long long>(size) + kBlockSize - 1) / kBlockSize; }

bool size_fits(int32_t size, std::size_t length) {
    return size >= 0 && blocks_needed(size) == static_cast<long long>(length);
}

bool all_zero(const Image& img, int32_t block) {
    const unsigned char* bytes = block_bytes(img, block);
    for (int i = 0; i < kBlockSize; i++)
        if (bytes[i] != 0) return false;
    return true;
}

// Removes entry `slot` of directory `dir`, keeping its counts true.
void remove_entry(Repairer& r, int32_t dir, int slot) {
    DirBlock& d = edit_dir(r.img, dir);
    DirEntry& e = d.entries[slot];
    if (e.kind == kKindFile) d.file_count = add_wrapping(d.file_count, -1);
    if (e.kind == kKindDir) d.dir_count = add_wrapping(d.dir_count, -1);
    clear_entry(e);
}

// ---- Directories

// A block holds a directory when two of its own fields say so: "." named
// so or holding the block itself, and ".." named so or holding the parent.
bool looks_like_dir(const Image& img, int32_t block, int32_t parent) {
    const DirBlock& d = dir_at(img, block);
    bool dot = entry_name(d.entries[0]) == "." || d.entries[0].first_block == block;
    bool dotdot = entry_name(d.entries[1]) == ".." || d.entries[1].first_block == parent;
    return dot && dotdot;
}

void mend_dot_entry(Repairer& r, int32_t dir, int node, int index, const char* name, int32_t block) {
    const DirEntry& e = dir_at(r.img, dir).entries[index];
    int32_t is_root = block == kRootBlock ? 1 : 0;
    std::string changes;
    auto note = [&](const std::string& what) { changes += (changes.empty() ? "" : ", ") + what; };
    if (entry_name(e) != name) note("name " + quoted(e) + " set to \"" + name + "\"");
    if (e.kind != kKindDir) note("kind " + shown_char(e.kind) + " set to '1'");
    if (e.size != kDirRecordSize) note("size " + num(e.size) + " set to " + num(kDirRecordSize));
    if (e.first_block != block) note("first_block " + num(e.first_block) + " set to " + num(block));
    if (e.link_block != block) note("link_block " + num(e.link_block) + " set to " + num(block));
    if (e.is_root != is_root) note("is_root " + num(e.is_root) + " set to " + num(is_root));
    if (changes.empty()) return;
    DirEntry& w = edit_dir(r.img, dir).entries[index];
    std::memcpy(w.name, name, std::strlen(name) + 1);
    w.kind = kKindDir;
    w.size = kDirRecordSize;
    w.first_block = block;
    w.link_block = block;
    w.is_root = is_root;
    mend(r, path_of(r, node) + ": entry " + num(index) + " (\"" + name + "\"): " + changes);
}

bool entry_is_empty(const DirEntry& e) {
    return e.name[0] == '\0' && e.kind == kKindFile && e.size == 0 && e.link_block == kNoBlock && e.is_root == 0;
}

// The fields of used entries that are certain: is_root, link_block, the
// creation time's NUL and a directory's size.
void mend_used_entry(Repairer& r, int32_t dir, int node, int i) {
    const DirEntry& e = dir_at(r.img, dir).entries[i];
    std::string at = path_of(r, node) + ": entry " + num(i) + " (" + quoted(e) + "): ";
    if (e.is_root != 0) {
        mend(r, at + "is_root " + num(e.is_root) + " set to 0");
        edit_dir(r.img, dir).entries[i].is_root = 0;
    }
    if (e.link_block != e.first_block) {
        mend(r, at + "link_block " + num(e.link_block) + " set to its first_block " + num(e.first_block));
        edit_dir(r.img, dir).entries[i].link_block = e.first_block;
    }
    if (strnlen(e.created, sizeof e.created) == sizeof e.created) {
        mend(r, at + "creation time given its terminating NUL");
        edit_dir(r.img, dir).entries[i].created[sizeof e.created - 1] = '\0';
    }
    if (e.kind == kKindDir && e.size != kDirRecordSize) {
        mend(r, at + "size " + num(e.size) + " set to " + num(kDirRecordSize) + ", the size of a directory");
        edit_dir(r.img, dir).entries[i].size = kDirRecordSize;
    }
}

// A name for entry `self` of d from base: base itself when it is a good name
// no other entry holds (and no suffix is asked for), else its tilde_name
// among the names of the other entries.
std::string free_name(const DirBlock& d, int self, std::string base, bool suffix_always = false) {
    std::set<std::string> taken;
    for (int j = kFirstNamedEntry; j < kDirEntries; j++)
        if (j != self && d.entries[j].first_block != kNoBlock) taken.insert(entry_name(d.entries[j]));
    if (!suffix_always && !base.empty() && base.size() <= static_cast<std::size_t>(kNameMax) &&
        base.find('\0') == std::string::npos && taken.count(base) == 0)
        return base;
    return tilde_name(base, taken);
}

void mend_names(Repairer& r, int32_t dir, int node) {
    for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
        const DirBlock& d = dir_at(r.img, dir);
        const DirEntry& e = d.entries[i];
        if (e.first_block == kNoBlock) continue;
        int len = entry_name_length(e);
        std::string why;
        if (len == 0) why = "is in use but has an empty name";
        else if (len > kNameMax) why = "has a name of 9 bytes without its terminating NUL";
        else if (int j = find_entry(d, kFirstNamedEntry, entry_name(e)); j >= 0 && j < i)
            why = "has the name of entry " + num(j);
        if (why.empty()) continue;
        std::string at = path_of(r, node) + ": entry " + num(i) + " (" + quoted(e) + ") " + why;
        if (!yes(r)) {
            leave_for_yes(r, at);
            continue;
        }
        std::string base = len == 0 ? "NONAME" : std::string(e.name, static_cast<std::size_t>(len > kNameMax ? kNameMax : len));
        std::string name = free_name(d, i, base, true);
        DirEntry& w = edit_dir(r.img, dir).entries[i];
        std::memset(w.name, 0, sizeof w.name);
        std::memcpy(w.name, name.data(), name.size());
        mend(r, at + ": renamed \"" + shown(name) + "\"");
    }
}

void mend_counts(Repairer& r, int32_t dir, int node) {
    const DirBlock& d = dir_at(r.img, dir);
    int32_t files = 0;
    int32_t dirs = 0;
    for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
        if (d.entries[i].first_block == kNoBlock) continue;
        if (d.entries[i].kind == kKindFile) files++;
        if (d.entries[i].kind == kKindDir) dirs++;
    }
    if (d.file_count != files) {
        mend(r, path_of(r, node) + ": file_count " + num(d.file_count) + " set to " + num(files));
        edit_dir(r.img, dir).file_count = files;
    }
    if (d.dir_count != dirs) {
        mend(r, path_of(r, node) + ": dir_count " + num(d.dir_count) + " set to " + num(dirs));
        edit_dir(r.img, dir).dir_count = dirs;
    }
}

// What is certain in a directory reached from its parent, before its entries
// are visited.
void enter_dir(Repairer& r, int32_t block, int32_t parent, int node) {
    r.walked_dir.set(static_cast<std::size_t>(block));
    mend_dot_entry(r, block, node, 0, ".", block);
    mend_dot_entry(r, block, node, 1, "..", parent);
    for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
        const DirEntry& e = dir_at(r.img, block).entries[i];
        if (e.first_block != kNoBlock) {
            mend_used_entry(r, block, node, i);
        } else if (!entry_is_empty(e)) {
            mend(r, path_of(r, node) + ": free entry " + num(i) + " emptied (it held the name " + quoted(e) +
                        ", kind " + shown_char(e.kind) + ", size " + num(e.size) + ", link_block " +
                        num(e.link_block) + ")");
            clear_entry(edit_dir(r.img, block).entries[i]);
        }
    }
    mend_names(r, block, node);
    mend_counts(r, block, node);
}

// A subdirectory entry: entered when its block holds a directory that is not
// in the tree yet, removed (under kYes) otherwise.
void visit_subdir(Repairer& r, const Frame& f, int i, std::vector<Frame>& stack) {
    const DirEntry& e = dir_at(r.img, f.block).entries[i];
    int32_t b = e.first_block;
    std::string at = path_of(r, f.node) + ": entry " + num(i) + " (" + quoted(e) + ")";
    std::string why;
    if (!is_data_block(b)) why = "is a directory in block " + num(b) + ", which is not a data block";
    else if (r.owner[static_cast<std::size_t>(b)] != kNobody)
        why = "is a directory in block " + num(b) + ", which belongs to another directory";
    else if (!looks_like_dir(r.img, b, f.block)) why = "is a directory in block " + num(b) + ", which holds none";
    if (!why.empty()) {
        if (yes(r)) {
            mend(r, at + " " + why + ": entry removed");
            remove_entry(r, f.block, i);
        } else {
            leave_for_yes(r, at + " " + why);
            r.dir_left = true;
        }
        return;
    }
    r.owner[static_cast<std::size_t>(b)] = kDirOwner;
    int node = add_node(r, f.node, e);
    const FatEntry& fat = fat_entry(r.img, b);
    if (fat.state != kStateUsed) {
        mend(r, path_of(r, node) + ": block " + num(b) + " state " + shown_char(fat.state) +
                    " set to '1', in use by this directory");
        edit_fat_entry(r.img, b).state = kStateUsed;
    }
    if (fat.next != kNoBlock) {
        mend(r, path_of(r, node) + ": block " + num(b) + " next " + num(fat.next) +
                    " set to -1, a directory is one block");
        edit_fat_entry(r.img, b).next = kNoBlock;
    }
    enter_dir(r, b, f.block, node);
    stack.push_back({b, node, kFirstNamedEntry});
}

void walk_dirs(Repairer& r) {
    std::vector<Frame> stack;
    enter_dir(r, kRootBlock, kRootBlock, kRootNode);
    stack.push_back({kRootBlock, kRootNode, kFirstNamedEntry});
    while (!stack.empty()) {
        if (stack.back().slot == kDirEntries) {
            stack.pop_back();
            continue;
        }
        Frame f = stack.back();
        int i = stack.back().slot++;
        const DirEntry& e = dir_at(r.img, f.block).entries[i];
        if (e.first_block == kNoBlock) continue;
        if (e.kind == kKindFile) {
            r.files.push_back({f.block, i, add_node(r, f.node, e), e.size, {}});
        } else if (e.kind == kKindDir) {
            visit_subdir(r, f, i, stack);
        } else {
            std::string at = path_of(r, f.node) + ": entry " + num(i) + " (" + quoted(e) + ") has kind " +
                             shown_char(e.kind) + ", neither a file nor a directory";
            if (yes(r)) {
                mend(r, at + ": entry removed, its blocks are found as lost chains");
                remove_entry(r, f.block, i);
            } else {
                leave_for_yes(r, at);
            }
        }
    }
}

// ---- Files

enum class ChainEnd { kEnd, kLoop, kShared, kDirBlock, kFree, kBadNext };

DirEntry& edit_file_entry(Repairer& r, const FileRec& f) { return edit_dir(r.img, f.dir).entries[f.slot]; }
const DirEntry& file_entry(const Repairer& r, const FileRec& f) { return dir_at(r.img, f.dir).entries[f.slot]; }

std::string file_path(const Repairer& r, const FileRec& f) { return path_of(r, f.node); }

void claim(Repairer& r, int file, int32_t block) {
    FileRec& f = r.files[static_cast<std::size_t>(file)];
    r.owner[static_cast<std::size_t>(block)] = file;
    r.pos[static_cast<std::size_t>(block)] = static_cast<int>(f.blocks.size());
    f.blocks.push_back(block);
}

void end_chain_at(Repairer& r, int32_t block) { edit_fat_entry(r.img, block).next = kNoBlock; }

// Cuts a file's size down to what its chain holds, when it claims more.
void cut_size_to_chain(Repairer& r, FileRec& f, const char* why) {
    long long held = static_cast<long long>(f.blocks.size()) * kBlockSize;
    const DirEntry& e = file_entry(r, f);
    if (e.size <= held) return;
    mend(r, file_path(r, f) + ": size " + num(e.size) + " cut to " + num(held) + ", " + why);
    edit_file_entry(r, f).size = static_cast<int32_t>(held);
}

// The blocks of a shared tail that the loser's size needs beyond what it
// holds before the tail: all of them when its size is negative (it says
// nothing), none when what it holds before the tail covers its size.
std::size_t tail_needed(const Repairer& r, const FileRec& f, std::size_t tail) {
    int32_t size = file_entry(r, f).size;
    if (size < 0) return tail;
    long long need = blocks_needed(size) - static_cast<long long>(f.blocks.size());
    if (need <= 0) return 0;
    return static_cast<std::size_t>(need) < tail ? static_cast<std::size_t>(need) : tail;
}

// Gives the loser of a shared tail a copy of what its size needs of it when
// the free blocks suffice, else cuts it before the tail (removing its entry
// when nothing is left before it). What its size does not need is not
// copied: those bytes stay with the winner, so nothing is lost.
void settle_loser(Repairer& r, int loser, const std::vector<int32_t>& tail, int winner) {
    FileRec& f = r.files[static_cast<std::size_t>(loser)];
    std::string with = file_path(r, r.files[static_cast<std::size_t>(winner)]);
    long long offset = static_cast<long long>(f.blocks.size()) * kBlockSize;
    std::size_t wanted = tail_needed(r, f, tail.size());
    if (wanted == 0) {  // f.blocks is not empty: every size needs a block
        mend(r, file_path(r, f) + ": chain cut after block " + num(f.blocks.back()) + ", before the tail from block " +
                    num(tail.front()) + " that it shared with " + with + ", which its size " +
                    num(file_entry(r, f).size) + " does not need");
        end_chain_at(r, f.blocks.back());
        return;
    }
    if (count_free_blocks(r.img) >= static_cast<int>(wanted)) {
        int32_t prev = f.blocks.empty() ? kNoBlock : f.blocks.back();
        int32_t from = r.copy_from;
        int32_t first_copy = kNoBlock;
        for (std::size_t i = 0; i < wanted; i++) {
            int32_t c = allocate_block_from(r.img, from);
            from = c + 1;
            std::memcpy(overwrite_block(r.img, c), block_bytes(r.img, tail[i]), kBlockSize);
            FatEntry& fat = edit_fat_entry(r.img, c);
            fat.state = kStateUsed;
            fat.next = kNoBlock;
            if (prev == kNoBlock) {
                DirEntry& e = edit_file_entry(r, f);
                e.first_block = e.link_block = c;
            } else {
                edit_fat_entry(r.img, prev).next = c;
            }
            if (first_copy == kNoBlock) first_copy = c;
            claim(r, loser, c);
            prev = c;
        }
        r.copy_from = from;
        mend(r, file_path(r, f) + ": its bytes from " + num(offset) + " on were copied from a tail it shared with " +
                    with + " (" + num(static_cast<long long>(wanted)) + (wanted == 1 ? " block" : " blocks") +
                    " from block " + num(tail.front()) + ") into free blocks from block " + num(first_copy));
        return;
    }
    if (f.blocks.empty()) {
        mend(r, file_path(r, f) + ": its whole chain is shared with " + with +
                    ", which keeps it, and too few blocks are free for a copy: entry removed");
        remove_entry(r, f.dir, f.slot);
        f.gone = true;
        return;
    }
    mend(r, file_path(r, f) + ": chain cut after block " + num(f.blocks.back()) + ", before the tail from block " +
                num(tail.front()) + " that it shared with " + with + " (too few blocks are free for a copy)");
    end_chain_at(r, f.blocks.back());
    cut_size_to_chain(r, f, "the bytes its chain holds");
}

// File k's chain ran into block b of file x's chain: from b on they are one
// tail. It goes to the one whose size fits it (x, met first, when both or
// neither fit).
void settle_shared(Repairer& r, int k, int32_t b) {
    int x = r.owner[static_cast<std::size_t>(b)];
    FileRec& fx = r.files[static_cast<std::size_t>(x)];
    FileRec& fk = r.files[static_cast<std::size_t>(k)];
    std::size_t at = static_cast<std::size_t>(r.pos[static_cast<std::size_t>(b)]);
    std::vector<int32_t> tail(fx.blocks.begin() + static_cast<std::ptrdiff_t>(at), fx.blocks.end());
    bool x_fits = size_fits(fx.found_size, fx.blocks.size());
    bool k_fits = size_fits(fk.found_size, fk.blocks.size() + tail.size());
    if (k_fits && !x_fits) {
        fx.blocks.resize(at);
        for (int32_t t : tail) claim(r, k, t);
        settle_loser(r, x, tail, k);
    } else {
        settle_loser(r, k, tail, x);
    }
}

// The length rules, once the chain is whole: a negative size, a size beyond
// the chain, a chain beyond its size.
void mend_length(Repairer& r, FileRec& f) {
    if (f.gone) return;
    long long held = static_cast<long long>(f.blocks.size()) * kBlockSize;
    const DirEntry& e = file_entry(r, f);
    if (e.size < 0) {
        mend(r, file_path(r, f) + ": negative size " + num(e.size) + " set to " + num(held) +
                    ", its chain's length times 1024");
        edit_file_entry(r, f).size = static_cast<int32_t>(held);
        return;
    }
    cut_size_to_chain(r, f, "the bytes its chain holds");
    std::size_t needed = static_cast<std::size_t>(blocks_needed(file_entry(r, f).size));
    if (f.blocks.size() <= needed) return;
    mend(r, file_path(r, f) + ": chain of " + num(static_cast<long long>(f.blocks.size())) + " blocks cut after block " +
                num(f.blocks[needed - 1]) + ", the last that its size " + num(file_entry(r, f).size) +
                " needs; the blocks after it are no longer its");
    end_chain_at(r, f.blocks[needed - 1]);
    for (std::size_t i = needed; i < f.blocks.size(); i++) r.owner[static_cast<std::size_t>(f.blocks[i])] = kNobody;
    f.blocks.resize(needed);
}

std::string end_reason(ChainEnd end, int32_t next) {
    switch (end) {
    case ChainEnd::kLoop: return "loops back to block " + num(next);
    case ChainEnd::kDirBlock: return "runs into block " + num(next) + ", which holds a directory";
    case ChainEnd::kFree: return "runs into block " + num(next) + ", which is free";
    case ChainEnd::kBadNext: return "runs to " + num(next) + ", which is not a data block";
    case ChainEnd::kEnd:
    case ChainEnd::kShared: break;
    }
    return "";
}

void repair_file(Repairer& r, int k) {
    FileRec& f = r.files[static_cast<std::size_t>(k)];
    int32_t first = file_entry(r, f).first_block;
    std::string at = file_path(r, f);
    std::string why;
    if (!is_data_block(first)) why = "starts at block " + num(first) + ", which is not a data block";
    else if (r.was_free.test(static_cast<std::size_t>(first))) why = "starts at block " + num(first) + ", which is free";
    else if (r.owner[static_cast<std::size_t>(first)] == kDirOwner)
        why = "starts at block " + num(first) + ", which holds a directory";
    if (!why.empty()) {
        if (yes(r)) {
            mend(r, at + " " + why + ": entry removed");
            remove_entry(r, f.dir, f.slot);
            f.gone = true;
        } else {
            leave_for_yes(r, at + " " + why);
        }
        return;
    }
    ChainEnd end = ChainEnd::kEnd;
    int32_t b = first;
    // Each turn claims a block or ends the walk.
    for (;;) {
        std::size_t i = static_cast<std::size_t>(b);
        if (r.was_free.test(i)) end = ChainEnd::kFree;
        else if (r.owner[i] == k) end = ChainEnd::kLoop;
        else if (r.owner[i] >= 0) end = ChainEnd::kShared;
        else if (r.owner[i] == kDirOwner) end = ChainEnd::kDirBlock;
        if (end != ChainEnd::kEnd) break;
        claim(r, k, b);
        int32_t next = fat_entry(r.img, b).next;
        if (next == kNoBlock) break;
        if (!is_data_block(next)) {
            end = ChainEnd::kBadNext;
            b = next;
            break;
        }
        b = next;
    }
    if (end == ChainEnd::kShared) {
        std::string line = at + ": block " + num(b) + " of its chain also belongs to " +
                           file_path(r, r.files[static_cast<std::size_t>(r.owner[static_cast<std::size_t>(b)])]);
        if (!yes(r)) {
            leave_for_yes(r, line);
            return;
        }
        settle_shared(r, k, b);
    } else if (end != ChainEnd::kEnd) {
        std::string line = at + ": its chain " + end_reason(end, b);
        if (!yes(r)) {
            leave_for_yes(r, line);
            return;
        }
        mend(r, line + ": cut after block " + num(f.blocks.back()));
        end_chain_at(r, f.blocks.back());
        cut_size_to_chain(r, f, "the bytes its chain holds");
    }
    if (yes(r)) {
        mend_length(r, f);
        return;
    }
    const DirEntry& e = file_entry(r, f);
    if (e.size < 0) leave_for_yes(r, at + ": negative size " + num(e.size));
    else if (!size_fits(e.size, f.blocks.size()))
        leave_for_yes(r, at + ": its chain holds " + num(static_cast<long long>(f.blocks.size())) +
                             " blocks, but a size of " + num(e.size) + " needs " + num(blocks_needed(e.size)));
}

// ---- The block table

void mend_table(Repairer& r) {
    for (int32_t b = 0; b < kBlockCount; b++) {
        const FatEntry& fat = fat_entry(r.img, b);
        std::string at = "block " + num(b) + ": ";
        if (b < kFirstDataBlock) {
            if (fat.state != kStateUsed) {
                mend(r, at + "state " + shown_char(fat.state) + " set to '1', blocks 0 to 81 are always in use");
                edit_fat_entry(r.img, b).state = kStateUsed;
            }
            continue;
        }
        if (fat.state == kStateFree) {
            if (fat.next != kNoBlock) {
                mend(r, at + "free, next " + num(fat.next) + " set to -1");
                edit_fat_entry(r.img, b).next = kNoBlock;
            }
            continue;
        }
        if (fat.state == kStateUsed) continue;
        if (r.owner[static_cast<std::size_t>(b)] != kNobody) {
            mend(r, at + "state " + shown_char(fat.state) + " set to '1', in use by a chain that reaches it");
            edit_fat_entry(r.img, b).state = kStateUsed;
        } else if (!r.dir_left && all_zero(r.img, b)) {
            mend(r, at + "state " + shown_char(fat.state) + " set to '0', free: no chain reaches it and it holds only zero bytes");
            FatEntry& w = edit_fat_entry(r.img, b);
            w.state = kStateFree;
            w.next = kNoBlock;
        } else {
            mend(r, at + "state " + shown_char(fat.state) + " set to '1', in use: it holds bytes; no chain reaches it");
            edit_fat_entry(r.img, b).state = kStateUsed;
        }
    }
}

// ---- Lost chains

struct LostChain {
    std::vector<int32_t> blocks;
    int32_t cut_next = kNoBlock;   // what the last block's next held, when it was not -1
};

void find_lost_chains(Repairer& r, std::vector<LostChain>& out) {
    std::vector<char> lost(kBlockCount, 0);
    std::vector<char> has_pred(kBlockCount, 0);
    std::vector<char> seen(kBlockCount, 0);
    for (int32_t b = kFirstDataBlock; b < kBlockCount; b++)
        lost[static_cast<std::size_t>(b)] =
            fat_entry(r.img, b).state == kStateUsed && r.owner[static_cast<std::size_t>(b)] == kNobody;
    for (int32_t b = kFirstDataBlock; b < kBlockCount; b++) {
        int32_t n = fat_entry(r.img, b).next;
        if (lost[static_cast<std::size_t>(b)] && is_data_block(n) && lost[static_cast<std::size_t>(n)])
            has_pred[static_cast<std::size_t>(n)] = 1;
    }
    auto follow = [&](int32_t head) {
        LostChain c;
        int32_t b = head;
        seen[static_cast<std::size_t>(b)] = 1;
        c.blocks.push_back(b);
        for (;;) {
            int32_t n = fat_entry(r.img, b).next;
            if (is_data_block(n) && lost[static_cast<std::size_t>(n)] && !seen[static_cast<std::size_t>(n)]) {
                seen[static_cast<std::size_t>(n)] = 1;
                c.blocks.push_back(n);
                b = n;
                continue;
            }
            c.cut_next = n;
            break;
        }
        out.push_back(std::move(c));
    };
    // Heads first; what is left lies on loops, each started at its lowest block.
    for (int32_t b = kFirstDataBlock; b < kBlockCount; b++)
        if (lost[static_cast<std::size_t>(b)] && !has_pred[static_cast<std::size_t>(b)]) follow(b);
    for (int32_t b = kFirstDataBlock; b < kBlockCount; b++)
        if (lost[static_cast<std::size_t>(b)] && !seen[static_cast<std::size_t>(b)]) follow(b);
}

std::string chain_text(const LostChain& c) {
    return "lost chain of " + num(static_cast<long long>(c.blocks.size())) +
           (c.blocks.size() == 1 ? " block" : " blocks") + " from block " + num(c.blocks.front());
}

std::string cut_text(const LostChain& c) {
    if (c.cut_next == kNoBlock) return "";
    return "; its last block's next " + num(c.cut_next) + " set to -1";
}

// Folders needed below FOUND to hold n files when FOUND has `slots` free
// entries; sets *depth to the levels of folders.
long long folders_below(long long n, long long slots, int* depth) {
    *depth = 0;
    if (n <= slots) return 0;
    long long per = 1;
    while (slots * per * kFolderSlots < n) {
        per *= kFolderSlots;
        ++*depth;
    }
    ++*depth;
    long long total = 0;
    long long span = kFolderSlots;
    for (int level = 1; level <= *depth; level++, span *= kFolderSlots) total += (n + span - 1) / span;
    return total;
}

struct Found {
    int32_t block = kNoBlock;   // FOUND's block once it is there
    int node = kRootNode;
    bool exists = false;        // a directory of that name is in the tree
    int slot = -1;              // the root entry it takes when made
    std::string name;
};

// FOUND, or FOUND1, FOUND2... when the name is taken by something other
// than a directory of the tree.
Found find_found(Repairer& r) {
    Found f;
    const DirBlock& root = dir_at(r.img, kRootBlock);
    for (int n = 0; n < 100; n++) {
        std::string name = n == 0 ? "FOUND" : "FOUND" + num(n);
        int i = find_entry(root, kFirstNamedEntry, name);
        if (i < 0) {
            f.name = name;
            f.slot = free_entry(root);
            return f;
        }
        const DirEntry& e = root.entries[i];
        if (e.kind == kKindDir && is_dir_block(e.first_block) && r.walked_dir.test(static_cast<std::size_t>(e.first_block))) {
            f.name = name;
            f.exists = true;
            f.block = e.first_block;
            f.slot = i;
            return f;
        }
    }
    return f;
}

int free_slots(const DirBlock& d) {
    int n = 0;
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].first_block == kNoBlock) n++;
    return n;
}

void set_entry(DirEntry& e, const std::string& name, char kind, int32_t size, int32_t block, const char* now) {
    std::memset(e.name, 0, sizeof e.name);
    std::memcpy(e.name, name.data(), name.size());
    std::memcpy(e.created, now, sizeof e.created);
    e.created[sizeof e.created - 1] = '\0';
    e.kind = kind;
    e.size = size;
    e.first_block = block;
    e.link_block = block;
    e.is_root = 0;
}

// Makes a directory `name` in dir, in a free block; returns its block.
int32_t make_folder(Repairer& r, int32_t dir, const std::string& path, const std::string& wanted, std::string* made_path) {
    int32_t b = allocate_block(r.img);
    FatEntry& fat = edit_fat_entry(r.img, b);
    fat.state = kStateUsed;
    fat.next = kNoBlock;
    DirBlock& d = edit_dir(r.img, dir);
    int slot = free_entry(d);
    std::string name = free_name(d, -1, wanted);
    set_entry(d.entries[slot], name, kKindDir, kDirRecordSize, b, r.now);
    d.dir_count = add_wrapping(d.dir_count, 1);
    init_dir_block(edit_dir(r.img, b), b, dir, dir == kRootBlock ? 1 : 0);
    *made_path = join_path(path == "/" ? "" : path, name);
    mend(r, *made_path + ": directory made in block " + num(b) + " for lost chains");
    return b;
}

void place_file(Repairer& r, int32_t dir, const std::string& path, const LostChain& c) {
    if (c.cut_next != kNoBlock) end_chain_at(r, c.blocks.back());
    DirBlock& d = edit_dir(r.img, dir);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "B%07d", c.blocks.front());
    std::string name = free_name(d, -1, wanted);
    int32_t size = static_cast<int32_t>(c.blocks.size()) * kBlockSize;
    int slot = free_entry(d);
    if (slot < 0) {  // not reached: the folders are counted to hold every file
        r.report.lines.push_back(chain_text(c) + " stays lost: no free entry in " + path);
        r.report.left++;
        return;
    }
    set_entry(d.entries[slot], name, kKindFile, size, c.blocks.front(), r.now);
    d.file_count = add_wrapping(d.file_count, 1);
    mend(r, chain_text(c) + " reconnected as " + join_path(path == "/" ? "" : path, name) + ", size " + num(size) +
                " (its length times 1024)" + cut_text(c));
}

// Places chains [lo, hi) in dir, in folders `levels` deep.
void fill_folder(Repairer& r, int32_t dir, const std::string& path, const std::vector<LostChain>& chains, std::size_t lo,
                 std::size_t hi, int levels) {
    if (levels == 0) {
        for (std::size_t i = lo; i < hi; i++) place_file(r, dir, path, chains[i]);
        return;
    }
    std::size_t per = 1;
    for (int l = 0; l < levels; l++) per *= kFolderSlots;
    int n = 1;
    for (std::size_t c = lo; c < hi; c += per, n++) {
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, "D%02d", n);
        std::string sub_path;
        int32_t sub = make_folder(r, dir, path, wanted, &sub_path);
        fill_folder(r, sub, sub_path, chains, c, c + per < hi ? c + per : hi, levels - 1);
    }
}

void reconnect(Repairer& r, std::vector<LostChain>& chains) {
    if (chains.empty()) return;
    Found found = find_found(r);
    long long slots = 0;
    if (found.exists) slots = free_slots(dir_at(r.img, found.block));
    else if (found.slot >= 0) slots = kFolderSlots;
    long long room = count_free_blocks(r.img) - (found.exists ? 0 : 1);
    long long n = static_cast<long long>(chains.size());
    int depth = 0;
    if (slots == 0 || room < 0) n = 0;
    while (n > 0 && folders_below(n, slots, &depth) > room) n--;
    if (n > 0) {
        std::string path = "/" + found.name;
        if (!found.exists) found.block = make_folder(r, kRootBlock, "/", found.name, &path);
        folders_below(n, slots, &depth);
        fill_folder(r, found.block, path, chains, 0, static_cast<std::size_t>(n), depth);
    }
    for (std::size_t i = static_cast<std::size_t>(n); i < chains.size(); i++) {
        r.report.lines.push_back(chain_text(chains[i]) + " stays lost: no room for it under /" + found.name);
        r.report.left++;
    }
}

void mend_lost_chains(Repairer& r) {
    // The blocks of a directory left as it is may be among them: what is
    // lost is known only once kYes has settled that directory.
    if (r.dir_left) {
        leave_for_yes(r, "lost chains are not looked for while a directory entry is left as it is");
        return;
    }
    std::vector<LostChain> chains;
    find_lost_chains(r, chains);
    std::vector<LostChain> kept;
    for (LostChain& c : chains) {
        bool zero = true;
        for (int32_t b : c.blocks) zero = zero && all_zero(r.img, b);
        if (!zero) {
            kept.push_back(std::move(c));
            continue;
        }
        for (int32_t b : c.blocks) {
            FatEntry& fat = edit_fat_entry(r.img, b);
            fat.state = kStateFree;
            fat.next = kNoBlock;
        }
        mend(r, chain_text(c) + " holds only zero bytes: freed");
    }
    reconnect(r, kept);
}

}  // namespace

RepairResult repair_image(Image& img, RepairMode mode, const char* now, RepairReport& report) {
    report = RepairReport{};
    Repairer r(img, mode, now, report);
    r.owner.assign(kBlockCount, kNobody);
    r.pos.assign(kBlockCount, 0);
    for (int32_t b = 0; b < kFirstDataBlock; b++) r.owner[static_cast<std::size_t>(b)] = kDirOwner;
    for (int32_t b = kFirstDataBlock; b < kBlockCount; b++)
        r.was_free.set(static_cast<std::size_t>(b), fat_entry(img, b).state == kStateFree);
    r.nodes.push_back({kRootNode, ""});
    walk_dirs(r);
    for (std::size_t k = 0; k < r.files.size(); k++) repair_file(r, static_cast<int>(k));
    mend_table(r);
    mend_lost_chains(r);
    return report.left == 0 ? RepairResult::kMended : RepairResult::kLeft;
}

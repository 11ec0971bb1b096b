// The image checker. One walk of the directory tree from the root claims
// every block that a directory or a file's chain holds; a scan of the block
// table then finds the blocks in use that nobody claimed.
#include "fs/check.h"

#include <cstdio>
#include <cstring>

#include "fs/tree.h"

namespace {

// Compares a disk image with its format and turns each broken rule it meets into a sentence in a
// CheckReport. walk_image drives the work: it seeds the ownership array and a stack of
// directories, check_dir examines one directory at a time and hands its entries to check_file and
// check_subdir, and check_block_table runs last because it reads the finished ownership. All steps
// share one Checker, whose node indexes serve both as owner marks and as the source of names in
// sentences. check_fs_state goes on to compare the session's current directory and open-file slots
// with the files and directories the walk collected, so it needs the walk done first.
constexpr int kNobody = -1;

// Components of a path shown in a sentence; deeper paths show their last ones.
constexpr int kShownDepth = 12;

// A file or directory reached in the walk. Paths are built from the nodes
// only when a sentence needs one, so that a deep tree costs no more memory
// than a wide one.
struct Node {
    // Following parents from a node ends at the root, because a node is added only after the
    // directory that holds it.
    int parent;         // node index; the root is its own parent
    std::string name;   // as shown()
    bool dir;
};

// A directory whose block is already claimed but whose entries have not been read yet.
struct PendingDir {
    int32_t block;
    int32_t parent;     // the block its ".." must hold
    int node;
};

// Kept for the open-slot checks, which run after the walk and look files up by first block. A file
// is recorded even when its first block is out of range.
struct FileSeen {
    int32_t first_block;
    // Raw bytes rather than the shown form, because check_open_slot compares them with the raw
    // name in a slot.
    std::string name;   // the stored bytes
    int32_t size;
    int node;
};

// These two indexes must match the order in which walk_image pushes its first nodes.
constexpr int kRootNode = 0;
constexpr int kTableNode = 1;

// The walk reads the owners of blocks thousands of times per check: a plain
// array indexed by block number, so that an unoptimised build checks quickly too.
struct Checker {
    // Holds references only, so the image and the report must outlive the Checker.
    Checker(const Image& i, CheckReport& r) : img(i), report(r) {}
    const Image& img;
    CheckReport& report;
    std::vector<int> owners;
    // Points into owners, so owners must not be resized once walk_image has set this.
    int* owner = nullptr;               // per block: the node that claimed it, or kNobody
    std::vector<Node> nodes;
    // Set when check_dir reads the block, so a block claimed by a file or by the table stays 0.
    std::vector<char> is_dir;           // per block: a directory of the tree lives there
    std::vector<FileSeen> files;
    std::vector<PendingDir> pending;
};

// Counts past the limit but stops storing: 250 faults leave 200 sentences and a fault_count of
// 250.
void fault(Checker& c, std::string sentence) {
    c.report.fault_count++;
    if (static_cast<int>(c.report.faults.size()) < kCheckMaxReported)
        c.report.faults.push_back(std::move(sentence));
}

std::string num(long long n) { return std::to_string(n); }

// Accepts the table and root blocks too, unlike the data block tests, which begin at
// kFirstDataBlock; the root is a valid current directory.
bool in_image(int32_t block) { return block >= 0 && block < kBlockCount; }

// The returned index stays valid for the whole check, while a reference to a Node may dangle after
// the next push.
int add_node(Checker& c, int parent, std::string name, bool dir) {
    c.nodes.push_back({parent, std::move(name), dir});
    return static_cast<int>(c.nodes.size()) - 1;
}

// "/p/q", as the tools write paths, or "/.../x/y" for a path deeper than
// kShownDepth.
std::string path_of(const Checker& c, int node) {
    // Collected from the node upwards, then written in reverse. The pointers hold because no node
    // is added meanwhile.
    std::vector<const std::string*> parts;
    int n = node;
    while (n != kRootNode && static_cast<int>(parts.size()) < kShownDepth) {
        parts.push_back(&c.nodes[n].name);
        n = c.nodes[n].parent;
    }
    // With 12 components the loop has just reached the root, so the path is complete; with 14 it
    // stops two short of it and the last 12 follow "/...".
    std::string out = n == kRootNode ? "" : "/...";
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "/" + **it;
    return out.empty() ? "/" : out;
}

// "file /a", "directory /p", "the root directory".
std::string label_of(const Checker& c, int node) {
    if (node == kRootNode) return "the root directory";
    // Needs its own case: the table's node has an empty name and the root as parent, so it would
    // otherwise read as a file.
    if (node == kTableNode) return "the block table";
    return (c.nodes[node].dir ? "directory " : "file ") + path_of(c, node);
}

// A stored text as it is shown: at most `width` bytes, up to its NUL.
std::string shown_field(const char* field, std::size_t width) {
    // The length is bounded by the field because a damaged image may hold no NUL in it.
    return shown(std::string_view(field, strnlen(field, width)));
}

std::size_t name_length(const DirEntry& e) { return static_cast<std::size_t>(entry_name_length(e)); }

std::string quoted_name(const DirEntry& e) { return "\"" + shown_field(e.name, sizeof e.name) + "\""; }

bool same_name(const DirEntry& a, const DirEntry& b) {
    // Equal lengths are required first; comparing n bytes alone would make "ab" match "abc".
    std::size_t n = name_length(a);
    return n == name_length(b) && std::memcmp(a.name, b.name, n) == 0;
}

// "directory /p: entry 3", and with the entry's name behind it.
std::string entry_at(const Checker& c, int node, int index) {
    return label_of(c, node) + ": entry " + num(index);
}
std::string entry_at(const Checker& c, int node, int index, const DirEntry& e) {
    return entry_at(c, node, index) + " (" + quoted_name(e) + ")";
}

// Entry 0 or 1 of a directory: always in use, named "." or "..", a directory
// entry of size 892 holding `block`, with is_root 1 exactly when that block is
// the root.
void check_dot_entry(Checker& c, int node, const DirEntry& e, int index, const char* name,
                     int32_t block) {
    // A lambda, so that the text is built only when there is a fault to report. It shows the
    // expected name, not the stored one.
    auto at = [&] { return entry_at(c, node, index) + " (\"" + name + "\")"; };
    // A free entry gets this one sentence; its other fields would only repeat the same damage.
    if (e.first_block == kNoBlock) {
        fault(c, at() + " is free, but it is always in use");
        return;
    }
    std::size_t len = std::strlen(name);
    if (name_length(e) != len || std::memcmp(e.name, name, len) != 0)
        fault(c, entry_at(c, node, index) + " is named " + quoted_name(e) + " instead of \"" + name + "\"");
    if (e.kind != kKindDir)
        fault(c, at() + " has kind " + shown_char(e.kind) + " instead of '1' (a directory)");
    if (e.size != kDirRecordSize)
        fault(c, at() + " has size " + num(e.size) + " instead of " + num(kDirRecordSize));
    const char* whose = index == 0 ? "its own block " : "its parent's block ";
    if (e.first_block != block)
        fault(c, at() + " points to block " + num(e.first_block) + " instead of " + whose + num(block));
    if (e.link_block != block)
        fault(c, at() + " has link_block " + num(e.link_block) + " instead of " + whose + num(block));
    // Derived from the expected block, not the stored one. For a directory directly under the
    // root, "." must have 0 and ".." 1; in the root itself both must have 1.
    int32_t is_root = block == kRootBlock ? 1 : 0;
    if (e.is_root != is_root)
        fault(c, at() + " has is_root " + num(e.is_root) + " instead of " + num(is_root));
}

// The caller has already found first_block to be kNoBlock; this checks that the remaining fields
// were reset as well.
void check_free_entry(Checker& c, int node, const DirEntry& e, int index) {
    auto at = [&] { return label_of(c, node) + ": free entry " + num(index); };
    if (e.name[0] != '\0') fault(c, at() + " still has the name " + quoted_name(e));
    if (e.kind != kKindFile) fault(c, at() + " has kind " + shown_char(e.kind) + " instead of '0'");
    if (e.size != 0) fault(c, at() + " has size " + num(e.size) + " instead of 0");
    if (e.link_block != kNoBlock)
        fault(c, at() + " has link_block " + num(e.link_block) + " instead of -1");
    if (e.is_root != 0) fault(c, at() + " has is_root " + num(e.is_root) + " instead of 0");
}

// What every used entry 2 to 16 keeps, whatever its kind.
void check_used_entry(Checker& c, int node, const DirBlock& d, int index) {
    const DirEntry& e = d.entries[index];
    std::size_t len = name_length(e);
    if (len == 0) fault(c, entry_at(c, node, index) + " is in use but has an empty name");
    // A length equal to the whole field means that no NUL was found in it.
    if (len == sizeof e.name)
        fault(c, entry_at(c, node, index) + " has a name of " + num(len) + " bytes without its terminating NUL");
    if (strnlen(e.created, sizeof e.created) == sizeof e.created)
        fault(c, entry_at(c, node, index, e) + " has a creation time without its terminating NUL");
    if (e.link_block != e.first_block)
        fault(c, entry_at(c, node, index, e) + " has link_block " + num(e.link_block) +
                     " instead of its first_block " + num(e.first_block));
    if (e.is_root != 0) fault(c, entry_at(c, node, index, e) + " has is_root " + num(e.is_root) + " instead of 0");
    // Looks back at earlier entries only and stops at the first match, so a pair is reported once.
    // Three equal names in entries 2, 3 and 4 give two faults: 2 with 3, and 2 with 4.
    for (int j = kFirstNamedEntry; j < index; j++) {
        if (d.entries[j].first_block == kNoBlock || !same_name(d.entries[j], e)) continue;
        fault(c, label_of(c, node) + ": entries " + num(j) + " and " + num(index) + " are both named " +
                     quoted_name(e));
        break;
    }
}

// Walks a file's chain, claiming its blocks. Every block is claimed at most
// once, so the walk ends after at most 10240 steps, loop or not.
void check_file(Checker& c, const DirEntry& e, int parent_node) {
    // Added before any check, so that the sentences below can name the file.
    int id = add_node(c, parent_node, shown_field(e.name, sizeof e.name), false);
    auto at = [&] { return label_of(c, id); };
    c.report.files++;
    c.files.push_back({e.first_block, std::string(e.name, name_length(e)), e.size, id});
    if (e.size < 0) fault(c, at() + " has a negative size " + num(e.size));
    int32_t b = e.first_block;
    // Must come before the loop, which uses b as an index into owner.
    if (b < kFirstDataBlock || b >= kBlockCount) {
        fault(c, at() + " starts at block " + num(b) + ", which is not a data block (82 to 10239)");
        return;
    }
    long long count = 0;
    bool ended = false;
    for (int steps = 0; steps < kBlockCount; steps++) {
        // Tested before the general owner check, or a loop would be reported as a block shared
        // with the file itself. A chain 90, 91, 90 claims two blocks and stops here on the third
        // step.
        if (c.owner[b] == id) {
            fault(c, at() + ": its chain loops back to block " + num(b));
            break;
        }
        // The first file or directory to reach a block keeps it, so the walk order decides which
        // one is named as the other owner. The rest of the chain is not followed.
        if (c.owner[b] != kNobody) {
            fault(c, at() + ": block " + num(b) + " of its chain also belongs to " + label_of(c, c.owner[b]));
            break;
        }
        c.owner[b] = id;
        count++;
        // A wrong state does not end the walk: the following blocks still need claiming, or the
        // table scan would report them as belonging to nobody.
        if (fat_entry(c.img, b).state != kStateUsed)
            fault(c, at() + ": block " + num(b) + " of its chain has state " + shown_char(fat_entry(c.img, b).state) +
                         " instead of '1' (in use)");
        int32_t next = fat_entry(c.img, b).next;
        if (next == kNoBlock) {
            ended = true;
            break;
        }
        // Checked before next becomes b, which keeps the index into owner within range.
        if (next < kFirstDataBlock || next >= kBlockCount) {
            fault(c, at() + ": its chain runs from block " + num(b) + " to " + num(next) +
                         ", which is not a data block (82 to 10239)");
            break;
        }
        b = next;
    }
    // The count means something only for a chain followed to its -1; a broken one has had its
    // fault already.
    if (!ended || e.size < 0) return;
    long long size = e.size;
    // Rounds up, with one block even for an empty file: size 1024 gives 2047 / 1024 = 1, size 1025
    // gives 2048 / 1024 = 2. The long long keeps the sum from overflowing near the largest int32.
    long long needed = size == 0 ? 1 : (size + kBlockSize - 1) / kBlockSize;
    if (count != needed)
        fault(c, at() + ": its chain holds " + num(count) + (count == 1 ? " block" : " blocks") +
                     ", but a size of " + num(size) + " needs " + num(needed));
}

// Claims a subdirectory's block and queues the directory to be walked; a block
// claimed before is not walked again.
void check_subdir(Checker& c, const DirEntry& e, int parent_node, int32_t parent) {
    int id = add_node(c, parent_node, shown_field(e.name, sizeof e.name), true);
    auto at = [&] { return label_of(c, id); };
    if (e.size != kDirRecordSize)
        fault(c, at() + " has size " + num(e.size) + " instead of " + num(kDirRecordSize));
    int32_t b = e.first_block;
    if (b < kFirstDataBlock || b >= kBlockCount) {
        fault(c, at() + " lies in block " + num(b) + ", which is not a data block (82 to 10239)");
        return;
    }
    // Also what stops cycles: an entry pointing back to the root or to a directory above it finds
    // that block claimed and is not queued.
    if (c.owner[b] != kNobody) {
        fault(c, at() + ": its block " + num(b) + " also belongs to " + label_of(c, c.owner[b]));
        return;
    }
    // Claimed when queued, not when walked, so two entries with the same block cannot both get
    // into pending.
    c.owner[b] = id;
    // Counts directories that were really claimed, whereas check_dir compares dir_count with the
    // entries of that kind, including those refused above.
    c.report.dirs++;
    if (fat_entry(c.img, b).state != kStateUsed)
        fault(c, at() + ": its block " + num(b) + " has state " + shown_char(fat_entry(c.img, b).state) +
                     " instead of '1' (in use)");
    if (fat_entry(c.img, b).next != kNoBlock)
        fault(c, at() + ": its block " + num(b) + " has next " + num(fat_entry(c.img, b).next) +
                     ", but a directory is one block and its next is -1");
    // The block of the directory holding this entry goes along, to be compared with the new
    // directory's "..".
    c.pending.push_back({b, parent, id});
}

// pd.block must be in range already; it is either the root or a block check_subdir has tested.
void check_dir(Checker& c, const PendingDir& pd) {
    const DirBlock& d = dir_at(c.img, pd.block);
    c.is_dir[pd.block] = 1;
    check_dot_entry(c, pd.node, d.entries[0], 0, ".", pd.block);
    check_dot_entry(c, pd.node, d.entries[1], 1, "..", pd.parent);
    int files = 0;
    int dirs = 0;
    for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
        const DirEntry& e = d.entries[i];
        if (e.first_block == kNoBlock) {
            check_free_entry(c, pd.node, e, i);
            continue;
        }
        check_used_entry(c, pd.node, d, i);
        // Counted by kind before the chain is looked at, so a damaged file still counts towards
        // file_count.
        if (e.kind == kKindFile) {
            files++;
            check_file(c, e, pd.node);
        } else if (e.kind == kKindDir) {
            dirs++;
            check_subdir(c, e, pd.node, pd.block);
        } else {
            // With an unknown kind nothing is claimed, so blocks in use behind this entry may be
            // reported again by the table scan.
            fault(c, entry_at(c, pd.node, i, e) + " has kind " +
                         shown_char(e.kind) + ", neither '0' (a file) nor '1' (a directory)");
        }
    }
    if (d.file_count != files)
        fault(c, label_of(c, pd.node) + ": file_count is " + num(d.file_count) + ", but it holds " + num(files) +
                     (files == 1 ? " file" : " files"));
    if (d.dir_count != dirs)
        fault(c, label_of(c, pd.node) + ": dir_count is " + num(d.dir_count) + ", but it holds " + num(dirs) +
                     (dirs == 1 ? " subdirectory" : " subdirectories"));
}

// Needs the finished walk: before it, nearly all data blocks in use would seem to belong to
// nobody.
void check_block_table(Checker& c) {
    for (int32_t b = 0; b < kBlockCount; b++) {
        const FatEntry& f = fat_entry(c.img, b);
        if (f.state == kStateFree) {
            c.report.blocks_free++;
            if (b < kFirstDataBlock)
                fault(c, "block " + num(b) + " is marked free, but blocks 0 to 81 are always in use");
            else if (f.next != kNoBlock)
                fault(c, "free block " + num(b) + " has next " + num(f.next) + " instead of -1");
            // A free block that a chain claimed needs no sentence here, since the walk has
            // reported its state.
            continue;
        }
        // Any state other than free counts as used, so the two totals add up to kBlockCount.
        c.report.blocks_used++;
        if (f.state != kStateUsed)
            fault(c, "block " + num(b) + " has state " + shown_char(f.state) +
                         ", neither '0' (free) nor '1' (in use)");
        if (c.owner[b] == kNobody)
            fault(c, "block " + num(b) + " is in use but belongs to no file or directory");
    }
}

void walk_image(Checker& c) {
    // Sized before the pointer is taken, because assign may move the array.
    c.owners.assign(kBlockCount, kNobody);
    c.owner = c.owners.data();
    c.is_dir.assign(kBlockCount, 0);
    c.nodes.push_back({kRootNode, "", true});    // kRootNode
    c.nodes.push_back({kRootNode, "", false});   // kTableNode
    // Claiming the blocks before the root for the table lets the scan treat them like the others.
    for (int b = 0; b < kRootBlock; b++) c.owner[b] = kTableNode;
    c.owner[kRootBlock] = kRootNode;
    // The root is its own parent, so its ".." is expected to hold the root block.
    c.pending.push_back({kRootBlock, kRootBlock, kRootNode});
    // Every directory pushed has claimed a block of its own, so at most 10240
    // directories are walked.
    while (!c.pending.empty()) {
        // A copy, because check_dir pushes onto pending and could move the element. Taking from
        // the back means the subdirectory queued last is walked first.
        PendingDir pd = c.pending.back();
        c.pending.pop_back();
        check_dir(c, pd);
    }
    check_block_table(c);
}

// Reads c.files, so the walk must have run.
void check_open_slot(Checker& c, const OpenFileTable& t, int s) {
    const OpenFileSlot& slot = t.slots[s];
    std::string at = "open-file slot " + num(s);
    if (slot.first_block == kNoBlock) {
        if (slot.name[0] != '\0')
            fault(c, at + " is free but keeps the name \"" + shown_field(slot.name, sizeof slot.name) + "\"");
        if (slot.position != 0)
            fault(c, at + " is free but has position " + num(slot.position));
        if (t.slot_state[s] != -1)
            fault(c, at + " is free but has slot_state " + num(t.slot_state[s]) + " instead of -1");
        return;
    }
    std::size_t len = strnlen(slot.name, sizeof slot.name);
    // Extended only now, so the sentences about a free slot do not carry a name.
    at += " (\"" + shown_field(slot.name, sizeof slot.name) + "\")";
    if (len == 0 || len > static_cast<std::size_t>(kNameMax))
        fault(c, at + " holds a name of " + num(len) + " characters, not 1 to 8");
    if (t.slot_state[s] != 1)
        fault(c, at + " is in use but has slot_state " + num(t.slot_state[s]) + " instead of 1");
    const FileSeen* file = nullptr;
    for (const FileSeen& f : c.files)
        if (f.first_block == slot.first_block) file = &f;
    // Without a file there is no name or size to compare the slot with.
    if (file == nullptr) {
        fault(c, at + " holds block " + num(slot.first_block) + ", the first block of no file");
        return;
    }
    // The stored bytes are compared, so names that differ only in unprintable characters still
    // count as different.
    if (file->name != std::string_view(slot.name, len))
        fault(c, at + " holds " + label_of(c, file->node) + " under another name");
    if (slot.position != file->size)
        fault(c, at + " has position " + num(slot.position) + ", but " + label_of(c, file->node) +
                     " has size " + num(file->size));
}

void check_open_files(Checker& c, const OpenFileTable& t) {
    int in_use = 0;
    for (int s = 0; s < kOpenSlots; s++) {
        check_open_slot(c, t, s);
        if (t.slots[s].first_block == kNoBlock) continue;
        in_use++;
        // Compares with earlier slots in use and stops at the first match, so a slot is reported
        // at most once as a duplicate.
        for (int r = 0; r < s; r++) {
            if (t.slots[r].first_block == kNoBlock) continue;
            if (strncmp(t.slots[r].name, t.slots[s].name, sizeof t.slots[s].name) != 0) continue;
            fault(c, "open-file slots " + num(r) + " and " + num(s) + " both hold the name \"" +
                         shown_field(t.slots[s].name, sizeof t.slots[s].name) + "\"");
            break;
        }
    }
    if (t.open_count != in_use)
        fault(c, "open_count is " + num(t.open_count) + ", but " + num(in_use) +
                     (in_use == 1 ? " slot is" : " slots are") + " in use");
}

}  // namespace

// Clears the report first, so a caller may reuse one object for several images.
int check_image(const Image& img, CheckReport& report) {
    report = CheckReport{};
    Checker c(img, report);
    walk_image(c);
    return report.fault_count;
}

int check_fs_state(const FsState& fs, CheckReport& report) {
    report = CheckReport{};
    if (!fs.image.disk) {
        // Set by hand because no Checker exists yet; without a disk there is nothing to walk.
        report.fault_count = 1;
        report.faults.push_back("no image is loaded");
        return 1;
    }
    Checker c(fs.image, report);
    walk_image(c);
    // The range test must stand first, as it guards the index into is_dir.
    if (!in_image(fs.current) || !c.is_dir[fs.current])
        fault(c, "the current directory, block " + num(fs.current) + ", is no directory of the tree");
    check_open_files(c, fs.open_files);
    return report.fault_count;
}

std::string check_summary(const CheckReport& report) {
    return counted(report.files, "file", "files") + ", " +
           counted(report.dirs, "directory", "directories") + " besides the root, " +
           num(report.blocks_used) + " blocks used, " + num(report.blocks_free) + " free";
}

// Appends to out and leaves what it already holds.
void check_report_text(const char* path, const CheckReport& report, std::string& out) {
    for (const std::string& f : report.faults) out += f + "\n";
    // The faults counted but not kept: 250 found with 200 sentences leaves 50.
    int untold = report.fault_count - static_cast<int>(report.faults.size());
    if (untold > 0) out += "... and " + num(untold) + " more faults\n";
    if (report.fault_count == 0)
        out += std::string(path) + " is sound: " + check_summary(report) + "\n";
    else
        out += std::string(path) + " is damaged, " + num(report.fault_count) +
               (report.fault_count == 1 ? " fault: " : " faults: ") + check_summary(report) + "\n";
}

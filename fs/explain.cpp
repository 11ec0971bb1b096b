#include "fs/explain.h"

#include <cstdio>
#include <cstring>

#include "fs/tree.h"

namespace {

constexpr int kEntrySize = static_cast<int>(sizeof(DirEntry));
constexpr int kFileCountAt = static_cast<int>(offsetof(DirBlock, file_count));
constexpr int kDirCountAt = static_cast<int>(offsetof(DirBlock, dir_count));

bool is_dir_in(const DiskMap& map, int32_t b) {
    if (b == kRootBlock) return true;
    int o = map.owner[static_cast<std::size_t>(b)];
    return o >= 0 && map.items[static_cast<std::size_t>(o)].kind == kKindDir;
}

// Read record by record as a directory: see the top of explain.h.
bool read_as_dir(const MappedImage& before, const MappedImage& after, int32_t b) {
    return b == kRootBlock || (is_dir_in(before.map, b) && is_dir_in(after.map, b));
}

// Appends the run of [from, to) that starts and ends with a changed byte,
// if any byte there changed.
void add_run(const unsigned char* a, const unsigned char* b, int32_t block, int from, int to,
             std::vector<ChangeRun>& out) {
    int first = from;
    while (first < to && a[first] == b[first]) first++;
    if (first == to) return;
    int last = to - 1;
    while (a[last] == b[last]) last--;
    out.push_back({block, first, last - first + 1});
}

std::string quoted(const std::string& s) { return "\"" + shown(s) + "\""; }

std::string number(long long n) { return std::to_string(n); }

// "A -> B", or "A" when they are equal.
std::string change(const std::string& a, const std::string& b) { return a == b ? a : a + " -> " + b; }

std::string state_word(char state) {
    if (state == kStateFree) return "free";
    if (state == kStateUsed) return "in use";
    char buf[32];
    std::snprintf(buf, sizeof buf, "state 0x%02x", static_cast<unsigned char>(state));
    return buf;
}

std::string kind_word(char kind) {
    if (kind == kKindFile) return "file";
    if (kind == kKindDir) return "directory";
    char buf[32];
    std::snprintf(buf, sizeof buf, "kind 0x%02x", static_cast<unsigned char>(kind));
    return buf;
}

std::string created_of(const DirEntry& e) { return std::string(e.created, strnlen(e.created, sizeof e.created)); }

std::string explain_table_entry(const FatEntry& a, const FatEntry& b, int32_t n) {
    std::string out = "table entry " + number(n) + ": " + change(state_word(a.state), state_word(b.state)) +
                      ", next " + change(number(a.next), number(b.next));
    if (std::memcmp(a.pad, b.pad, sizeof a.pad) != 0) out += ", padding bytes changed";
    return out;
}

void add(std::string& out, const std::string& part) {
    if (!out.empty()) out += ", ";
    out += part;
}

// The fields of a directory entry that changed, in words. An entry that
// comes into use says its name, first block and kind; one that goes out of
// use its name and first block; the fields that follow from those (the link
// block, a size of 0 or 892, the time) are said only when they do not.
std::string explain_entry(const DirEntry& a, const DirEntry& b) {
    std::string out;
    bool taken = a.first_block == kNoBlock && b.first_block != kNoBlock;
    bool freed = a.first_block != kNoBlock && b.first_block == kNoBlock;
    std::string name_a = entry_name(a), name_b = entry_name(b);
    if (name_a != name_b) add(out, "name " + quoted(name_a) + " -> " + quoted(name_b));
    else if (std::memcmp(a.name, b.name, sizeof a.name) != 0) add(out, "name bytes after its end changed");
    if (taken) {
        add(out, "first block " + number(b.first_block));
        if (b.kind == kKindDir) add(out, "a directory");
        else if (b.kind != kKindFile) add(out, kind_word(b.kind));
        bool usual_size = b.size == (b.kind == kKindDir ? kDirRecordSize : 0);
        if (!usual_size) add(out, "size " + number(b.size));
        if (b.link_block != b.first_block) add(out, "link block " + number(b.link_block));
        if (b.is_root != 0) add(out, "is root " + number(b.is_root));
        return out;
    }
    if (freed) {
        add(out, "first block " + number(a.first_block) + " -> -1");
        if (b.link_block != kNoBlock) add(out, "link block " + number(b.link_block));
        if (b.size != 0) add(out, "size " + number(b.size));
        return out;
    }
    if (created_of(a) != created_of(b)) add(out, "created " + quoted(created_of(a)) + " -> " + quoted(created_of(b)));
    if (a.kind != b.kind) add(out, "kind " + kind_word(a.kind) + " -> " + kind_word(b.kind));
    if (a.pad != b.pad) add(out, "padding byte changed");
    if (a.size != b.size) add(out, "size " + number(a.size) + " -> " + number(b.size));
    bool link_follows = a.link_block == a.first_block && b.link_block == b.first_block;
    if (a.first_block != b.first_block) add(out, "first block " + number(a.first_block) + " -> " + number(b.first_block));
    if (a.link_block != b.link_block && !link_follows)
        add(out, "link block " + number(a.link_block) + " -> " + number(b.link_block));
    if (a.is_root != b.is_root) add(out, "is root " + number(a.is_root) + " -> " + number(b.is_root));
    if (out.empty()) add(out, "bytes of the created time after its end changed");
    return out;
}

std::string explain_dir_record(const MappedImage& before, const MappedImage& after, const ChangeRun& run) {
    const DirBlock& a = dir_at(before.image, run.block);
    const DirBlock& b = dir_at(after.image, run.block);
    std::string dir = dir_name_text(after.map, run.block);
    if (run.offset < kFileCountAt) {
        int slot = run.offset / kEntrySize;
        return dir + " slot " + number(slot) + ": " + explain_entry(a.entries[slot], b.entries[slot]);
    }
    if (run.offset < kDirCountAt) return dir + ": files " + number(a.file_count) + " -> " + number(b.file_count);
    if (run.offset < kDirRecordSize)
        return dir + ": subdirectories " + number(a.dir_count) + " -> " + number(b.dir_count);
    return dir + ": " + number(run.length) + " bytes changed in bytes 892-1023, which no directory uses";
}

std::string explain_whole_block(const MappedImage& after, const ChangeRun& run) {
    std::string head = "block " + number(run.block) + ": " + number(run.length) + " bytes ";
    if (run.block == 0) return head + "changed (block 0, which Korvel never writes)";
    int o = after.map.owner[static_cast<std::size_t>(run.block)];
    if (o == kOwnerFree) return head + "changed (free)";
    return head + "written (" + owner_text(after.map, run.block) + ")";
}

}  // namespace

void block_change_runs(const MappedImage& before, const MappedImage& after, int32_t block,
                       std::vector<ChangeRun>& out) {
    const unsigned char* a = block_bytes(before.image, block);
    const unsigned char* b = block_bytes(after.image, block);
    if (std::memcmp(a, b, kBlockSize) == 0) return;
    if (block >= kFatFirstBlock && block < kFatFirstBlock + kFatBlocks) {
        for (int at = 0; at < kBlockSize; at += static_cast<int>(sizeof(FatEntry)))
            add_run(a, b, block, at, at + static_cast<int>(sizeof(FatEntry)), out);
        return;
    }
    if (read_as_dir(before, after, block)) {
        for (int i = 0; i < kDirEntries; i++) add_run(a, b, block, i * kEntrySize, (i + 1) * kEntrySize, out);
        add_run(a, b, block, kFileCountAt, kDirCountAt, out);
        add_run(a, b, block, kDirCountAt, kDirRecordSize, out);
        add_run(a, b, block, kDirRecordSize, kBlockSize, out);
        return;
    }
    add_run(a, b, block, 0, kBlockSize, out);
}

void image_change_runs(const MappedImage& before, const MappedImage& after, std::vector<ChangeRun>& out) {
    for (int32_t b = 0; b < kBlockCount; b++) block_change_runs(before, after, b, out);
}

std::string explain_run(const MappedImage& before, const MappedImage& after, const ChangeRun& run) {
    if (run.block >= kFatFirstBlock && run.block < kFatFirstBlock + kFatBlocks) {
        int32_t n = (run.block - kFatFirstBlock) * kFatPerBlock + run.offset / static_cast<int>(sizeof(FatEntry));
        return explain_table_entry(fat_entry(before.image, n), fat_entry(after.image, n), n);
    }
    if (read_as_dir(before, after, run.block)) return explain_dir_record(before, after, run);
    return explain_whole_block(after, run);
}

std::string table_entry_text(const FatEntry& e) { return state_word(e.state) + ", next " + number(e.next); }

std::string dir_name_text(const DiskMap& map, int32_t block) {
    if (block == kRootBlock) return "root";
    int o = map.owner[static_cast<std::size_t>(block)];
    if (o >= 0 && map.items[static_cast<std::size_t>(o)].kind == kKindDir)
        return "directory " + shown(map.items[static_cast<std::size_t>(o)].path);
    return "directory in block " + number(block);
}

std::string hex_text(const unsigned char* bytes, int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(length) * 2);
    for (int i = 0; i < length; i++) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// The image in memory: the fresh layout, the block table, block allocation and
// bounded chain walks. Everything above this layer reaches blocks through the
// checked accessors here.
#include <cstring>

#include "os/clock.h"
#include "fs/fs.h"

namespace {

void set_dot_entry(DirEntry& e, const char* name, int32_t block, int32_t is_root) {
    std::strcpy(e.name, name);  // the bytes behind the NUL are left as they are
    e.created[0] = '\0';
    e.kind = kKindDir;
    e.size = kDirRecordSize;
    e.first_block = block;
    e.link_block = block;
    e.is_root = is_root;
}

}  // namespace

void clear_entry(DirEntry& e) {
    e.name[0] = '\0';  // `created` is left as it was
    e.kind = kKindFile;
    e.size = 0;
    e.first_block = kNoBlock;
    e.link_block = kNoBlock;
    e.is_root = 0;
}

int free_entry(const DirBlock& d) {
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].first_block == kNoBlock) return i;
    return -1;
}

void fill_entry(FsState& fs, DirEntry& e, const char* name, char kind, int32_t size, int32_t block) {
    FatEntry& fat = fat_entry(fs, block);
    fat.state = kStateUsed;
    fat.next = kNoBlock;  // already -1 in a sound image; a stray value must not start a chain
    time_text(fs);
    std::memcpy(e.name, name, std::strlen(name) + 1);
    std::memcpy(e.created, fs.time_text, sizeof e.created);
    e.kind = kind;
    e.size = size;
    e.first_block = block;
    e.link_block = block;
    e.is_root = 0;
}

void init_dir_block(DirBlock& d, int32_t self, int32_t parent, int32_t parent_is_root) {
    set_dot_entry(d.entries[0], ".", self, self == kRootBlock ? 1 : 0);
    set_dot_entry(d.entries[1], "..", parent, parent_is_root);
    for (int i = kFirstNamedEntry; i < kDirEntries; i++) clear_entry(d.entries[i]);
    d.file_count = 0;
    d.dir_count = 0;
}

void build_fresh_image(DiskImage& img) {
    for (int n = 0; n < kBlockCount; n++) {
        FatEntry& e = img.blocks[kFatFirstBlock + n / kFatPerBlock].fat[n % kFatPerBlock];
        // blocks 1 to 80 form one chain: the block table itself
        bool table_link = n >= kFatFirstBlock && n < kFatFirstBlock + kFatBlocks - 1;
        e.next = table_link ? n + 1 : kNoBlock;
        e.state = n < kFirstDataBlock ? kStateUsed : kStateFree;
    }
    init_dir_block(img.blocks[kRootBlock].dir, kRootBlock, kRootBlock, 1);
}

void adopt_image(FsState& fs, DiskImage* img) {
    release_image(fs);
    fs.image = img;
    fs.current = kRootBlock;
    fs.path = "Root:";
    reset_open_slots(fs);
}

void release_image(FsState& fs) {
    delete fs.image;
    fs.image = nullptr;
    fs.path.clear();
}

void time_text(FsState& fs) {
    (fs.clock ? fs.clock : local_time_text)(fs.time_text);
}

bool is_data_block(int32_t block) { return block >= kFirstDataBlock && block < kBlockCount; }

bool is_dir_block(int32_t block) { return block >= kRootBlock && block < kBlockCount; }

FatEntry& fat_entry(FsState& fs, int block) {
    return fs.image->blocks[kFatFirstBlock + block / kFatPerBlock].fat[block % kFatPerBlock];
}

const FatEntry& fat_entry(const FsState& fs, int block) {
    return fs.image->blocks[kFatFirstBlock + block / kFatPerBlock].fat[block % kFatPerBlock];
}

DirBlock& dir_at(FsState& fs, int32_t block) { return fs.image->blocks[block].dir; }

DirBlock& current_dir(FsState& fs) { return dir_at(fs, fs.current); }

int allocate_block(const FsState& fs) { return allocate_block_from(fs, kFirstDataBlock); }

int allocate_block_from(const FsState& fs, int start) {
    for (int b = start < kFirstDataBlock ? kFirstDataBlock : start; b < kBlockCount; b++)
        if (fat_entry(fs, b).state == kStateFree) return b;
    return kNoBlock;
}

int count_free_blocks(const FsState& fs) {
    int n = 0;
    for (int b = kFirstDataBlock; b < kBlockCount; b++)
        if (fat_entry(fs, b).state == kStateFree) n++;
    return n;
}

int32_t chain_next(const FsState& fs, int32_t block) {
    int32_t next = fat_entry(fs, block).next;
    return is_data_block(next) ? next : kNoBlock;
}

int chain_walk(const FsState& fs, int32_t first, int32_t* last) {
    *last = kNoBlock;
    if (!is_data_block(first)) return 0;
    int count = 1;
    int32_t b = first;
    for (int32_t n = chain_next(fs, b); n != kNoBlock && count < kBlockCount; n = chain_next(fs, b)) {
        b = n;
        count++;
    }
    *last = b;
    return count;
}

int entry_name_length(const DirEntry& e) {
    return static_cast<int>(strnlen(e.name, sizeof e.name));
}

bool entry_name_is(const DirEntry& e, const char* name) {
    std::size_t n = static_cast<std::size_t>(entry_name_length(e));
    return std::strlen(name) == n && std::memcmp(e.name, name, n) == 0;
}

int find_entry(const DirBlock& d, int from, std::string_view name) {
    if (name.size() > static_cast<std::size_t>(kNameMax)) return -1;
    for (int i = from; i < kDirEntries; i++) {
        const DirEntry& e = d.entries[i];
        if (e.first_block == kNoBlock) continue;
        if (static_cast<std::size_t>(entry_name_length(e)) == name.size() &&
            std::memcmp(e.name, name.data(), name.size()) == 0)
            return i;
    }
    return -1;
}

int32_t add_wrapping(int32_t value, int32_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(delta));
}

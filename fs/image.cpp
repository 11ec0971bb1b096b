// The image in memory: the fresh layout, block access, allocation, chains and
// directory entries. Block numbers handed in are checked by the callers
// (is_data_block, is_dir_block); the chain walks check every number they read.
#include "fs/image.h"

#include <cstring>
#include <vector>

#include "os/process.h"
#include "os/storage.h"

namespace {

// The end of the run of blocks from `block` on (at most `most`) that are, like
// it, read or unread.
int32_t run_end(const Image& img, int32_t block, int32_t most) {
    bool unread = img.unread.test(static_cast<std::size_t>(block));
    int32_t end = block + 1;
    while (end < kBlockCount && end - block < most && img.unread.test(static_cast<std::size_t>(end)) == unread) end++;
    return end;
}

// Reads blocks [block, end) from the file into at. What the file does not
// hold (cut short under the session) reads as zero bytes.
bool read_from_file(const Image& img, int32_t block, int32_t end, unsigned char* at) {
    std::size_t n = static_cast<std::size_t>(end - block) * kBlockSize;
    long long got = file_read_at(img.source, at, n, static_cast<long long>(block) * kBlockSize);
    std::size_t kept = got < 0 ? 0 : static_cast<std::size_t>(got);
    if (kept < n) std::memset(at + kept, 0, n - kept);
    return got >= 0;
}

// Reads block and the unread blocks that follow it, up to `most` in all (a
// file is mostly read front to back, and one call for 64 KB costs little
// more than for 1 KB). Kept out of line: the writers call it only for a block
// not yet read, and would otherwise set up its registers on every call.
[[gnu::noinline]] void read_block_run(const Image& img, int32_t block, int32_t most = kReadAhead) {
    int32_t end = run_end(img, block, most);
    if (!read_from_file(img, block, end, img.disk->blocks[block].bytes)) img.read_failed = true;
    for (int32_t b = block; b < end; b++) img.unread.reset(static_cast<std::size_t>(b));
}

inline void ensure_read(const Image& img, int32_t block) {
    if (img.unread.test(static_cast<std::size_t>(block))) read_block_run(img, block);
}

int count_free_in_table_block(const Image& img, int t) {
    int n = 0;
    const FatEntry* fat = img.disk->blocks[kFatFirstBlock + t].fat;
    // Only data blocks count: the first table block also maps the blocks
    // before them. Redone after every write or delete, so a plain count.
    int first = kFirstDataBlock - t * kFatPerBlock;
    for (int i = first > 0 ? first : 0; i < kFatPerBlock; i++) n += fat[i].state == kStateFree;
    return n;
}

void set_dot_entry(DirEntry& e, const char* name, int32_t block, int32_t is_root) {
    std::strcpy(e.name, name);  // the bytes behind the NUL are left as they are
    e.created[0] = '\0';
    e.kind = kKindDir;
    e.size = kDirRecordSize;
    e.first_block = block;
    e.link_block = block;
    e.is_root = is_root;
}

// Entry n of the block table lies in table block 1 + n / 128.
int32_t table_block_of(int32_t block) { return kFatFirstBlock + block / kFatPerBlock; }

}  // namespace

void adopt_disk(Image& img, std::unique_ptr<DiskImage> disk) {
    img.disk = std::move(disk);
    img.changed.reset();
    img.unread.reset();
    img.source = -1;
    img.read_failed = false;
    img.used_on_disk.set();
    img.recount.set();
    img.table_full.reset();
}

namespace {

// Marks in used_on_disk every block that a chain of the tree reaches, from
// the root down, whatever the block table says of its state: in a corrupt
// image a file's chain can run through a block marked free, and that block
// must not be overwritten outside the journal. Each block is walked once, so
// the walk ends on loops and shared chains; a directory block is read alone.
void mark_chains_in_use(Image& img) {
    std::bitset<kBlockCount> walked;
    std::vector<int32_t> dirs{kRootBlock};
    walked.set(kRootBlock);
    while (!dirs.empty()) {
        int32_t d = dirs.back();
        dirs.pop_back();
        if (img.unread.test(static_cast<std::size_t>(d))) read_block_run(img, d, 1);
        const DirBlock& dir = img.disk->blocks[d].dir;
        for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
            const DirEntry& e = dir.entries[i];
            if (e.kind == kKindDir && is_data_block(e.first_block) &&
                !walked.test(static_cast<std::size_t>(e.first_block)))
                dirs.push_back(e.first_block);
            for (int32_t b = e.first_block; is_data_block(b) && !walked.test(static_cast<std::size_t>(b));
                 b = fat_entry(img, b).next) {
                walked.set(static_cast<std::size_t>(b));
                img.used_on_disk.set(static_cast<std::size_t>(b));
            }
        }
    }
}

}  // namespace

void mark_image_saved(Image& img) {
    for (int32_t b = 0; b < kBlockCount; b++)
        img.used_on_disk.set(static_cast<std::size_t>(b), fat_entry(img, b).state != kStateFree);
    mark_chains_in_use(img);
    img.changed.reset();
    img.recount.set();
}

void build_fresh_image(DiskImage& disk) {
    for (int n = 0; n < kBlockCount; n++) {
        FatEntry& e = disk.blocks[table_block_of(n)].fat[n % kFatPerBlock];
        // blocks 1 to 80 form one chain: the block table itself
        bool table_link = n >= kFatFirstBlock && n < kFatFirstBlock + kFatBlocks - 1;
        e.next = table_link ? n + 1 : kNoBlock;
        e.state = n < kFirstDataBlock ? kStateUsed : kStateFree;
    }
    init_dir_block(disk.blocks[kRootBlock].dir, kRootBlock, kRootBlock, 1);
}

bool is_data_block(int32_t block) { return block >= kFirstDataBlock && block < kBlockCount; }

bool is_dir_block(int32_t block) { return block >= kRootBlock && block < kBlockCount; }

const FatEntry& fat_entry(const Image& img, int32_t block) {
    return img.disk->blocks[table_block_of(block)].fat[block % kFatPerBlock];
}

void read_unread_block(const Image& img, int32_t block) { read_block_run(img, block); }

const unsigned char* peek_blocks(const Image& img, int32_t block, int32_t* n, unsigned char* scratch) {
    int32_t end = run_end(img, block, kReadAhead);
    *n = end - block;
    if (!img.unread.test(static_cast<std::size_t>(block))) return img.disk->blocks[block].bytes;
    return read_from_file(img, block, end, scratch) ? scratch : nullptr;
}

namespace {

// The block's bytes are in memory (read already) and not yet changed. Kept
// out of line, as only a traced session calls it: the writers stay short.
[[gnu::noinline]] void note_edit(const Image& img, EditLog& log, int32_t block, bool through_dir) {
    std::size_t b = static_cast<std::size_t>(block);
    if (!log.touched.test(b)) {
        log.touched.set(b);
        std::memcpy(log.before[log.order.size()].bytes, img.disk->blocks[block].bytes, kBlockSize);
        log.order.push_back(block);
    }
    if (through_dir) log.as_dir.set(b);
}

// A block of the table written as bytes may change any of its entries: its
// free count is taken again and it may hold a free block now.
void note_table_bytes(Image& img, int32_t block) {
    if (block < kFatFirstBlock || block >= kFatFirstBlock + kFatBlocks) return;
    img.recount.set(static_cast<std::size_t>(block - kFatFirstBlock));
    img.table_full.reset(static_cast<std::size_t>(block - kFatFirstBlock));
}

}  // namespace

FatEntry& edit_fat_entry(Image& img, int32_t block) {
    int32_t t = table_block_of(block);
    if (img.edit_log != nullptr) note_edit(img, *img.edit_log, t, false);
    img.changed.set(static_cast<std::size_t>(t));
    img.recount.set(static_cast<std::size_t>(t - kFatFirstBlock));
    img.table_full.reset(static_cast<std::size_t>(t - kFatFirstBlock));
    return img.disk->blocks[t].fat[block % kFatPerBlock];
}

DirBlock& edit_dir(Image& img, int32_t block) {
    ensure_read(img, block);
    if (img.edit_log != nullptr) note_edit(img, *img.edit_log, block, true);
    img.changed.set(static_cast<std::size_t>(block));
    return img.disk->blocks[block].dir;
}

unsigned char* edit_block(Image& img, int32_t block) {
    ensure_read(img, block);
    if (img.edit_log != nullptr) note_edit(img, *img.edit_log, block, false);
    note_table_bytes(img, block);
    img.changed.set(static_cast<std::size_t>(block));
    return img.disk->blocks[block].bytes;
}

unsigned char* overwrite_block(Image& img, int32_t block) {
    if (img.edit_log != nullptr) {
        ensure_read(img, block);  // the trace shows the bytes it overwrites
        note_edit(img, *img.edit_log, block, false);
    }
    img.unread.reset(static_cast<std::size_t>(block));
    note_table_bytes(img, block);
    img.changed.set(static_cast<std::size_t>(block));
    return img.disk->blocks[block].bytes;
}

unsigned char* overwrite_blocks(Image& img, int32_t first, int32_t n) {
    for (int32_t b = first; b < first + n; b++) overwrite_block(img, b);
    // A long stretch is made in memory at once rather than a page at a time
    // as the copy reaches it.
    constexpr int32_t kStretchPrepared = 16;
    unsigned char* bytes = img.disk->blocks[first].bytes;
    if (n >= kStretchPrepared) prepare_pages_for_writing(bytes, static_cast<std::size_t>(n) * kBlockSize);
    return bytes;
}

int32_t allocate_block(const Image& img) { return allocate_block_from(img, kFirstDataBlock); }

int32_t allocate_block_from(const Image& img, int32_t start) {
    int32_t b = start < kFirstDataBlock ? kFirstDataBlock : start;
    while (b < kBlockCount) {
        int t = b / kFatPerBlock;
        int32_t end = (t + 1) * kFatPerBlock;
        if (img.table_full.test(static_cast<std::size_t>(t))) {
            b = end;
            continue;
        }
        // Only a scan of all the data blocks a table block maps shows it full.
        bool whole = b == (t * kFatPerBlock < kFirstDataBlock ? kFirstDataBlock : t * kFatPerBlock);
        const FatEntry* fat = img.disk->blocks[kFatFirstBlock + t].fat;
        int32_t from = b;
        while (b < end && fat[b % kFatPerBlock].state != kStateFree) b++;
        img.entries_scanned += static_cast<uint64_t>(b - from + (b < end));
        if (b < end) return b;
        if (whole) img.table_full.set(static_cast<std::size_t>(t));
    }
    return kNoBlock;
}

int count_free_blocks(const Image& img) {
    if (img.recount.any()) {
        for (int t = 0; t < kFatBlocks; t++)
            if (img.recount.test(static_cast<std::size_t>(t)))
                img.free_in_table[static_cast<std::size_t>(t)] = static_cast<int16_t>(count_free_in_table_block(img, t));
        img.recount.reset();
    }
    // Asked before every write and every listing: a plain sum, which the
    // compiler does a vector at a time.
    int n = 0;
    for (int16_t free_here : img.free_in_table) n += free_here;
    return n;
}

int32_t chain_next(const Image& img, int32_t block) {
    int32_t next = fat_entry(img, block).next;
    return is_data_block(next) ? next : kNoBlock;
}

int chain_walk(const Image& img, int32_t first, int32_t* last) {
    *last = kNoBlock;
    if (!is_data_block(first)) return 0;
    int count = 1;
    int32_t b = first;
    for (int32_t n = chain_next(img, b); n != kNoBlock && count < kBlockCount; n = chain_next(img, b)) {
        b = n;
        count++;
    }
    *last = b;
    return count;
}

void free_chain(Image& img, int32_t first) {
    int32_t b = first;
    for (int steps = 0; is_data_block(b) && steps < kBlockCount; steps++) {
        FatEntry& fat = edit_fat_entry(img, b);
        int32_t next = fat.next;
        fat.next = kNoBlock;
        fat.state = kStateFree;
        b = next;
    }
}

int32_t extend_chain(Image& img, int32_t last, int more) {
    int32_t first = kNoBlock;
    int32_t prev = last;
    int32_t from = kFirstDataBlock;
    for (int i = 0; i < more; i++) {
        // Taking k leaves every block below k in use, so the next lowest free
        // block lies above k.
        int32_t k = allocate_block_from(img, from);
        if (k == kNoBlock) break;  // not reached: the free blocks were counted
        if (first == kNoBlock) first = k;
        edit_fat_entry(img, prev).next = k;
        FatEntry& fat = edit_fat_entry(img, k);
        fat.state = kStateUsed;
        fat.next = kNoBlock;
        prev = k;
        from = k + 1;
    }
    return first;
}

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

bool is_empty_dir(const DirBlock& d) {
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].link_block != kNoBlock) return false;
    return true;
}

void fill_entry(Image& img, DirEntry& e, const char* name, char kind, int32_t size,
                int32_t block, const char* created) {
    FatEntry& fat = edit_fat_entry(img, block);
    fat.state = kStateUsed;
    fat.next = kNoBlock;  // already -1 in a sound image; a stray value must not start a chain
    // name and its NUL; the bytes behind the NUL stay as they were
    std::size_t k = 0;
    do e.name[k] = name[k];
    while (name[k++] != '\0');
    std::memcpy(e.created, created, sizeof e.created);
    e.kind = kind;
    e.size = size;
    e.first_block = block;
    e.link_block = block;
    e.is_root = 0;
}

void remove_entry(Image& img, int32_t dir, int i) {
    DirBlock& d = edit_dir(img, dir);
    DirEntry& e = d.entries[i];
    if (e.kind != kKindDir)
        free_chain(img, e.first_block);
    else if (is_data_block(e.link_block))
        edit_fat_entry(img, e.link_block).state = kStateFree;  // its next stays as it is
    adjust_count(d, e.kind, -1);
    clear_entry(e);
}

void adjust_count(DirBlock& d, char kind, int32_t delta) {
    if (kind == kKindDir)
        d.dir_count = add_wrapping(d.dir_count, delta);
    else
        d.file_count = add_wrapping(d.file_count, delta);
}

void init_dir_block(DirBlock& d, int32_t self, int32_t parent, int32_t parent_is_root) {
    set_dot_entry(d.entries[0], ".", self, self == kRootBlock ? 1 : 0);
    set_dot_entry(d.entries[1], "..", parent, parent_is_root);
    for (int i = kFirstNamedEntry; i < kDirEntries; i++) clear_entry(d.entries[i]);
    d.file_count = 0;
    d.dir_count = 0;
}

int entry_name_length(const DirEntry& e) {
    int n = 0;
    while (n < static_cast<int>(sizeof e.name) && e.name[n] != '\0') n++;
    return n;
}

namespace {

// True when the stored name of e is name (at most 8 bytes): the same bytes,
// none of them NUL, and the NUL right behind them. Byte by byte, as a name
// is short and most entries differ in their first byte.
bool entry_has_name(const DirEntry& e, std::string_view name) {
    for (std::size_t k = 0; k < name.size(); k++)
        if (e.name[k] != name[k] || name[k] == '\0') return false;
    return e.name[name.size()] == '\0';
}

}  // namespace

int find_entry(const DirBlock& d, int from, std::string_view name) {
    if (name.size() > static_cast<std::size_t>(kNameMax)) return -1;
    for (int i = from; i < kDirEntries; i++) {
        const DirEntry& e = d.entries[i];
        if (e.first_block != kNoBlock && entry_has_name(e, name)) return i;
    }
    return -1;
}

int32_t add_wrapping(int32_t value, int32_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(delta));
}

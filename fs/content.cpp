#include "fs/content.h"

#include <cstring>

namespace {

// The entry 2-16 of the current directory whose first block is first, or -1.
int entry_of_block(const FsState& fs, int32_t first) {
    const DirBlock& d = current_dir(fs);
    for (int i = kFirstNamedEntry; i < kDirEntries; i++)
        if (d.entries[i].first_block == first) return i;
    return -1;
}

// Bytes the last block of a file of `position` bytes holds: a full block at a
// positive multiple of 1024. A negative position (a corrupt size) counts as 0.
int bytes_in_last_block(int32_t position) {
    if (position <= 0) return 0;
    int u = static_cast<int>(position % kBlockSize);
    return u == 0 ? kBlockSize : u;
}

}  // namespace

FindOpenFileResult find_open_file(const FsState& fs, const char* name, int* slot) {
    const DirBlock& d = current_dir(fs);
    int i = find_entry(d, kFirstNamedEntry, name);
    if (i < 0) return FindOpenFileResult::kNotFound;
    int s = find_open_slot(fs, name);
    // the slot must hold this very file: its first block is the entry's
    if (s < 0 || fs.open_files.slots[s].first_block != d.entries[i].first_block)
        return FindOpenFileResult::kNotOpen;
    *slot = s;
    return FindOpenFileResult::kOk;
}

std::size_t append_limit(const FsState& fs) {
    return (static_cast<std::size_t>(count_free_blocks(fs.image)) + 1) * kBlockSize;
}

AppendResult append_to_file(FsState& fs, int s, const char* bytes, std::size_t count) {
    if (s < 0 || s >= kOpenSlots) return AppendResult::kNoSlot;
    OpenFileSlot& slot = fs.open_files.slots[s];
    if (slot.first_block == kNoBlock) return AppendResult::kNoSlot;
    int e = entry_of_block(fs, slot.first_block);
    if (e < 0) return AppendResult::kNoSlot;
    int32_t last = kNoBlock;
    chain_walk(fs.image, slot.first_block, &last);
    if (last == kNoBlock) return AppendResult::kNoSlot;

    std::size_t used = static_cast<std::size_t>(bytes_in_last_block(slot.position));
    std::size_t room = kBlockSize - used;
    std::size_t first_part = count < room ? count : room;
    std::size_t rest = count - first_part;
    std::size_t needed = (rest + kBlockSize - 1) / kBlockSize;
    if (needed > 0 && needed > static_cast<std::size_t>(count_free_blocks(fs.image))) return AppendResult::kDiskFull;

    if (first_part > 0 || count < room) {
        unsigned char* at = edit_block(fs.image, last);
        if (first_part > 0) std::memcpy(at + used, bytes, first_part);
        if (count < room) at[used + count] = '\0';  // still inside the block
    }
    // needed is at most the free blocks, so it fits in int
    int32_t b = needed > 0 ? extend_chain(fs.image, last, static_cast<int>(needed)) : kNoBlock;
    std::size_t done = first_part;
    while (done < count && b != kNoBlock) {
        std::size_t whole = (count - done) / kBlockSize;
        if (whole == 0) {
            std::memcpy(edit_block(fs.image, b), bytes + done, count - done);
            done = count;
            break;
        }
        // Whole blocks, a stretch of them that follow each other on the disk
        // at a time; they need not be read from the file before they are
        // overwritten.
        int32_t n = 1;
        int32_t next = chain_next(fs.image, b);
        while (static_cast<std::size_t>(n) < whole && next == b + n) {
            n++;
            next = chain_next(fs.image, next);
        }
        std::size_t stretch = static_cast<std::size_t>(n) * kBlockSize;
        std::memcpy(overwrite_blocks(fs.image, b, n), bytes + done, stretch);
        done += stretch;
        b = next;
    }
    // done fits in int32: it fits in the free blocks and one block.
    int32_t added = static_cast<int32_t>(done);
    slot.position = add_wrapping(slot.position, added);
    DirEntry& entry = edit_current_dir(fs).entries[e];
    entry.size = add_wrapping(entry.size, added);
    return AppendResult::kOk;
}

// A chain is never followed for more blocks than the disk holds.
void read_chain_spans(const Image& img, int32_t first, int32_t size, ByteSink sink) {
    std::size_t left = size > 0 ? static_cast<std::size_t>(size) : 0;
    int32_t b = is_data_block(first) ? first : kNoBlock;
    for (int blocks = 0; left > 0 && b != kNoBlock && blocks < kBlockCount;) {
        // A stretch: from b on while the chain goes to the next block up.
        const char* start = reinterpret_cast<const char*>(block_bytes(img, b));
        std::size_t n = 0;
        for (;;) {
            std::size_t piece = left < static_cast<std::size_t>(kBlockSize) ? left : kBlockSize;
            n += piece;
            left -= piece;
            blocks++;
            int32_t next = chain_next(img, b);
            b = next;
            if (left == 0 || next == kNoBlock || blocks >= kBlockCount ||
                reinterpret_cast<const char*>(block_bytes(img, next)) != start + n)
                break;
        }
        sink.take(sink.to, start, n);
    }
}

namespace {

void append_to_string(void* to, const char* bytes, std::size_t n) { static_cast<std::string*>(to)->append(bytes, n); }

}  // namespace

void read_chain(const Image& img, int32_t first, int32_t size, std::string& dest) {
    std::size_t length = size > 0 ? static_cast<std::size_t>(size) : 0;
    dest.clear();
    dest.reserve(length < kContentMost ? length : kContentMost);
    read_chain_spans(img, first, size, {append_to_string, &dest});
}

ReadFileResult find_file_content(const FsState& fs, const char* name, int32_t* first, int32_t* size) {
    int s = -1;
    FindOpenFileResult r = find_open_file(fs, name, &s);
    if (r == FindOpenFileResult::kNotFound) return ReadFileResult::kNotFound;
    if (r == FindOpenFileResult::kNotOpen) return ReadFileResult::kNotOpen;
    const OpenFileSlot& slot = fs.open_files.slots[s];
    *first = slot.first_block;
    *size = slot.position;
    return ReadFileResult::kOk;
}

ReadFileResult read_whole_file(const FsState& fs, const char* name, std::string& dest) {
    int32_t first = kNoBlock, size = 0;
    ReadFileResult r = find_file_content(fs, name, &first, &size);
    if (r == ReadFileResult::kOk) read_chain(fs.image, first, size, dest);
    return r;
}

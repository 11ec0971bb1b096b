#include "fs/host_ops.h"

#include <cstring>

namespace {

// Blocks a chain of a file of `size` bytes holds: max(1, ceil(size/1024)).
int blocks_for(int64_t size) {
    int64_t n = (size + kBlockSize - 1) / kBlockSize;
    return n < 1 ? 1 : static_cast<int>(n);
}

int64_t stored_size(const DirEntry& entry) { return entry.size > 0 ? entry.size : 0; }

bool is_file_entry(const DirEntry& entry) {
    return entry.kind == kKindFile && is_data_block(entry.first_block);
}

// Block `index` of the chain from first (0 is first itself), or -1 where the
// chain ends before it.
int32_t block_at(const Image& img, int32_t first, int64_t index) {
    int32_t b = first;
    for (int64_t i = 0; i < index && b != kNoBlock; i++) b = chain_next(img, b);
    return b;
}

// Makes the chain from first hold `want` blocks: the blocks beyond are given
// back, missing ones are linked on. Returns false, changing nothing, when too
// few blocks are free.
bool resize_chain(Image& img, int32_t first, int want) {
    int32_t last = kNoBlock;
    int have = chain_walk(img, first, &last);
    if (want > have) {
        if (want - have > count_free_blocks(img)) return false;
        extend_chain(img, last, want - have);
    } else if (want < have) {
        int32_t keep = block_at(img, first, want - 1);
        int32_t rest = chain_next(img, keep);
        edit_fat_entry(img, keep).next = kNoBlock;
        free_chain(img, rest);
    }
    return true;
}

// Copies count bytes into the file's bytes from offset on, or zeros when
// bytes is null. The chain already reaches the end.
void put_bytes(Image& img, int32_t first, int64_t offset, const unsigned char* bytes, std::size_t count) {
    int32_t b = block_at(img, first, offset / kBlockSize);
    std::size_t at = static_cast<std::size_t>(offset % kBlockSize);
    std::size_t done = 0;
    while (done < count && b != kNoBlock) {
        std::size_t piece = kBlockSize - at;
        if (piece > count - done) piece = count - done;
        // a block replaced whole is never read from the file first
        unsigned char* to = at == 0 && piece == static_cast<std::size_t>(kBlockSize) ? overwrite_block(img, b)
                                                                                      : edit_block(img, b) + at;
        if (bytes)
            std::memcpy(to, bytes + done, piece);
        else
            std::memset(to, 0, piece);
        done += piece;
        at = 0;
        b = chain_next(img, b);
    }
}

// True when dir is `moved` or lies below it, following ".." up to the root.
// A ".." that names no directory block ends the walk, and so does a loop.
bool lies_within(const Image& img, int32_t dir, int32_t moved) {
    int32_t b = dir;
    for (int steps = 0; steps < kBlockCount && is_dir_block(b); steps++) {
        if (b == moved) return true;
        if (b == kRootBlock) return false;
        b = dir_at(img, b).entries[1].first_block;
    }
    return false;
}

void set_name(DirEntry& e, const char* name, std::size_t len) {
    std::memset(e.name, 0, sizeof e.name);
    std::memcpy(e.name, name, len);
}

RenameResult check_name(const char* name, std::size_t len, char kind) {
    if (len > static_cast<std::size_t>(kNameMax)) return RenameResult::kNameTooLong;
    if (len == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return RenameResult::kBadName;
    if (kind == kKindDir && std::strchr(name, '\\')) return RenameResult::kBadName;
    return RenameResult::kOk;
}

}  // namespace

std::size_t read_at(const Image& img, int32_t dir, int e, int64_t offset, void* out, std::size_t count) {
    return read_entry(img, dir_at(img, dir).entries[e], offset, out, count);
}

namespace {

// The entry is changed in a copy and put back only when the copy changed, so
// that a refusal, or a write of nothing, leaves its directory block unmarked.
void put_back(Image& img, int32_t dir, int e, const DirEntry& copy) {
    if (std::memcmp(&copy, &dir_at(img, dir).entries[e], sizeof copy) != 0) edit_dir(img, dir).entries[e] = copy;
}

}  // namespace

WriteAtResult write_at(Image& img, int32_t dir, int e, int64_t offset, const void* bytes,
                       std::size_t count, const char* now) {
    DirEntry copy = dir_at(img, dir).entries[e];
    WriteAtResult r = write_entry(img, copy, offset, bytes, count, now);
    if (r == WriteAtResult::kOk) put_back(img, dir, e, copy);
    return r;
}

TruncateResult truncate_file(Image& img, int32_t dir, int e, int64_t size, const char* now) {
    DirEntry copy = dir_at(img, dir).entries[e];
    TruncateResult r = truncate_entry(img, copy, size, now);
    if (r == TruncateResult::kOk) put_back(img, dir, e, copy);
    return r;
}

RenameResult rename_entry(Image& img, int32_t from_dir, int e, int32_t to_dir, const char* name,
                          bool replace) {
    const DirEntry& src = dir_at(img, from_dir).entries[e];
    if (src.first_block == kNoBlock) return RenameResult::kNotFound;
    std::size_t len = std::strlen(name);
    RenameResult named = check_name(name, len, src.kind);
    if (named != RenameResult::kOk) return named;
    int t = find_entry(dir_at(img, to_dir), kFirstNamedEntry, name);
    if (to_dir == from_dir && t == e) return RenameResult::kOk;
    bool is_dir = src.kind == kKindDir;
    if (is_dir && lies_within(img, to_dir, src.first_block)) return RenameResult::kIntoItself;
    if (t >= 0) {
        const DirEntry& old = dir_at(img, to_dir).entries[t];
        if (!replace) return RenameResult::kNameTaken;
        if (!is_dir && old.kind == kKindDir) return RenameResult::kIsDir;
        if (is_dir && old.kind != kKindDir) return RenameResult::kNotDir;
        // the block given back is the one checked: the one link_block names;
        // a block that can hold no directory holds no entries either
        if (is_dir && is_dir_block(old.link_block) && !is_empty_dir(dir_at(img, old.link_block)))
            return RenameResult::kNotEmpty;
    } else if (to_dir != from_dir && free_entry(dir_at(img, to_dir)) < 0) {
        return RenameResult::kDirFull;
    }

    if (t >= 0) remove_entry(img, to_dir, t);
    if (to_dir == from_dir) {
        set_name(edit_dir(img, from_dir).entries[e], name, len);
        return RenameResult::kOk;
    }
    DirBlock& from = edit_dir(img, from_dir);
    DirBlock& to = edit_dir(img, to_dir);
    DirEntry& slot = to.entries[free_entry(to)];
    slot = from.entries[e];
    set_name(slot, name, len);
    adjust_count(to, slot.kind, 1);
    adjust_count(from, slot.kind, -1);
    clear_entry(from.entries[e]);
    if (is_dir && is_dir_block(slot.first_block)) {
        DirEntry& up = edit_dir(img, slot.first_block).entries[1];
        up.first_block = to_dir;
        up.link_block = to_dir;
        up.is_root = to_dir == kRootBlock ? 1 : 0;
    }
    return RenameResult::kOk;
}

void set_entry_time(Image& img, int32_t dir, int e, const char* text) {
    std::memcpy(edit_dir(img, dir).entries[e].created, text, sizeof(DirEntry::created));
}

int entry_block_count(const Image& img, int32_t dir, int e) {
    int32_t last = kNoBlock;
    return chain_walk(img, dir_at(img, dir).entries[e].first_block, &last);
}

std::size_t read_entry(const Image& img, const DirEntry& file, int64_t offset, void* out, std::size_t count) {
    int64_t size = stored_size(file);
    if (!is_file_entry(file) || offset < 0 || offset >= size) return 0;
    std::size_t want = static_cast<std::size_t>(size - offset);
    if (want > count) want = count;
    int32_t b = block_at(img, file.first_block, offset / kBlockSize);
    std::size_t at = static_cast<std::size_t>(offset % kBlockSize);
    std::size_t done = 0;
    unsigned char* to = static_cast<unsigned char*>(out);
    while (done < want && b != kNoBlock) {
        std::size_t piece = kBlockSize - at;
        if (piece > want - done) piece = want - done;
        std::memcpy(to + done, block_bytes(img, b) + at, piece);
        done += piece;
        at = 0;
        b = chain_next(img, b);
    }
    return done;
}

WriteAtResult write_entry(Image& img, DirEntry& file, int64_t offset, const void* bytes, std::size_t count,
                             const char* now) {
    if (!is_file_entry(file)) return WriteAtResult::kNotFile;
    if (offset < 0 || count > static_cast<std::size_t>(kSizeFieldMax) ||
        offset > kSizeFieldMax - static_cast<int64_t>(count))
        return WriteAtResult::kTooLarge;
    if (count == 0) return WriteAtResult::kOk;
    int64_t size = stored_size(file);
    int64_t end = offset + static_cast<int64_t>(count);
    int64_t new_size = end > size ? end : size;
    if (!resize_chain(img, file.first_block, blocks_for(new_size))) return WriteAtResult::kDiskFull;

    if (offset > size) put_bytes(img, file.first_block, size, nullptr, static_cast<std::size_t>(offset - size));
    put_bytes(img, file.first_block, offset, static_cast<const unsigned char*>(bytes), count);
    file.size = static_cast<int32_t>(new_size);
    std::memcpy(file.created, now, sizeof file.created);
    return WriteAtResult::kOk;
}

TruncateResult truncate_entry(Image& img, DirEntry& file, int64_t size, const char* now) {
    if (!is_file_entry(file)) return TruncateResult::kNotFile;
    if (size < 0 || size > kSizeFieldMax) return TruncateResult::kTooLarge;
    int64_t old = stored_size(file);
    if (!resize_chain(img, file.first_block, blocks_for(size))) return TruncateResult::kDiskFull;

    if (size > old) put_bytes(img, file.first_block, old, nullptr, static_cast<std::size_t>(size - old));
    file.size = static_cast<int32_t>(size);
    std::memcpy(file.created, now, sizeof file.created);
    return TruncateResult::kOk;
}

/*
 * Compares two states of a block, cuts the differing bytes into runs that each stay inside one
 * record, and puts each run into words. image_change_runs goes through block_change_runs to
 * block_runs, which finds the bytes; explain_run takes one such run and goes through explain_bytes
 * to the wording for its kind of block. Both paths get the kind from view_in, and they must agree,
 * because the wording turns a run's offset back into a record number. The text helpers append to a
 * string the caller owns, so a sentence is built up in order without temporary strings.
 */
#include "fs/explain.h"

#include <algorithm>
#include <cstring>

#include "fs/tree.h"

namespace {

using namespace std::string_view_literals;

// A directory block is laid out as 17 entries of 52 bytes (0-883), the file count at 884, the
// subdirectory count at 888, and a tail from 892.
constexpr int kEntrySize = static_cast<int>(sizeof(DirEntry));
constexpr int kFatSize = static_cast<int>(sizeof(FatEntry));
constexpr int kFileCountAt = static_cast<int>(offsetof(DirBlock, file_count));
constexpr int kDirCountAt = static_cast<int>(offsetof(DirBlock, dir_count));

// ---- Finding the runs

uint64_t word_at(const unsigned char* p, int at) {
    // Copied rather than read through a cast pointer, since p + at need not be aligned for a
    // 64-bit load.
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
}

// The four differences are ORed together, so 32 bytes cost one test; d stays 0 only when all four
// words match. The caller must make sure that at + 32 lies within both blocks.
bool chunk_same(const unsigned char* a, const unsigned char* b, int at) {
    uint64_t d = 0;
    for (int k = 0; k < 32; k += 8) d |= word_at(a, at + k) ^ word_at(b, at + k);
    return d == 0;
}

// The first byte from `at` on (before `end`) that differs, or end; 32 and
// then 8 bytes at a time where it can.
int next_difference(const unsigned char* a, const unsigned char* b, int at, int end) {
    while (at + 32 <= end && chunk_same(a, b, at)) at += 32;
    while (at + 8 <= end && word_at(a, at) == word_at(b, at)) at += 8;
    // Either fewer than 8 bytes are left or the next word holds the difference. With the first
    // difference at 45, the loops above stop at 32 and at 40, and this one walks from 40 to 45.
    for (; at < end; at++)
        if (a[at] != b[at]) return at;
    return end;
}

// The record of the view that holds byte `at`: [*from, *to).
void record_around(BlockView view, int at, int* from, int* to) {
    // Dividing and multiplying again rounds down to the start of the record: byte 110 of a
    // directory gives 110 / 52 = 2, so the record is [104, 156).
    switch (view) {
    case BlockView::kTable:
        *from = at / kFatSize * kFatSize;
        *to = *from + kFatSize;
        return;
    case BlockView::kDirectory:
        // The tests go by rising offset, so each needs only its upper bound.
        if (at < kFileCountAt) {
            *from = at / kEntrySize * kEntrySize;
            *to = *from + kEntrySize;
        } else if (at < kDirCountAt) {
            *from = kFileCountAt;
            *to = kDirCountAt;
        } else if (at < kDirRecordSize) {
            *from = kDirCountAt;
            *to = kDirRecordSize;
        } else {
            *from = kDirRecordSize;
            *to = kBlockSize;
        }
        return;
    case BlockView::kWhole:
        *from = 0;
        *to = kBlockSize;
        return;
    }
}

// ---- Words

// A byte of a record in words: one of its two known values, else `what`
// and the byte in hex ("state 0x41").
void append_code(std::string& out, char c, char one, std::string_view one_word, char two, std::string_view two_word,
                 std::string_view what) {
    if (c == one) out += one_word;
    else if (c == two) out += two_word;
    else {
        out += what;
        // There is no terminating zero, so the append below must give the length. put_hex fills
        // the last two places.
        char hex[4] = {'0', 'x'};
        put_hex(hex + 2, reinterpret_cast<const unsigned char*>(&c), 1);
        out.append(hex, sizeof hex);
    }
}

void append_state(std::string& out, char state) {
    append_code(out, state, kStateFree, "free"sv, kStateUsed, "in use"sv, "state "sv);
}

void append_kind(std::string& out, char kind) {
    append_code(out, kind, kKindFile, "file"sv, kKindDir, "directory"sv, "kind "sv);
}

// The bytes of s as shown() writes them, in quotes; plain text is appended
// as it is.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    bool plain = true;
    for (char c : s) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte;
        // as unsigned it counts as plain.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') plain = false;
    }
    if (plain) out += s;
    else out += shown(s);
    out += '"';
}

// The view points into the entry and is good only as long as the entry is.
std::string_view name_of(const DirEntry& e) {
    return std::string_view(e.name, static_cast<std::size_t>(entry_name_length(e)));
}

// A field filled to its last byte has no zero, so the search is bounded by the width.
std::string_view created_of(const DirEntry& e) { return std::string_view(e.created, strnlen(e.created, sizeof e.created)); }

// ", " between the parts of a list that starts at `start` in out.
void next_part(std::string& out, std::size_t start) {
    // start is the size of out before the list began. Text written earlier, such as "root slot 2:
    // ", therefore brings no comma before the first part.
    if (out.size() > start) out += ", "sv;
}

// An unchanged number is written once, without an arrow; part_change below is for callers that
// already know the two differ.
void append_change(std::string& out, long long a, long long b) {
    append_number(out, a);
    if (a != b) {
        out += " -> "sv;
        append_number(out, b);
    }
}

// State and next are both said even when only one of them changed, so the sentence gives the whole
// entry.
void explain_table_entry(const FatEntry& a, const FatEntry& b, int32_t n, std::string& out) {
    out += "table entry "sv;
    append_number(out, n);
    out += ": "sv;
    append_state(out, a.state);
    if (a.state != b.state) {
        out += " -> "sv;
        append_state(out, b.state);
    }
    out += ", next "sv;
    append_change(out, a.next, b.next);
    // Without this, a run that touches only the padding would read as an entry with no change.
    if (std::memcmp(a.pad, b.pad, sizeof a.pad) != 0) out += ", padding bytes changed"sv;
}

void part_number(std::string& out, std::size_t start, std::string_view what, long long n) {
    next_part(out, start);
    out += what;
    append_number(out, n);
}

void part_change(std::string& out, std::size_t start, std::string_view what, long long a, long long b) {
    next_part(out, start);
    out += what;
    append_number(out, a);
    out += " -> "sv;
    append_number(out, b);
}

// The fields of a directory entry that changed, in words. An entry that
// comes into use says its name, first block and kind; one that goes out of
// use its name and first block; the fields that follow from those (the link
// block, a size of 0 or 892, the time) are said only when they do not.
void explain_entry(const DirEntry& a, const DirEntry& b, std::string& out) {
    const std::size_t start = out.size();
    // At most one of the two is true. Neither is when the entry is used on both sides or unused on
    // both, and then the fields are compared one by one further down.
    bool taken = a.first_block == kNoBlock && b.first_block != kNoBlock;
    bool freed = a.first_block != kNoBlock && b.first_block == kNoBlock;
    // name_of stops at the end of the name, so bytes behind it are compared separately. The name
    // is the first part of the list and needs no next_part.
    if (name_of(a) != name_of(b)) {
        out += "name "sv;
        append_quoted(out, name_of(a));
        out += " -> "sv;
        append_quoted(out, name_of(b));
    } else if (std::memcmp(a.name, b.name, sizeof a.name) != 0) {
        out += "name bytes after its end changed"sv;
    }
    if (taken) {
        part_number(out, start, "first block "sv, b.first_block);
        if (b.kind == kKindDir) {
            next_part(out, start);
            out += "a directory"sv;
        } else if (b.kind != kKindFile) {
            next_part(out, start);
            append_kind(out, b.kind);
        }
        // The size a new entry starts with: 892 for a directory, 0 for anything else.
        bool usual_size = b.size == (b.kind == kKindDir ? kDirRecordSize : 0);
        if (!usual_size) part_number(out, start, "size "sv, b.size);
        if (b.link_block != b.first_block) part_number(out, start, "link block "sv, b.link_block);
        if (b.is_root != 0) part_number(out, start, "is root "sv, b.is_root);
        return;
    }
    if (freed) {
        part_change(out, start, "first block "sv, a.first_block, kNoBlock);
        if (b.link_block != kNoBlock) part_number(out, start, "link block "sv, b.link_block);
        if (b.size != 0) part_number(out, start, "size "sv, b.size);
        return;
    }
    if (created_of(a) != created_of(b)) {
        next_part(out, start);
        out += "created "sv;
        append_quoted(out, created_of(a));
        out += " -> "sv;
        append_quoted(out, created_of(b));
    }
    if (a.kind != b.kind) {
        next_part(out, start);
        out += "kind "sv;
        append_kind(out, a.kind);
        out += " -> "sv;
        append_kind(out, b.kind);
    }
    if (a.pad != b.pad) {
        next_part(out, start);
        out += "padding byte changed"sv;
    }
    if (a.size != b.size) part_change(out, start, "size "sv, a.size, b.size);
    // When the link block equals the first block on both sides, the first block's change tells
    // both: 83/83 to 90/90 is said as "first block 83 -> 90" alone. Nothing is lost, since the
    // link block can then differ only if the first block does.
    bool link_follows = a.link_block == a.first_block && b.link_block == b.first_block;
    if (a.first_block != b.first_block) part_change(out, start, "first block "sv, a.first_block, b.first_block);
    if (a.link_block != b.link_block && !link_follows)
        part_change(out, start, "link block "sv, a.link_block, b.link_block);
    if (a.is_root != b.is_root) part_change(out, start, "is root "sv, a.is_root, b.is_root);
    // The run promises a difference in this entry and no other field showed one, so it must lie
    // behind the end of the created text.
    if (out.size() == start) out += "bytes of the created time after its end changed"sv;
}

// The offset alone picks the record, which works because a run never crosses from one record into
// the next: offset 120 is slot 120 / 52 = 2.
void explain_dir_record(const DirBlock& a, const DirBlock& b, const RunWords& words, const ByteRun& run,
                        std::string& out) {
    out += words.dir;
    if (run.offset < kFileCountAt) {
        int slot = run.offset / kEntrySize;
        out += " slot "sv;
        append_number(out, slot);
        out += ": "sv;
        // Whole entries are handed over, not just the bytes of the run. A record yields one run at
        // most, so each change is still said once.
        explain_entry(a.entries[slot], b.entries[slot], out);
    } else if (run.offset < kDirCountAt) {
        out += ": files "sv;
        append_change(out, a.file_count, b.file_count);
    } else if (run.offset < kDirRecordSize) {
        out += ": subdirectories "sv;
        append_change(out, a.dir_count, b.dir_count);
    } else {
        out += ": "sv;
        append_number(out, run.length);
        out += run.length == 1 ? " byte changed"sv : " bytes changed"sv;
        out += " in bytes 892-1023, which no directory uses"sv;
    }
}

void explain_whole_block(const RunWords& words, const ByteRun& run, std::string& out) {
    out += "block "sv;
    append_number(out, words.block);
    out += ": "sv;
    append_number(out, run.length);
    out += run.length == 1 ? " byte "sv : " bytes "sv;
    // Block 0 and a freed block are settled before the owner is looked at, so an owner's words
    // appear only for a block still in use.
    if (words.block == 0) {
        out += "changed (block 0, which Korvel never writes)"sv;
    } else if (words.now_free) {
        out += "changed (free)"sv;
    } else if (words.owner.empty()) {
        out += "written"sv;
    } else {
        out += "written ("sv;
        out += words.owner;
        out += ')';
    }
}

// ---- Two whole images

bool is_dir_in(const DiskMap& map, int32_t b) {
    // A map owner of 0 or more is an index into items; negative values stand for no item and must
    // not be used as an index. The root is answered first, without asking the map.
    if (b == kRootBlock) return true;
    int o = map.owner[static_cast<std::size_t>(b)];
    return o >= 0 && map.items[static_cast<std::size_t>(o)].kind == kKindDir;
}

// A block that is a directory on one side only is not read as entries, because its other side
// holds bytes of another kind.
BlockView view_in(const MappedImage& before, const MappedImage& after, int32_t b) {
    if (b >= kFatFirstBlock && b < kFatFirstBlock + kFatBlocks) return BlockView::kTable;
    if (b == kRootBlock || (is_dir_in(before.map, b) && is_dir_in(after.map, b))) return BlockView::kDirectory;
    return BlockView::kWhole;
}

}  // namespace

// Digits are written backwards from end, two at a time: 12345 puts down "45", then "23", then "1".
// The caller needs kDecimalRoom bytes before end, enough for a sign and 19 digits, and gets no
// terminating zero.
char* decimal(long long n, char* end) {
    // The two digits of v start at index 2 * v.
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* p = end;
    // Negated as unsigned, because the most negative value has no positive counterpart in long
    // long.
    unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    while (u >= 100) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * (u % 100), 2);
        u /= 100;
    }
    // What is left is below 100. Zero takes the other branch and is written as "0".
    if (u >= 10) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * u, 2);
    } else {
        *--p = static_cast<char>('0' + u);
    }
    if (n < 0) *--p = '-';
    return p;
}

void append_number(std::string& out, long long n) {
    char buf[kDecimalRoom];
    char* end = buf + sizeof buf;
    char* p = decimal(n, end);
    out.append(p, static_cast<std::size_t>(end - p));
}

void block_runs(const unsigned char* before, const unsigned char* after, BlockView view,
                std::vector<ByteRun>& out) {
    // The changed span first, 32 bytes at a time from either end (a command
    // mostly changes a few bytes of a block); then from each changed byte to
    // the last changed byte of its record, and on from the record's end.
    int hi = kBlockSize;
    int at = next_difference(before, after, 0, hi);
    // This return also keeps the next loop in bounds: once one byte is known to differ, stepping
    // back from the end must meet a chunk that is not the same.
    if (at == hi) return;
    while (chunk_same(before, after, hi - 32)) hi -= 32;
    // In a table block where bytes 12, 14 and 20 differ, hi shrinks to 32. Record [8, 16) gives
    // the run at 12 of length 3, the search goes on from 16, and record [16, 24) gives the run at
    // 20 of length 1.
    while (at < hi) {
        int from = 0, to = kBlockSize;
        record_around(view, at, &from, &to);
        // Bytes from hi on are known to be equal and are skipped. The walk back stops at `at` at
        // the latest, since that byte differs.
        int last = std::min(to, hi) - 1;
        while (before[last] == after[last]) last--;
        out.push_back({at, last - at + 1});
        // When the record ends beyond hi, next_difference returns hi at once and the loop ends.
        at = next_difference(before, after, to, hi);
    }
}

// before and after must point to the start of the whole blocks, as run.offset counts from there,
// and words.view must be the view the run was cut with.
void explain_bytes(const unsigned char* before, const unsigned char* after, const RunWords& words,
                   const ByteRun& run, std::string& out) {
    switch (words.view) {
    case BlockView::kTable: {
        int i = run.offset / kFatSize;
        // Entries are numbered through all table blocks: with 128 entries to a block, offset 24 of
        // block 2 is entry 128 + 3 = 131.
        int32_t n = (words.block - kFatFirstBlock) * kFatPerBlock + i;
        explain_table_entry(reinterpret_cast<const FatEntry*>(before)[i], reinterpret_cast<const FatEntry*>(after)[i],
                            n, out);
        return;
    }
    case BlockView::kDirectory:
        explain_dir_record(*reinterpret_cast<const DirBlock*>(before), *reinterpret_cast<const DirBlock*>(after),
                           words, run, out);
        return;
    case BlockView::kWhole:
        explain_whole_block(words, run, out);
        return;
    }
}

// has_path is separate from path, so an empty path is not taken to mean that none is known. The
// root keeps its one word even when a path is given.
std::string dir_words(int32_t block, std::string_view path, bool has_path) {
    if (block == kRootBlock) return "root";
    std::string out;
    if (has_path) {
        out = "directory ";
        out += shown(path);
        return out;
    }
    out = "directory in block ";
    append_number(out, block);
    return out;
}

// Appends to out without clearing it, which lets image_change_runs gather all blocks in one list.
void block_change_runs(const MappedImage& before, const MappedImage& after, int32_t block,
                       std::vector<ChangeRun>& out) {
    const unsigned char* a = block_bytes(before.image, block);
    const unsigned char* b = block_bytes(after.image, block);
    std::vector<ByteRun> runs;
    block_runs(a, b, view_in(before, after, block), runs);
    for (const ByteRun& r : runs) out.push_back({block, r.offset, r.length});
}

void image_change_runs(const MappedImage& before, const MappedImage& after, std::vector<ChangeRun>& out) {
    for (int32_t b = 0; b < kBlockCount; b++) block_change_runs(before, after, b, out);
}

// The run must come from these same two images; with others the view could differ and the offset
// would name the wrong record.
std::string explain_run(const MappedImage& before, const MappedImage& after, const ChangeRun& run) {
    RunWords words;
    words.block = run.block;
    words.view = view_in(before, after, run.block);
    // RunWords holds only views, so these strings must live until explain_bytes has returned.
    std::string dir, owner;
    if (words.view == BlockView::kDirectory) {
        // Names come from the map after the change, so a directory that was moved is called by its
        // new path.
        dir = dir_name_text(after.map, run.block);
        words.dir = dir;
    } else if (words.view == BlockView::kWhole && run.block != 0) {
        words.now_free = after.map.owner[static_cast<std::size_t>(run.block)] == kOwnerFree;
        owner = owner_text(after.map, run.block);
        words.owner = owner;
    }
    std::string out;
    explain_bytes(block_bytes(before.image, run.block), block_bytes(after.image, run.block), words,
                  {run.offset, run.length}, out);
    return out;
}

std::string table_entry_text(const FatEntry& e) {
    std::string out;
    append_state(out, e.state);
    out += ", next "sv;
    append_number(out, e.next);
    return out;
}

// The item's path is touched only when the index is valid and the item is a directory; otherwise
// dir_words falls back to the block number.
std::string dir_name_text(const DiskMap& map, int32_t block) {
    int o = map.owner[static_cast<std::size_t>(block)];
    bool named = o >= 0 && map.items[static_cast<std::size_t>(o)].kind == kKindDir;
    return dir_words(block, named ? std::string_view(map.items[static_cast<std::size_t>(o)].path) : std::string_view(),
                     named);
}

// Needs 2 * n bytes at p and writes no terminating zero.
char* put_hex(char* p, const unsigned char* bytes, int n) {
    // Two digits for each byte value.
    struct HexPairs {
        // Filled at compile time and indexed by the byte itself: 0xa7 finds 'a' (high four bits)
        // and '7' (low four).
        char digits[256][2];
        constexpr HexPairs() : digits() {
            const char* d = "0123456789abcdef";
            for (int i = 0; i < 256; i++) {
                digits[i][0] = d[i >> 4];
                digits[i][1] = d[i & 15];
            }
        }
    };
    static constexpr HexPairs kPairs;
    for (int i = 0; i < n; i++, p += 2) std::memcpy(p, kPairs.digits[bytes[i]], 2);
    return p;
}

std::string hex_text(const unsigned char* bytes, int length) {
    // Sized in full first, so put_hex can write straight into the string.
    std::string out(static_cast<std::size_t>(length) * 2, '\0');
    put_hex(out.data(), bytes, length);
    return out;
}

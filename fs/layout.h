// The on-disk format of disk.dat: one 10 MB image, the same byte for byte in
// memory and in the file. No header, magic number or checksum.
//
//   block 0       | blocks 1-80        | block 81       | blocks 82-10239
//   no part of    | block table:       | root directory | data: file content
//   the file      | 10240 FatEntry     | (a DirBlock)   | and subdirectories
//   system (*)    |                    |                |
//
// (*) Left as it is, but for the mark that names a save's journal while it
// is in force (SaveMark, fs/journal.h).
//
// Block n is at byte n*1024. Integers are 32-bit two's complement, little
// endian; -1 means "no block". Flags are the characters '0' and '1'.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

constexpr int kBlockSize = 1024;                   // bytes per block
constexpr int kBlockCount = 10240;                 // blocks 0 to 10239
constexpr int kImageSize = kBlockSize * kBlockCount;  // 10,485,760 bytes
constexpr int kFatFirstBlock = 1;                  // the block table fills blocks 1 to 80
constexpr int kFatBlocks = 80;
constexpr int kRootBlock = 81;                     // the root directory
constexpr int kFirstDataBlock = 82;                // first block allocate_block may give
constexpr int kDirEntries = 17;                    // 0 ".", 1 "..", 2-16 files and subdirectories
constexpr int kFirstNamedEntry = 2;
constexpr int kNameMax = 8;                        // longest file or directory name
constexpr int kDirRecordSize = 892;                // `size` of a directory entry: sizeof(DirBlock)
constexpr int32_t kNoBlock = -1;

constexpr char kStateFree = '0';
constexpr char kStateUsed = '1';
constexpr char kKindFile = '0';
constexpr char kKindDir = '1';

static_assert(std::endian::native == std::endian::little,
              "the image stores little-endian integers and is read in place");

// One block-table entry per block. A free block has state '0' and next -1.
struct FatEntry {
    int32_t next;   // next block of the same chain; -1 ends it
    char state;     // '0' free, '1' in use
    char pad[3];    // never written or read
};
static_assert(sizeof(FatEntry) == 8);
static_assert(offsetof(FatEntry, state) == 4);

// 52 bytes. An entry is in use exactly when first_block is not -1.
struct DirEntry {
    char name[9];        // NUL-terminated, at most 8 characters; "" when free
    char created[25];    // NUL-terminated 24-character time of creation
    char kind;           // '0' file (and every free entry), '1' directory
    char pad;            // never written or read
    int32_t size;        // content bytes of a file; 892 for a directory
    int32_t first_block; // first block of the chain, or the directory's block
    int32_t link_block;  // equal to first_block when used, -1 when free
    int32_t is_root;     // 1 when the entry designates the root
};
static_assert(sizeof(DirEntry) == 52);
static_assert(offsetof(DirEntry, created) == 9);
static_assert(offsetof(DirEntry, kind) == 34);
static_assert(offsetof(DirEntry, size) == 36);
static_assert(offsetof(DirEntry, first_block) == 40);
static_assert(offsetof(DirEntry, link_block) == 44);
static_assert(offsetof(DirEntry, is_root) == 48);

// The first 892 bytes of a directory's block; bytes 892-1023 are never written.
struct DirBlock {
    DirEntry entries[kDirEntries];
    int32_t file_count;   // files in this directory
    int32_t dir_count;    // subdirectories, "." and ".." not counted
};
static_assert(sizeof(DirBlock) == kDirRecordSize);
static_assert(offsetof(DirBlock, file_count) == 884);
static_assert(offsetof(DirBlock, dir_count) == 888);

constexpr int kFatPerBlock = kBlockSize / static_cast<int>(sizeof(FatEntry));  // 128

// One block seen as raw bytes, as a directory or as a piece of the block table.
union Block {
    unsigned char bytes[kBlockSize];
    DirBlock dir;
    FatEntry fat[kFatPerBlock];
};
static_assert(sizeof(Block) == kBlockSize);

// Held in memory on a 2 MB boundary, so that the system's large pages can
// back whole stretches of it (see load_image).
struct alignas(2u << 20) DiskImage {
    Block blocks[kBlockCount];
};
static_assert(sizeof(DiskImage) == kImageSize);
static_assert(kFatBlocks * kFatPerBlock == kBlockCount);

// ---- The journal: disk.dat.journal, beside the image while a save is under way
//
// A rollback journal: it holds the old bytes of every block that the save
// overwrites in place and that is in use in the image on disk. While it
// exists the image on disk counts as the old one; the next open of the image
// writes the old bytes back (undoes the save) and removes it. A save removes
// it, and syncs the folder, only after the new blocks are synced in place.
//
//   offset 0     | 56 + 1056*i                 | file size
//   JournalHeader | JournalRecord i, i = 0 .. records-1 | 56 + 1056*records
//
// Integers are unsigned little endian. Sums are journal_sum (fs/journal.h)
// of the bytes named. A journal is applied only when its size, magic,
// geometry, header_sum and body_sum are right, every record carries the
// header's nonce and a block number below 10240 that no other record names,
// every block it names holds now either its old_sum or its new_sum content,
// and block 0 of the image holds the mark naming its nonce: a journal of
// another image, or of another save of this one, fails these checks and is
// never applied.
constexpr char kJournalMagic[8] = {'K', 'V', 'J', 'O', 'U', 'R', 'N', '1'};

struct JournalHeader {
    char magic[8];          // kJournalMagic
    uint32_t block_size;    // 1024
    uint32_t block_count;   // 10240
    uint32_t records;       // JournalRecords that follow, at most 10240
    uint32_t pad;           // 0
    uint64_t nonce;         // drawn afresh for each save; repeated in every record
    uint64_t body_sum;      // journal_sum over all the records, in order
    uint64_t image_size;    // 10,485,760: the journal never reaches beyond it
    uint64_t header_sum;    // journal_sum over the 48 bytes before it
};
static_assert(sizeof(JournalHeader) == 56);
static_assert(offsetof(JournalHeader, records) == 16);
static_assert(offsetof(JournalHeader, nonce) == 24);
static_assert(offsetof(JournalHeader, header_sum) == 48);

struct JournalRecord {
    uint64_t nonce;         // the header's nonce
    uint32_t block;         // 0 to 10239; written in place at byte block*1024
    uint32_t pad;           // 0
    uint64_t old_sum;       // journal_sum of old_bytes: the block before the save
    uint64_t new_sum;       // journal_sum of the block as the save writes it
    unsigned char old_bytes[kBlockSize];
};
static_assert(sizeof(JournalRecord) == 1056);
static_assert(offsetof(JournalRecord, old_sum) == 16);
static_assert(offsetof(JournalRecord, old_bytes) == 32);

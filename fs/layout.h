// The on-disk format of disk.dat: one 10 MB image, the same byte for byte in
// memory and in the file. No header, magic number or checksum.
//
//   block 0       | blocks 1-80        | block 81       | blocks 82-10239
//   never written | block table:       | root directory | data: file content
//                 | 10240 FatEntry     | (a DirBlock)   | and subdirectories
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

struct DiskImage {
    Block blocks[kBlockCount];
};
static_assert(sizeof(DiskImage) == kImageSize);
static_assert(kFatBlocks * kFatPerBlock == kBlockCount);

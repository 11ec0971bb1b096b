// The operations the host tools add, which the shell has no command for, on
// any entry of any directory: reading and writing a file at an offset,
// truncating it, renaming an entry within or across directories, and setting
// an entry's time text. The mount uses them; tree.h finds the entries.
//
// An entry is named by its directory's block and its index (2 to 16). Each
// operation checks everything before it changes anything, so a refusal leaves
// the image as it was, and takes new blocks as the shell's append does
// (extend_chain: each the lowest free one, linked at the end of the chain).
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>

#include "fs/image.h"

// The largest size a file can reach: every data block of the disk.
constexpr int64_t kMaxFileSize = static_cast<int64_t>(kBlockCount - kFirstDataBlock) * kBlockSize;
// The largest size the size field holds; a write or truncate beyond it is
// kTooLarge, anything short of it that does not fit is kDiskFull.
constexpr int64_t kSizeFieldMax = INT32_MAX;

enum class WriteAtResult : int {
    kOk = 0,
    kNotFile = -1,    // the entry is no file, or its chain has no first block
    kDiskFull = -2,   // fewer blocks are free than the new bytes need
    kTooLarge = -3,   // the end would lie beyond kSizeFieldMax (or the offset is negative)
};

enum class TruncateResult : int {
    kOk = 0,
    kNotFile = -1,
    kDiskFull = -2,
    kTooLarge = -3,
};

enum class RenameResult : int {
    kOk = 0,
    kNameTooLong = -1,   // more than 8 characters
    kBadName = -2,       // empty, "." or "..", or a directory's name holding a backslash
    kDirFull = -3,       // the target directory has no free entry
    kNameTaken = -4,     // the name exists and replacing was not asked for
    kIsDir = -5,         // a file would replace a directory
    kNotDir = -6,        // a directory would replace a file
    kNotEmpty = -7,      // the directory to be replaced holds entries
    kIntoItself = -8,    // a directory would move into itself or its own subtree
    kNotFound = -9,      // the source entry is not in use
};

// Copies up to count bytes of the file of entry e of dir from offset on into
// out; returns the bytes copied: none at or beyond the end, fewer where the
// chain ends before the size says.
std::size_t read_at(const Image& img, int32_t dir, int e, int64_t offset, void* out, std::size_t count);

// Writes count bytes at offset. Bytes between the old end and offset read as
// zeros. The size grows to the end of the write when that lies beyond it, and
// the time text becomes now (24 characters and a NUL).
WriteAtResult write_at(Image& img, int32_t dir, int e, int64_t offset, const void* bytes,
                       std::size_t count, const char* now);

// Makes the file size bytes long: shrinking gives back the blocks beyond
// max(1, ceil(size/1024)); growing fills with zeros. The time text becomes now.
TruncateResult truncate_file(Image& img, int32_t dir, int e, int64_t size, const char* now);

// Moves entry e of from_dir to directory to_dir under name. An existing entry
// of that name in to_dir is replaced when `replace` is set (a file by a file,
// an empty directory by a directory) and its blocks given back; the moved
// entry then takes the lowest free slot of to_dir. Within one directory the
// entry keeps its slot. A moved directory's ".." follows it. Renaming an entry
// to its own name changes nothing.
RenameResult rename_entry(Image& img, int32_t from_dir, int e, int32_t to_dir, const char* name,
                          bool replace);

// Sets the time text of entry e of dir (24 characters and a NUL).
void set_entry_time(Image& img, int32_t dir, int e, const char* text);

// The number of blocks in the chain of entry e of dir, at most kBlockCount.
int entry_block_count(const Image& img, int32_t dir, int e);

// read_at, write_at and truncate_file on an entry the caller holds: the
// three above use them on an entry of a directory, and the mount on a file it
// keeps apart from every directory for descriptors still open after its name
// was removed. `file`'s chain is taken in the image; its size and time change
// in `file` alone.
std::size_t read_entry(const Image& img, const DirEntry& file, int64_t offset, void* out, std::size_t count);
WriteAtResult write_entry(Image& img, DirEntry& file, int64_t offset, const void* bytes, std::size_t count,
                          const char* now);
TruncateResult truncate_entry(Image& img, DirEntry& file, int64_t size, const char* now);

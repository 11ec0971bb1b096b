// File content: appending to and reading back an open file of the current
// directory. Byte p of a file lies at offset p % 1024 of block p / 1024 of its
// chain, counted from 0 at first_block; the chain holds max(1, ceil(size/1024))
// blocks, and the bytes of the last block behind the file's end mean nothing.
#pragma once

#include <cstddef>
#include <string>

#include "fs/session.h"

enum class FindOpenFileResult : int {
    kOk = 0,
    kNotFound = -1,      // no entry 2 to 16 of the current directory has the name
    kNotOpen = -2,       // the file of that entry is not open
};

enum class AppendResult : int {
    kOk = 0,
    kNoSlot = -1,        // no open slot of a file of the current directory, or no chain
    kDiskFull = -3,      // fewer blocks are free than the bytes need
};

enum class ReadFileResult : int {
    kOk = 0,
    kNotFound = -1,
    kNotOpen = -2,
};

// The most a file can hold: the size of the disk.
constexpr std::size_t kContentMost = static_cast<std::size_t>(kBlockCount) * kBlockSize;

// No append of more bytes than this can succeed: the room of one block and
// every free block. At most kContentMost.
std::size_t append_limit(const FsState& fs);

// The slot of the open file that the entry of the current directory names:
// a slot of the same name opened in another directory does not count. *slot
// is set on kOk only.
FindOpenFileResult find_open_file(const FsState& fs, const char* name, int* slot);

// Appends count bytes behind the last byte of the file open in slot s,
// filling its last block, then taking new blocks, each the lowest free one.
// The free blocks are counted first, so kDiskFull changes nothing.
AppendResult append_to_file(FsState& fs, int s, const char* bytes, std::size_t count);

// Replaces dest with `size` bytes from the chain that begins at first: the
// content of a file found by its entry, open or not. A negative size counts
// as 0; a chain that ends early (or a first block that is no data block)
// gives the bytes it has. At most kBlockCount blocks are followed.
void read_chain(const Image& img, int32_t first, int32_t size, std::string& dest);

// Where the bytes of a chain go, a stretch at a time: take(to, bytes, n).
struct ByteSink {
    void (*take)(void* to, const char* bytes, std::size_t n);
    void* to;
};
// The same bytes as read_chain, handed to sink in order without a copy: a
// stretch of neighbouring blocks of the chain at a time, which the image
// holds side by side.
void read_chain_spans(const Image& img, int32_t first, int32_t size, ByteSink sink);

// Replaces dest with the file's content: the slot's position many bytes from
// its chain. A chain that ends early gives the bytes it has. dest is unchanged
// on a refusal.
ReadFileResult read_whole_file(const FsState& fs, const char* name, std::string& dest);
// Where that content lies, for read_chain_spans: the chain's first block and
// the bytes to read from it; both unchanged on a refusal.
ReadFileResult find_file_content(const FsState& fs, const char* name, int32_t* first, int32_t* size);

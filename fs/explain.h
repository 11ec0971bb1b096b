// Changes of an image in words a learner reads: where two images differ, cut
// into runs of bytes, and each run said in the file system's own nouns
// ("table entry 83: free -> in use, next -1", "root slot 2: name \"\" ->
// \"a\", first block 83", "block 83: 1024 bytes written (the directory /a)").
// korvel-img's diff and block views and the shell's trace use these words,
// so that a learner meets the same sentence wherever a change is shown. It
// only reads the images.
//
// A run lies inside one block and inside one record of it: a block-table
// entry (8 bytes), a directory entry (52 bytes), a directory's file count or
// its subdirectory count (4 bytes each), the unused tail of a directory
// (bytes 892-1023), or, for every other block, the whole block. Its first
// and its last byte differ between the images; bytes between them may not.
// The runs of two images never overlap and come in the order of the image.
//
// A block is read as a directory, record by record, when it is the root or
// a directory in both images; a block that becomes a directory or stops
// being one is written as a whole, and said so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/image.h"
#include "fs/map.h"

// ---- Runs and their words, for one block seen before and after

// How a block is cut into runs and said in words.
enum class BlockView {
    kTable,      // blocks 1-80: record by record, an entry of 8 bytes each
    kDirectory,  // the root, or a block that is a directory before and after
    kWhole,      // anything else: data, a block becoming or ceasing to be a directory, block 0
};

// A run of bytes inside one block: its first byte and its length.
struct ByteRun {
    int offset = 0;
    int length = 0;
};

// Appends the runs in which the block differs, in the order of their offsets.
void block_runs(const unsigned char* before, const unsigned char* after, BlockView view,
                std::vector<ByteRun>& out);

// What the words of a run say beyond its bytes, from whoever knows the disk
// around the block: the whole image's map (diff) or the command (trace).
struct RunWords {
    int32_t block = 0;
    BlockView view = BlockView::kWhole;
    std::string_view dir;    // kDirectory: "root", "directory /docs" (see dir_words)
    std::string_view owner;  // kWhole: "the file /a, 1 of 2 in its chain"; empty when none is known
    bool now_free = false;   // kWhole: the block is free after the change
};

// Appends the run in words: "table entry 83: free -> in use, next -1",
// "root slot 2: name \"\" -> \"a\", first block 83", "block 83: 1024 bytes
// written (the directory /a)".
void explain_bytes(const unsigned char* before, const unsigned char* after, const RunWords& words,
                   const ByteRun& run, std::string& out);

// A directory as the words name it: "root" for block 81, "directory " and
// its path (as shown() writes it) when it has one, else "directory in block
// 90".
std::string dir_words(int32_t block, std::string_view path, bool has_path);

// n in decimal, written to end at `end`; returns where it starts. At most
// kDecimalRoom characters.
constexpr int kDecimalRoom = 20;
char* decimal(long long n, char* end);
// Appends n in decimal.
void append_number(std::string& out, long long n);
// The n bytes as lowercase hex, two digits a byte, written at p; returns the
// end (hex_text below makes a string of them).
char* put_hex(char* p, const unsigned char* bytes, int n);

// ---- Two whole images

// An image with its map (build_map of it).
struct MappedImage {
    const Image& image;
    const DiskMap& map;
};

struct ChangeRun {
    int32_t block = 0;
    int offset = 0;   // of the first byte, within the block
    int length = 0;   // from the first to the last changed byte
};

// Appends the runs in which block differs between before and after; none
// when it is the same.
void block_change_runs(const MappedImage& before, const MappedImage& after, int32_t block,
                       std::vector<ChangeRun>& out);

// Appends every run, block by block from block 0.
void image_change_runs(const MappedImage& before, const MappedImage& after, std::vector<ChangeRun>& out);

// The run in words.
std::string explain_run(const MappedImage& before, const MappedImage& after, const ChangeRun& run);

// The words of a block-table entry: "in use, next 84", "free, next -1".
std::string table_entry_text(const FatEntry& e);

// A directory as the explanations name it, from the map: "root" for block
// 81, else "directory /docs", or "directory in block 90" when the map names
// no directory there.
std::string dir_name_text(const DiskMap& map, int32_t block);

// The bytes as lowercase hex, two digits a byte.
std::string hex_text(const unsigned char* bytes, int length);

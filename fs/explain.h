// Changes of an image in words a learner reads: where two images differ, cut
// into runs of bytes, and each run said in the file system's own nouns
// ("table entry 83: free -> in use, next -1", "root slot 2: name \"\" ->
// \"a\", first block 83", "block 83: 1024 bytes written (the directory /a)").
// korvel-img's diff and block views use these words, so that a learner meets
// the same sentence wherever a change is shown. It only reads the images.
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
#include <vector>

#include "fs/image.h"
#include "fs/map.h"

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

// A directory as the explanations name it: "root" for block 81, else
// "directory /docs", or "directory in block 90" when the map names no
// directory there.
std::string dir_name_text(const DiskMap& map, int32_t block);

// The bytes as lowercase hex, two digits a byte.
std::string hex_text(const unsigned char* bytes, int length);

// The map of a disk: which block belongs to what, as a grid of characters for
// the terminal and as an SVG picture. It only reads the image.
//
// Every block gets an owner: block 0, the block table (1-80), the root (81),
// free, one of the files and directories reached from the root (numbered in
// the pre-order of walk_tree), or, in a damaged image, "in use but in no
// chain" and "in more than one chain". A file owns the blocks of its chain
// (followed until it ends, leaves the data blocks or comes back to a block
// of its own); a directory owns its one block.
#pragma once

#include <string>
#include <vector>

#include "fs/image.h"

// Owners that are not items; items are numbered from 0.
constexpr int kOwnerBoot = -1;      // block 0
constexpr int kOwnerTable = -2;     // blocks 1 to 80
constexpr int kOwnerRoot = -3;      // block 81
constexpr int kOwnerFree = -4;      // state '0'
constexpr int kOwnerStray = -5;     // in use, but in no chain reached from the root
constexpr int kOwnerShared = -6;    // claimed by two or more items

// A file or directory on the map.
struct MapItem {
    std::string path;   // from the root, '/' separated
    char kind = kKindFile;
    int32_t first = kNoBlock;  // a file's first block or a directory's block, as stored
    int blocks = 0;     // blocks it owns (shared ones included)
    int runs = 0;       // stretches of consecutive block numbers among them
};

struct DiskMap {
    std::vector<int> owner;         // one per block: an item number or a kOwner value
    // One per block: its place in the chain of the item that owns it, from 1
    // (for a shared block, in the chain of the first item that reached it);
    // 0 for blocks no item owns.
    std::vector<int> place;
    std::vector<int32_t> next;      // one per block: its table entry's next, as stored
    std::vector<MapItem> items;
    int free_blocks = 0;
};

void build_map(const Image& img, DiskMap& map);

// The character of an owner in the text grid: '#' block 0, '=' the block
// table, '@' the root, '.' free, '?' stray, '!' shared; items a-z, A-Z, 0-9
// in order, and '*' for every item after the first 62.
char map_symbol(int owner);

// What owns block b, in words: "the file /a, 2 of 3 in its chain", "the
// directory /d", "free", "block 0", "the block table", "the root directory",
// "in use, but in no file", "in two or more files".
std::string owner_text(const DiskMap& map, int32_t b);

// A path as the legend shows it: a '/' behind a directory.
std::string item_label(const MapItem& item);

// The grid: rows of `columns` blocks (64 fits an 80-column terminal, 128 a
// wide one), each row led by its first block number and cut into groups of
// 8 by a blank, under a line of the groups' first columns; then a line of
// the marks, then the legend: symbol, path (a '/' behind a directory), blocks
// and runs, one line per item. columns divides 10240 and is a multiple of 8.
constexpr int kMapTextColumns = 64;
void map_text(const DiskMap& map, std::string& out, int columns = kMapTextColumns);

// The picture's geometry: a square of kSvgCell pixels per block, 128 a row,
// the grid's top left corner at (kSvgLeft, kSvgTop), block numbers to its
// left (every fourth row) and above it (every 16th column); the title above
// them, the legend below the grid.
constexpr int kSvgCell = 8;
constexpr int kSvgLeft = 48;
constexpr int kSvgTop = 56;
constexpr int kMapColumns = 128;
static_assert(kSvgLeft % kSvgCell == 0 && kSvgTop % kSvgCell == 0, "the grid lines fall on the squares' edges");

// The colour of an owner in the picture, "#rrggbb": fixed ones for block 0,
// the table, the root, free, stray and shared blocks; for items, hues spread
// over the part of the colour wheel that keeps clear of the reds and
// magentas of the root and the damaged kinds, at three lightnesses.
std::string map_colour(int owner);

// The mark drawn over an owner's squares besides its colour, so that the
// picture reads without colour too: 0 none, 1 a dot in the top left corner,
// 2 a bar along the bottom, 3 a bar along the right; the legend shows the
// mark and the text map's letter. Items take 0 to 3 in turn; stray and
// shared blocks take their own.
int map_mark(int owner);

// The SVG document: a title with `image_name` and the free space, the block
// numbers, the grid of squares (one rectangle, with a <title> naming owner,
// place in the chain and next, per run of blocks that follow each other in
// one chain), the legend. With `chains`, an arrow for every jump of a file's
// chain (a next that is not the block after). Names are escaped for XML
// whatever bytes they hold.
void map_svg(const DiskMap& map, const std::string& image_name, bool chains, std::string& out);

// Text for an XML or HTML document from any bytes: the markup characters
// escaped, bytes from 0x80 taken as Latin-1 characters, control bytes as
// U+FFFD.
std::string xml_text(const std::string& s);

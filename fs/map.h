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
    int blocks = 0;     // blocks it owns (shared ones included)
    int runs = 0;       // stretches of consecutive block numbers among them
};

struct DiskMap {
    std::vector<int> owner;         // one per block: an item number or a kOwner value
    std::vector<MapItem> items;
    int free_blocks = 0;
};

void build_map(const Image& img, DiskMap& map);

// The character of an owner in the text grid: '#' block 0, '=' the block
// table, '@' the root, '.' free, '?' stray, '!' shared; items a-z, A-Z, 0-9
// in order, and '*' for every item after the first 62.
char map_symbol(int owner);

// The grid: 80 rows of 128 blocks, each row led by its first block number,
// then a line of the marks, then the legend: symbol, path (a '/' behind a
// directory), blocks and runs, one line per item.
void map_text(const DiskMap& map, std::string& out);

// The picture's geometry: a square of kSvgCell pixels per block, 128 a row,
// the grid's top left corner at (kSvgLeft, kSvgTop); the title above it,
// the legend below it.
constexpr int kSvgCell = 8;
constexpr int kSvgLeft = 16;
constexpr int kSvgTop = 48;
constexpr int kMapColumns = 128;
static_assert(kSvgLeft % kSvgCell == 0 && kSvgTop % kSvgCell == 0, "the grid lines fall on the squares' edges");

// The colour of an owner in the picture, "#rrggbb": fixed ones for block 0,
// the table, the root, free, stray and shared blocks; for items, hues spread
// round the colour wheel.
std::string map_colour(int owner);

// The SVG document: a title with `image_name` and the free space, the grid of
// squares, the legend. Names are escaped for XML whatever bytes they hold.
void map_svg(const DiskMap& map, const std::string& image_name, std::string& out);

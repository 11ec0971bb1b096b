#include "fs/map.h"

#include <cmath>
#include <cstdio>

#include "fs/tree.h"

namespace {

// Gives block b to item, or marks it shared when another item has it.
void claim(DiskMap& map, int32_t b, int item) {
    int& o = map.owner[static_cast<std::size_t>(b)];
    o = (o == kOwnerFree || o == kOwnerStray || o == item) ? item : kOwnerShared;
}

// The blocks of an item in chain order: a directory's one block, a file's
// chain until it ends, leaves the data blocks or meets a block seen before.
// seen[b] == stamp marks the blocks met for this item; stamps grow from item
// to item, so seen needs no clearing.
void item_blocks(const Image& img, const TreeNode& node, std::vector<int>& seen, int stamp,
                 std::vector<int32_t>& out) {
    out.clear();
    if (node.kind == kKindDir) {
        if (is_data_block(node.block)) out.push_back(node.block);
        return;
    }
    for (int32_t b = is_data_block(node.block) ? node.block : kNoBlock;
         b != kNoBlock && seen[static_cast<std::size_t>(b)] != stamp; b = chain_next(img, b)) {
        seen[static_cast<std::size_t>(b)] = stamp;
        out.push_back(b);
    }
}

int count_runs(const std::vector<int32_t>& blocks) {
    int runs = 0;
    for (std::size_t i = 0; i < blocks.size(); i++)
        if (i == 0 || blocks[i] != blocks[i - 1] + 1) runs++;
    return runs;
}

std::string hex_colour(double r, double g, double b) {
    char text[8];
    auto byte = [](double v) { return static_cast<int>(std::lround(v * 255.0)); };
    std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(r), byte(g), byte(b));
    return text;
}

// HSL to RGB, hue in degrees, saturation and lightness from 0 to 1.
std::string hsl_colour(double h, double s, double l) {
    double c = (1 - std::fabs(2 * l - 1)) * s;
    double hp = h / 60.0;
    double x = c * (1 - std::fabs(std::fmod(hp, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (hp < 1) r = c, g = x;
    else if (hp < 2) r = x, g = c;
    else if (hp < 3) g = c, b = x;
    else if (hp < 4) g = x, b = c;
    else if (hp < 5) r = x, b = c;
    else r = c, b = x;
    double m = l - c / 2;
    return hex_colour(r + m, g + m, b + m);
}

}  // namespace

std::string xml_text(const std::string& s) {
    std::string out;
    char ref[16];
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else if (c < 0x20 || c == 0x7f) out += "&#xFFFD;";
        else if (c >= 0x80) {
            std::snprintf(ref, sizeof ref, "&#x%X;", c);
            out += ref;
        } else out += ch;
    }
    return out;
}

std::string item_label(const MapItem& item) {
    return item.kind == kKindDir ? item.path + "/" : item.path;
}

void build_map(const Image& img, DiskMap& map) {
    map.owner.assign(kBlockCount, kOwnerFree);
    map.place.assign(kBlockCount, 0);
    map.next.assign(kBlockCount, kNoBlock);
    for (int32_t b = 0; b < kBlockCount; b++) map.next[static_cast<std::size_t>(b)] = fat_entry(img, b).next;
    map.items.clear();
    map.owner[0] = kOwnerBoot;
    for (int b = kFatFirstBlock; b < kFatFirstBlock + kFatBlocks; b++) map.owner[b] = kOwnerTable;
    map.owner[kRootBlock] = kOwnerRoot;
    for (int32_t b = kFirstDataBlock; b < kBlockCount; b++)
        if (fat_entry(img, b).state != kStateFree) map.owner[b] = kOwnerStray;

    std::vector<TreeItem> tree;
    walk_tree(img, kRootBlock, "", tree);
    std::vector<int32_t> blocks;
    std::vector<int> seen(kBlockCount, -1);
    for (const TreeItem& t : tree) {
        int item = static_cast<int>(map.items.size());
        item_blocks(img, t.node, seen, item, blocks);
        for (std::size_t i = 0; i < blocks.size(); i++) {
            std::size_t b = static_cast<std::size_t>(blocks[i]);
            if (map.place[b] == 0) map.place[b] = static_cast<int>(i) + 1;
            claim(map, blocks[i], item);
        }
        MapItem m;
        m.path = t.path;
        m.kind = t.node.kind;
        m.first = t.node.block;
        m.blocks = static_cast<int>(blocks.size());
        m.runs = count_runs(blocks);
        map.items.push_back(std::move(m));
    }
    map.free_blocks = 0;
    for (int o : map.owner)
        if (o == kOwnerFree) map.free_blocks++;
}

char map_symbol(int owner) {
    static const char kItems[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    switch (owner) {
    case kOwnerBoot: return '#';
    case kOwnerTable: return '=';
    case kOwnerRoot: return '@';
    case kOwnerFree: return '.';
    case kOwnerStray: return '?';
    case kOwnerShared: return '!';
    }
    if (owner >= 0 && owner < static_cast<int>(sizeof kItems) - 1) return kItems[owner];
    return '*';
}

std::string owner_text(const DiskMap& map, int32_t b) {
    int o = map.owner[static_cast<std::size_t>(b)];
    switch (o) {
    case kOwnerBoot: return "block 0";
    case kOwnerTable: return "the block table";
    case kOwnerRoot: return "the root directory";
    case kOwnerFree: return "free";
    case kOwnerStray: return "in use, but in no file";
    case kOwnerShared: return "in two or more files";
    }
    const MapItem& m = map.items[static_cast<std::size_t>(o)];
    if (m.kind == kKindDir) return "the directory " + shown(m.path);
    return "the file " + shown(m.path) + ", " + std::to_string(map.place[static_cast<std::size_t>(b)]) + " of " +
           std::to_string(m.blocks) + " in its chain";
}

void map_text(const DiskMap& map, std::string& out, int columns) {
    char lead[16];
    out += "      ";
    for (int col = 0; col < columns; col += 8) {
        std::snprintf(lead, sizeof lead, "%-9d", col);
        out += lead;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
    for (int row = 0; row < kBlockCount / columns; row++) {
        std::snprintf(lead, sizeof lead, "%5d ", row * columns);
        out += lead;
        for (int col = 0; col < columns; col++) {
            if (col > 0 && col % 8 == 0) out += ' ';
            out += map_symbol(map.owner[static_cast<std::size_t>(row * columns + col)]);
        }
        out += '\n';
    }
    out += "\n# block 0   = block table   @ root   . free   ? in use, in no file   ! in two files\n";
    for (std::size_t i = 0; i < map.items.size(); i++) {
        const MapItem& m = map.items[i];
        out += map_symbol(static_cast<int>(i));
        out += "  " + shown(item_label(m)) + "  " + counted(m.blocks, "block", "blocks") + ", " +
               counted(m.runs, "run", "runs") + "\n";
    }
    out += counted(map.free_blocks, "block", "blocks") + " free, " +
           std::to_string(static_cast<long long>(map.free_blocks) * kBlockSize) + " bytes\n";
}

std::string map_colour(int owner) {
    switch (owner) {
    case kOwnerBoot: return "#000000";
    case kOwnerTable: return "#5a5a5a";
    case kOwnerRoot: return "#8b0000";
    case kOwnerFree: return "#eeeeee";
    case kOwnerStray: return "#ff00ff";
    case kOwnerShared: return "#ff0000";
    }
    // Hues from 30 to 280 degrees leave the reds and magentas to the root
    // and the damaged kinds. Items take three lightnesses in turn; among
    // those of one lightness, steps of the golden ratio of the span keep
    // hues that come one after the other far apart, and each lightness
    // starts at its own hue, so that neighbours in the numbering differ in
    // both. Sixty items stay at least 21 apart in RGB.
    constexpr double kLow = 30.0, kSpan = 250.0, kGolden = 0.6180339887498949;
    static const double kLightness[3] = {0.38, 0.52, 0.68};
    int k = owner / 3, level = owner % 3;
    double hue = kLow + kSpan * std::fmod(k * kGolden + level * 0.15, 1.0);
    return hsl_colour(hue, 0.90, kLightness[level]);
}

int map_mark(int owner) {
    if (owner == kOwnerStray || owner == kOwnerShared) return 4;
    return owner >= 0 ? owner % 4 : 0;
}

namespace {

// The words of a <title> for blocks first to last (one owner; for a file,
// places that follow each other in its chain).
std::string run_title(const DiskMap& map, int32_t first, int32_t last) {
    std::string blocks = first == last ? "block " + std::to_string(first)
                                       : "blocks " + std::to_string(first) + "-" + std::to_string(last);
    int o = map.owner[static_cast<std::size_t>(first)];
    int32_t next = map.next[static_cast<std::size_t>(last)];
    std::string then = next == kNoBlock ? "next -1, the end" : "next " + std::to_string(next);
    if (first != last) then = std::to_string(last) + "'s " + then;
    switch (o) {
    case kOwnerBoot: return blocks + ": block 0, never written";
    case kOwnerTable: return blocks + ": the block table";
    case kOwnerRoot: return blocks + ": the root directory";
    case kOwnerFree: return blocks + ": free";
    case kOwnerStray: return blocks + ": in use, but in no file; " + then;
    case kOwnerShared: return blocks + ": in two or more files; " + then;
    }
    const MapItem& m = map.items[static_cast<std::size_t>(o)];
    if (m.kind == kKindDir) return blocks + ": the directory " + m.path + "/";
    std::string place = std::to_string(map.place[static_cast<std::size_t>(first)]);
    if (first != last) place += "-" + std::to_string(map.place[static_cast<std::size_t>(last)]);
    return blocks + ": the file " + m.path + ", " + place + " of " + std::to_string(m.blocks) +
           " in its chain; " + then;
}

// True when block b goes on the run that block b - 1 ends.
bool continues_run(const DiskMap& map, int32_t b) {
    std::size_t i = static_cast<std::size_t>(b);
    int o = map.owner[i];
    if (o != map.owner[i - 1]) return false;
    if (o < 0) return true;
    return map.items[static_cast<std::size_t>(o)].kind != kKindDir && map.next[i - 1] == b &&
           map.place[i] == map.place[i - 1] + 1;
}

// The centre of block b's square.
void centre(int32_t b, double* x, double* y) {
    *x = kSvgLeft + (b % kMapColumns) * kSvgCell + kSvgCell / 2.0;
    *y = kSvgTop + (b / kMapColumns) * kSvgCell + kSvgCell / 2.0;
}

// An arrow for every jump of a file's chain: a next that is not the block
// after and is the following block of the same chain.
void chain_arrows(const DiskMap& map, std::string& out) {
    char buf[256];
    out += "<g fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\" stroke-opacity=\"0.8\" "
           "marker-end=\"url(#arrow)\">\n";
    for (int32_t b = kFirstDataBlock; b < kBlockCount; b++) {
        std::size_t i = static_cast<std::size_t>(b);
        int o = map.owner[i];
        int32_t n = map.next[i];
        if (o < 0 || !is_data_block(n) || n == b + 1) continue;
        const MapItem& m = map.items[static_cast<std::size_t>(o)];
        std::size_t j = static_cast<std::size_t>(n);
        if (m.kind == kKindDir || map.owner[j] != o || map.place[j] != map.place[i] + 1) continue;
        double x1, y1, x2, y2;
        centre(b, &x1, &y1);
        centre(n, &x2, &y2);
        // A curve bent to one side, so that arrows along one row stay apart
        // from the squares they pass.
        double dx = x2 - x1, dy = y2 - y1, len = std::sqrt(dx * dx + dy * dy);
        double bend = std::fmin(24.0, len / 3.0);
        double cx = (x1 + x2) / 2 - dy / len * bend, cy = (y1 + y2) / 2 + dx / len * bend;
        std::snprintf(buf, sizeof buf, "<path d=\"M %.1f %.1f Q %.1f %.1f %.1f %.1f\"><title>", x1, y1, cx, cy, x2,
                      y2);
        out += buf;
        out += xml_text(m.path + ": " + std::to_string(b) + " -> " + std::to_string(n)) + "</title></path>\n";
    }
    out += "</g>\n";
}

// The patterns of the grid lines and of the marks, and the arrow's head.
void svg_defs(std::string& out) {
    char buf[1024];
    const int c = kSvgCell;
    std::snprintf(buf, sizeof buf,
                  "<defs>\n"
                  "<pattern id=\"cells\" width=\"%d\" height=\"%d\" patternUnits=\"userSpaceOnUse\">"
                  "<path d=\"M %d 0 L 0 0 0 %d\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"1\"/></pattern>\n"
                  "<pattern id=\"mark1\" width=\"%d\" height=\"%d\" patternUnits=\"userSpaceOnUse\">"
                  "<rect x=\"1\" y=\"1\" width=\"2\" height=\"2\" fill=\"#000000\"/></pattern>\n"
                  "<pattern id=\"mark2\" width=\"%d\" height=\"%d\" patternUnits=\"userSpaceOnUse\">"
                  "<rect x=\"1\" y=\"%d\" width=\"%d\" height=\"1\" fill=\"#000000\"/></pattern>\n"
                  "<pattern id=\"mark3\" width=\"%d\" height=\"%d\" patternUnits=\"userSpaceOnUse\">"
                  "<rect x=\"%d\" y=\"1\" width=\"1\" height=\"%d\" fill=\"#000000\"/></pattern>\n"
                  "<pattern id=\"mark4\" width=\"%d\" height=\"%d\" patternUnits=\"userSpaceOnUse\">"
                  "<rect x=\"1\" y=\"1\" width=\"2\" height=\"2\" fill=\"#000000\"/>"
                  "<rect x=\"1\" y=\"%d\" width=\"%d\" height=\"1\" fill=\"#000000\"/>"
                  "<rect x=\"%d\" y=\"1\" width=\"1\" height=\"%d\" fill=\"#000000\"/></pattern>\n"
                  "<marker id=\"arrow\" viewBox=\"0 0 6 6\" refX=\"5\" refY=\"3\" markerWidth=\"5\" "
                  "markerHeight=\"5\" orient=\"auto\"><path d=\"M 0 0 L 6 3 L 0 6 z\" fill=\"#000000\"/></marker>\n"
                  "</defs>\n",
                  c, c, c, c, c, c, c, c, c - 2, c - 1, c, c, c - 2, c - 1, c, c, c - 2, c - 1, c - 2, c - 1);
    out += buf;
}

}  // namespace

void map_svg(const DiskMap& map, const std::string& image_name, bool chains, std::string& out) {
    const int rows = kBlockCount / kMapColumns;
    const int grid_w = kMapColumns * kSvgCell, grid_h = rows * kSvgCell;
    const int legend_line = 16;
    const int specials = 6;
    const int legend_top = kSvgTop + grid_h + 24;
    const int width = kSvgLeft + grid_w + 16;
    const int height = legend_top + legend_line * (specials + static_cast<int>(map.items.size())) + 16;
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\" shape-rendering=\"crispEdges\" "
                  "font-family=\"monospace\" font-size=\"12\">\n",
                  width, height, width, height);
    out += buf;
    std::string title = image_name + ": " + std::to_string(map.free_blocks) + " blocks free (" +
                        std::to_string(static_cast<long long>(map.free_blocks) * kBlockSize) + " bytes)";
    out += "<title>" + xml_text(title) + "</title>\n";
    svg_defs(out);
    std::snprintf(buf, sizeof buf, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height);
    out += buf;
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"20\" font-size=\"16\">", kSvgLeft);
    out += buf;
    out += xml_text(title) + "</text>\n";
    // Block numbers: each row's first block every fourth row, the column
    // every 16th column.
    out += "<g font-size=\"10\" fill=\"#333333\">\n";
    for (int col = 0; col < kMapColumns; col += 16) {
        std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\">+%d</text>\n", kSvgLeft + col * kSvgCell,
                      kSvgTop - 4, col);
        out += buf;
    }
    for (int row = 0; row < rows; row += 4) {
        std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%d</text>\n", kSvgLeft - 4,
                      kSvgTop + row * kSvgCell + kSvgCell, row * kMapColumns);
        out += buf;
    }
    out += "</g>\n";
    // A rectangle per run: blocks of one owner along a row that, for a
    // file, follow each other in its chain. Marks go over the runs of the
    // owners that have one.
    std::string marks;
    for (int row = 0; row < rows; row++) {
        int col = 0;
        while (col < kMapColumns) {
            int32_t first = row * kMapColumns + col;
            int o = map.owner[static_cast<std::size_t>(first)];
            int end = col + 1;
            while (end < kMapColumns && continues_run(map, row * kMapColumns + end)) end++;
            int x = kSvgLeft + col * kSvgCell, y = kSvgTop + row * kSvgCell, w = (end - col) * kSvgCell;
            std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\">", x, y,
                          w, kSvgCell, map_colour(o).c_str());
            out += buf;
            out += "<title>" + xml_text(run_title(map, first, row * kMapColumns + end - 1)) + "</title></rect>\n";
            if (int mark = map_mark(o)) {
                std::snprintf(buf, sizeof buf,
                              "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"url(#mark%d)\"/>\n", x, y,
                              w, kSvgCell, mark);
                marks += buf;
            }
            col = end;
        }
    }
    // Marks and grid lines lie over the squares but let the pointer through
    // to them, so that each square's <title> shows. A thin white line at the
    // top and left of every square shows the blocks within a run; the
    // centre of each square keeps its colour.
    out += "<g pointer-events=\"none\">\n" + marks;
    std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"url(#cells)\"/>\n",
                  kSvgLeft, kSvgTop, grid_w, grid_h);
    out += buf;
    if (chains) chain_arrows(map, out);
    out += "</g>\n";
    struct Key {
        int owner;
        std::string text;
    };
    std::vector<Key> keys = {{kOwnerBoot, "block 0"},
                             {kOwnerTable, "block table, blocks 1-80"},
                             {kOwnerRoot, "root directory, block 81"},
                             {kOwnerFree, "free"},
                             {kOwnerStray, "in use, in no file"},
                             {kOwnerShared, "in two files"}};
    for (std::size_t i = 0; i < map.items.size(); i++) {
        const MapItem& m = map.items[i];
        keys.push_back({static_cast<int>(i), item_label(m) + ": " + counted(m.blocks, "block", "blocks") +
                                                 ", " + counted(m.runs, "run", "runs")});
    }
    int y = legend_top;
    for (const Key& k : keys) {
        // The swatch is a square of the picture, mark and all, drawn large.
        std::snprintf(buf, sizeof buf,
                      "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\" stroke=\"#000000\"/>",
                      kSvgLeft, y, map_colour(k.owner).c_str());
        out += buf;
        if (int mark = map_mark(k.owner)) {
            std::snprintf(buf, sizeof buf,
                          "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"url(#mark%d)\" "
                          "transform=\"translate(%d %d) scale(1.5) translate(%d %d)\"/>",
                          kSvgLeft, y, kSvgCell, kSvgCell, mark, kSvgLeft, y, -kSvgLeft, -y);
            out += buf;
        }
        std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\">%c  ", kSvgLeft + 18, y + 10, map_symbol(k.owner));
        out += buf;
        out += xml_text(k.text) + "</text>\n";
        y += legend_line;
    }
    out += "</svg>\n";
}

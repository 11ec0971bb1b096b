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

std::string counted(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Text for an XML document from any bytes: the markup characters escaped,
// bytes from 0x80 taken as Latin-1 characters, control bytes (not allowed in
// XML at all) as U+FFFD.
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

std::string item_label(const MapItem& item) {
    return item.kind == kKindDir ? item.path + "/" : item.path;
}

}  // namespace

void build_map(const Image& img, DiskMap& map) {
    map.owner.assign(kBlockCount, kOwnerFree);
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
        for (int32_t b : blocks) claim(map, b, item);
        MapItem m;
        m.path = t.path;
        m.kind = t.node.kind;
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

void map_text(const DiskMap& map, std::string& out) {
    char lead[16];
    for (int row = 0; row < kBlockCount / kMapColumns; row++) {
        std::snprintf(lead, sizeof lead, "%5d ", row * kMapColumns);
        out += lead;
        for (int col = 0; col < kMapColumns; col++)
            out += map_symbol(map.owner[static_cast<std::size_t>(row * kMapColumns + col)]);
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
    // The golden angle keeps neighbours in the numbering far apart in hue;
    // two lightnesses tell apart those that come close again.
    double hue = std::fmod(owner * 137.508 + 200.0, 360.0);
    return hsl_colour(hue, 0.65, owner % 2 == 0 ? 0.45 : 0.62);
}

void map_svg(const DiskMap& map, const std::string& image_name, std::string& out) {
    const int rows = kBlockCount / kMapColumns;
    const int grid_w = kMapColumns * kSvgCell, grid_h = rows * kSvgCell;
    const int legend_line = 16;
    const int specials = 6;
    const int legend_top = kSvgTop + grid_h + 24;
    const int width = kSvgLeft * 2 + grid_w;
    const int height = legend_top + legend_line * (specials + static_cast<int>(map.items.size())) + kSvgLeft;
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
    std::snprintf(buf, sizeof buf, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height);
    out += buf;
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" font-size=\"16\">", kSvgLeft, kSvgTop - 16);
    out += buf;
    out += xml_text(title) + "</text>\n";
    // Runs of one owner along a row are drawn as one rectangle.
    for (int row = 0; row < rows; row++) {
        int col = 0;
        while (col < kMapColumns) {
            int o = map.owner[static_cast<std::size_t>(row * kMapColumns + col)];
            int end = col + 1;
            while (end < kMapColumns && map.owner[static_cast<std::size_t>(row * kMapColumns + end)] == o) end++;
            std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n",
                          kSvgLeft + col * kSvgCell, kSvgTop + row * kSvgCell, (end - col) * kSvgCell,
                          kSvgCell, map_colour(o).c_str());
            out += buf;
            col = end;
        }
    }
    // A thin white line at the top and left of every square shows the
    // blocks within a run; the centre of each square keeps its colour. The
    // pattern starts at 0 0, so kSvgLeft and kSvgTop are multiples of a cell.
    std::snprintf(buf, sizeof buf,
                  "<defs><pattern id=\"cells\" width=\"%d\" height=\"%d\" patternUnits=\"userSpaceOnUse\">"
                  "<path d=\"M %d 0 L 0 0 0 %d\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"1\"/>"
                  "</pattern></defs>\n",
                  kSvgCell, kSvgCell, kSvgCell, kSvgCell);
    out += buf;
    std::snprintf(buf, sizeof buf,
                  "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"url(#cells)\"/>\n",
                  kSvgLeft, kSvgTop, grid_w, grid_h);
    out += buf;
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
        std::snprintf(buf, sizeof buf,
                      "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\" stroke=\"#000000\"/>"
                      "<text x=\"%d\" y=\"%d\">",
                      kSvgLeft, y, map_colour(k.owner).c_str(), kSvgLeft + 18, y + 10);
        out += buf;
        out += xml_text(k.text) + "</text>\n";
        y += legend_line;
    }
    out += "</svg>\n";
}

// korvel-img's commands that show the inside of an image to a learner:
// block (one block, decoded and dumped), table (block-table entries and the
// chains they form), diff (what differs between two images, in words) and
// view (a page to explore the disk in a browser).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fs/explain.h"
#include "fs/map.h"
#include "fs/trace.h"
#include "fs/tree.h"
#include "os/storage.h"
#include "tools/img.h"

namespace {

// A block number as typed: decimal digits, 0 to 10239. False otherwise.
bool parse_block(const std::string& text, int32_t* block) {
    // Five digits at most keep n below 100000, so the sum cannot overflow. Leading zeros are
    // taken: 00083 is block 83. Signs and spaces fail the digit test.
    if (text.empty() || text.size() > 5) return false;
    int32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n >= kBlockCount) return false;
    *block = n;
    return true;
}

// "A" or "A-B" with A <= B. False otherwise.
bool parse_range(const std::string& text, int32_t* from, int32_t* to) {
    // Splits at the first dash and leaves the rest to parse_block: "-5" fails on its empty first
    // half, "83-85-90" on the dash left in its second, and "90-83" on the order test. After false,
    // from may already have been written, so callers must not use it.
    std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (!parse_block(text, from)) return false;
        *to = *from;
        return true;
    }
    return parse_block(text.substr(0, dash), from) && parse_block(text.substr(dash + 1), to) && *from <= *to;
}

// Sets the status as well as saying the message, so that a caller can return at once.
void bad_block(Run& r, const std::string& text) {
    say(r, text, "not a block number: blocks are 0 to 10239");
    r.status = kExitUsage;
}

// The blocks of a map item in chain order, at most its block count.
void item_chain(const Image& img, const MapItem& m, std::vector<int32_t>& out) {
    // The caller hands in the same vector for item after item, so what the last one left is
    // cleared first.
    out.clear();
    int32_t b = is_data_block(m.first) ? m.first : kNoBlock;
    // A directory is taken as one block, whatever next its table entry holds.
    if (m.kind == kKindDir) {
        if (b != kNoBlock) out.push_back(b);
        return;
    }
    // The count in the map item bounds the walk, so a chain that loops back cannot grow the list
    // without end.
    for (; b != kNoBlock && static_cast<int>(out.size()) < m.blocks; b = chain_next(img, b)) out.push_back(b);
}

// Block numbers as ranges of consecutive ones, in the order given: "82, 84-85".
std::string ranges_text(const std::vector<int32_t>& blocks) {
    std::string out;
    // i is the first block of a range and j its last. For 82, 84, 85 the first pass writes "82"
    // and the second "84-85". The list is not sorted: 85, 84 stays two separate numbers, which
    // shows the order of the chain.
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i;
        while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) j++;
        if (!out.empty()) out += ", ";
        out += std::to_string(blocks[i]);
        if (j > i) out += "-" + std::to_string(blocks[j]);
        i = j + 1;
    }
    return out;
}

// 64 lines of 16 bytes as xxd shows them: the offset in the image, eight
// groups of two bytes in hex, the bytes as text ('.' where not printable).
void hex_dump(const unsigned char* bytes, long long base, std::string& out) {
    char buf[96];
    for (int line = 0; line < kBlockSize; line += 16) {
        // base is the block's place in the image, not zero: block 83 starts at 83 * 1024 = 84992,
        // so its first line reads 00014c00.
        std::snprintf(buf, sizeof buf, "%08llx: ", base + line);
        out += buf;
        for (int i = 0; i < 16; i += 2) {
            std::snprintf(buf, sizeof buf, "%02x%02x ", bytes[line + i], bytes[line + i + 1]);
            out += buf;
        }
        // Each group ends with a space of its own; this second one sets the text column apart as
        // xxd does.
        out += ' ';
        for (int i = 0; i < 16; i++) {
            // Read as unsigned, bytes from 0x80 up compare above 0x7e and print as '.', whatever
            // the sign of char is.
            unsigned char c = bytes[line + i];
            out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        out += '\n';
    }
}

// The 17 entries of a directory block, field by field.
void dir_entries_text(const DirBlock& d, const std::string& name, std::string& out) {
    char buf[160];
    // The two counts are printed as the block stores them, not counted from the rows below, so a
    // reader can see whether they agree.
    out += name + ": " + counted(d.file_count, "file", "files") + ", " +
           counted(d.dir_count, "subdirectory", "subdirectories") + " (the counts stored)\n";
    out += "slot  name      kind        size   first    link  root  created\n";
    for (int i = 0; i < kDirEntries; i++) {
        const DirEntry& e = d.entries[i];
        // The field may be filled to its last byte with no terminating zero, so strnlen stops at
        // the array's end.
        std::string created = shown(std::string(e.created, strnlen(e.created, sizeof e.created)));
        if (e.first_block == kNoBlock) {
            // A freed entry keeps every name byte but the first, and its time.
            std::string rest = shown(std::string(e.name + 1, strnlen(e.name + 1, sizeof e.name - 1)));
            std::snprintf(buf, sizeof buf, "%4d  (free)", i);
            out += buf;
            if (!rest.empty()) out += "  name bytes after the first: \"" + rest + "\"";
            if (!created.empty()) out += "  created " + created;
            out += '\n';
            continue;
        }
        // A kind that is neither value prints as "?", so a damaged entry still gets its row.
        const char* kind = e.kind == kKindDir ? "directory" : e.kind == kKindFile ? "file" : "?";
        std::snprintf(buf, sizeof buf, "%4d  %-8s  %-9s %6d %7d %7d %5d  ", i, shown(entry_name(e)).c_str(), kind,
                      static_cast<int>(e.size), static_cast<int>(e.first_block), static_cast<int>(e.link_block),
                      static_cast<int>(e.is_root));
        // The time is added outside buf, as its length is whatever the entry held.
        out += buf + created + "\n";
    }
}

// What block b is and what of its owner it holds.
void owner_lines(const Run& r, const DiskMap& map, int32_t b, std::string& out) {
    const Image& img = r.fs.image;
    // owner holds either an index into map.items, zero or more, or a negative code such as
    // kOwnerFree. The codes are told apart first, and items is indexed only where o >= 0 has been
    // tested.
    int o = map.owner[static_cast<std::size_t>(b)];
    out += "owner:       " + owner_text(map, b);
    if (o == kOwnerTable) {
        // Table blocks hold consecutive entries. With 128 entries to a block and the table
        // starting at block 1, block 3 holds entries 256-383.
        int32_t first = (b - kFatFirstBlock) * kFatPerBlock;
        out += ": entries " + std::to_string(first) + "-" + std::to_string(first + kFatPerBlock - 1) +
               " (korvel-img table " + std::to_string(first) + "-" + std::to_string(first + kFatPerBlock - 1) +
               " decodes them)";
    } else if (o == kOwnerBoot) {
        out += ", which Korvel never writes";
    } else if (o == kOwnerStray || o == kOwnerShared) {
        out += " (korvel-img check names the fault)";
    } else if (o >= 0 && map.items[static_cast<std::size_t>(o)].kind == kKindFile) {
        const MapItem& m = map.items[static_cast<std::size_t>(o)];
        TreeNode node;
        // A map item carries no size, so the file is looked up again by its path. If that fails
        // the size stays 0 and the line says that the block holds none of the file.
        long long size = 0;
        if (lookup_path(img, m.path, &node) == LookupResult::kOk && node.entry >= 0)
            size = node_entry(img, node).size;
        // place counts from 1 along the chain. The third block of a 2500-byte file starts at 2048
        // and ends at the smaller of 2500 and 3072, so it holds bytes 2048-2499. A fourth block
        // would start past the size, and the last branch reports it as holding nothing.
        long long from = static_cast<long long>(map.place[static_cast<std::size_t>(b)] - 1) * kBlockSize;
        long long to = std::min(size, from + kBlockSize);
        if (to > from) out += "; it holds bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + " of the " +
                              std::to_string(size) + "-byte file";
        else out += "; it holds none of the file's " + std::to_string(size) + " bytes";
    }
    out += "\n";
    if (o == kOwnerFree)
        out += "             A freed block keeps its bytes until a file or directory takes it\n"
               "             again: the dump shows what it last held.\n";
}

}  // namespace

// Parses the number, then either dumps the raw bytes or adds what the table and the map say about
// the block before the same dump.
void cmd_block(Run& r, const Args& a) {
    int32_t b = 0;
    if (!parse_block(a.operands[0], &b)) return bad_block(r, a.operands[0]);
    const unsigned char* bytes = block_bytes(r.fs.image, b);
    long long base = static_cast<long long>(b) * kBlockSize;
    // The dump alone needs no owner, so it returns before the map of the whole image is built.
    if (a.long_given) return hex_dump(bytes, base, r.out);
    DiskMap map;
    build_map(r.fs.image, map);
    // Both ends are inclusive: block 83 gives bytes 84992-86015.
    char buf[128];
    std::snprintf(buf, sizeof buf, "block %d, bytes %lld-%lld of the image\n", static_cast<int>(b), base,
                  base + kBlockSize - 1);
    r.out += buf;
    r.out += "table entry: " + table_entry_text(fat_entry(r.fs.image, b)) + "\n";
    owner_lines(r, map, b, r.out);
    // The root has a code of its own in the map and no item, so it is tested by number; other
    // directories are found through their item's kind. Only a block that passes is decoded as a
    // DirBlock, since the same bytes in a file would read as nonsense entries.
    if (b == kRootBlock || (map.owner[static_cast<std::size_t>(b)] >= 0 &&
                            map.items[static_cast<std::size_t>(map.owner[static_cast<std::size_t>(b)])].kind ==
                                kKindDir)) {
        r.out += "\n";
        dir_entries_text(dir_at(r.fs.image, b), dir_name_text(map, b), r.out);
    }
    r.out += "\n";
    hex_dump(bytes, base, r.out);
}

// Prints a row for each table entry in the range and then the whole chain of each item that owns
// one of those blocks. Without an operand the range is the full table and the plain free entries
// are left out.
void cmd_table(Run& r, const Args& a) {
    int32_t from = 0, to = kBlockCount - 1;
    bool all = a.operands.empty();
    if (!all && !parse_range(a.operands[0], &from, &to)) {
        say(r, a.operands[0], "not a range of block numbers: A or A-B, from 0 to 10239");
        r.status = kExitUsage;
        return;
    }
    DiskMap map;
    build_map(r.fs.image, map);
    char buf[96];
    r.out += all ? "The entries not free (korvel-img table A-B shows every entry from A to B):\n" : "";
    r.out += "entry  state      next  owner\n";
    // One flag per map item, set while the rows are printed and read when the chains are.
    std::vector<bool> in_range(map.items.size(), false);
    for (int32_t b = from; b <= to; b++) {
        const FatEntry& e = fat_entry(r.fs.image, b);
        // A free entry that still has a next is damaged, so it is shown even in the listing that
        // hides free entries.
        if (all && e.state == kStateFree && e.next == kNoBlock) continue;
        std::string state = e.state == kStateFree ? "free" : e.state == kStateUsed ? "in use" : "?";
        std::snprintf(buf, sizeof buf, "%5d  %-7s %7d  ", static_cast<int>(b), state.c_str(), static_cast<int>(e.next));
        r.out += buf + owner_text(map, b);
        if (e.state == kStateFree && e.next != kNoBlock) r.out += " (a free entry keeps no next: damaged)";
        r.out += "\n";
        int o = map.owner[static_cast<std::size_t>(b)];
        if (o >= 0) in_range[static_cast<std::size_t>(o)] = true;
    }
    // The chains through the entries shown, whole.
    std::string chains;
    // Two ranges overlap when each starts no later than the other ends: 80-90 touches the table's
    // last block and prints this line, 81-90 does not. The table is no map item, so the loop below
    // cannot print it.
    if (from <= kFatFirstBlock + kFatBlocks - 1 && to >= kFatFirstBlock)
        chains += "  the block table: 1-80 (80 blocks)\n";
    std::vector<int32_t> blocks;
    // Goes through the items and not the rows, so an item with many blocks in the range gets one
    // line. Its chain is printed whole: asking for 83 alone still shows 83-85, 90.
    for (std::size_t i = 0; i < map.items.size(); i++) {
        if (!in_range[i]) continue;
        const MapItem& m = map.items[i];
        item_chain(r.fs.image, m, blocks);
        chains += "  " + shown(item_label(m)) + ": " + ranges_text(blocks) + " (" +
                  counted(static_cast<long long>(blocks.size()), "block", "blocks") + ")\n";
    }
    if (!chains.empty()) r.out += "\nchains:\n" + chains;
}

namespace {

// A string for JSON from any bytes: quotes, backslashes and control bytes
// escaped, bytes from 0x80 taken as Latin-1 characters.
std::string json_text(const std::string& s) {
    std::string out = "\"";
    char buf[8];
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// One image of a diff, open with the shared lock while it is read.
struct DiffSide {
    // Stays open from open_side until cmd_diff calls close_disk; the image and the map are read in
    // between.
    DiskFile disk;
    Image image;
    // Filled by cmd_diff once both sides are open, not by open_side.
    DiskMap map;
};

// Opens and loads path; false, with the status set, when it cannot be had.
bool open_side(Run& r, const std::string& path, DiffSide& side) {
    std::string reason;
    DiskProblem p = open_image(path.c_str(), LockMode::kShared, side.disk, side.image, &reason);
    // The note on the journal is said before the result is judged, so the user sees it when the
    // image cannot be opened too. It is no failure by itself and leaves the status alone.
    if (const char* note = journal_note(side.disk.journal)) say(r, side.disk.journal_path, note);
    if (p == DiskProblem::kNone) return true;
    say(r, path, problem_text(p, side.disk, reason));
    r.status = problem_status(p);
    return false;
}

// The words without a leading "block N: ", which the line says already.
std::string without_block(const std::string& words, int32_t block) {
    std::string lead = "block " + std::to_string(block) + ": ";
    // When words is shorter than lead, compare sees the shorter text and finds it unequal, so the
    // words come back whole and substr never starts past their end.
    return words.compare(0, lead.size(), lead) == 0 ? words.substr(lead.size()) : words;
}

// Writes one run of differing bytes inside one block as a line. The JSON form uses the key names
// that read_change looks for in a trace's change lines, and it keeps the explanation whole,
// because there the block number is not part of a sentence.
void diff_line(const MappedImage& before, const MappedImage& after, const ChangeRun& run, bool json,
               std::string& out) {
    std::string words = explain_run(before, after, run);
    if (json) {
        out += "{\"block\": " + std::to_string(run.block) + ", \"offset\": " + std::to_string(run.offset) +
               ", \"before\": \"" + hex_text(block_bytes(before.image, run.block) + run.offset, run.length) +
               "\", \"after\": \"" + hex_text(block_bytes(after.image, run.block) + run.offset, run.length) +
               "\", \"explain\": " + json_text(words) + "}\n";
        return;
    }
    // The end is inclusive: offset 0 with length 880 prints "bytes 0-879".
    int last = run.offset + run.length - 1;
    out += "block " + std::to_string(run.block) + ", " +
           (run.length == 1 ? "byte " + std::to_string(run.offset)
                            : "bytes " + std::to_string(run.offset) + "-" + std::to_string(last)) +
           ": " + without_block(words, run.block) + "\n";
}

// Writes what is gathered so far, so that two images that differ
// everywhere need no more memory than a block's lines.
bool flush_out(Run& r) {
    // The text is dropped even when the write fails; the caller must look at the result and stop,
    // as nothing is kept to try again.
    bool ok = r.out.empty() || host_write_stdout(r.out.data(), r.out.size());
    r.out.clear();
    return ok;
}

}  // namespace

void cmd_diff(Run& r, const Args& a) {
    DiffSide sides[2];
    // The second image is not opened when the first fails, so one problem is said and its status
    // stands.
    bool opened = open_side(r, a.operands[0], sides[0]) && open_side(r, a.operands[1], sides[1]);
    if (opened) {
        build_map(sides[0].image, sides[0].map);
        build_map(sides[1].image, sides[1].map);
        MappedImage before{sides[0].image, sides[0].map}, after{sides[1].image, sides[1].map};
        bool json = a.long_given;
        int blocks = 0;
        long long runs = 0;
        std::vector<ChangeRun> found;
        bool written = true;
        // A failed write ends the loop as well, so no further blocks are compared for output that
        // cannot be delivered.
        for (int32_t b = 0; b < kBlockCount && written; b++) {
            found.clear();
            block_change_runs(before, after, b, found);
            if (found.empty()) continue;
            blocks++;
            runs += static_cast<long long>(found.size());
            for (const ChangeRun& run : found) diff_line(before, after, run, json, r.out);
            // Tested once per block, so r.out holds at most about a megabyte plus the lines of one
            // block.
            if (r.out.size() > (1u << 20)) written = flush_out(r);
        }
        // The summary is for people; with JSON each line has to stay an object.
        if (!json && blocks > 0)
            r.out += counted(runs, "run", "runs") + " in " + counted(blocks, "block", "blocks") + " differ\n";
        // The rest is written here and not left for later, because a failed write has to be known
        // before the status is chosen.
        if (written) written = flush_out(r);
        if (!written) {
            say(r, "standard output", host_error_text());
            r.status = kExitUsage;
        } else if (blocks > 0) {
            // Images that differ end with kExitFailed and equal ones leave the status as it was. A
            // write error takes precedence, since the reader then did not get the full answer.
            r.status = kExitFailed;
        }
    }
    // Reached on every path, also for a side whose opening failed or was never tried. An early
    // return above would leave the first image open and locked.
    close_disk(sides[0].disk);
    close_disk(sides[1].disk);
}

// ------------------------------------------------------------- view

namespace {

// A JSON string that may stand inside a <script> element: json_text with
// '<', '>' and '&' escaped too, so that no "</script>" can end it early.
std::string script_json(const std::string& s) {
    std::string j = json_text(s), out;
    for (char c : j) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

// T must be a type that std::to_string takes. Commas go before every element but the first, so an
// empty vector gives [] and no comma trails, which JSON does not allow.
template <class T>
void json_numbers(const std::vector<T>& v, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); i++) {
        if (i > 0) out += ',';
        out += std::to_string(v[i]);
    }
    out += ']';
}

// The 17 entries of a directory block: [slot, name, kind, size, first,
// link, is_root, created, used], and its counts.
void dir_json(const DirBlock& d, std::string& out) {
    out += "{\"files\":" + std::to_string(d.file_count) + ",\"subdirs\":" + std::to_string(d.dir_count) +
           ",\"entries\":[";
    // Free slots are written too, so an entry's position in the array equals its slot number.
    for (int i = 0; i < kDirEntries; i++) {
        const DirEntry& e = d.entries[i];
        if (i > 0) out += ',';
        std::string kind = e.kind == kKindDir ? "directory" : e.kind == kKindFile ? "file" : "?";
        // The page reads these values by position: dirTable prints 0 to 7 as columns and takes 8
        // to tell a used slot from a free one. A change of order here needs the same change in the
        // script.
        out += "[" + std::to_string(i) + "," + script_json(shown(entry_name(e))) + ",\"" + kind + "\"," +
               std::to_string(e.size) + "," + std::to_string(e.first_block) + "," + std::to_string(e.link_block) +
               "," + std::to_string(e.is_root) + "," +
               script_json(shown(std::string(e.created, strnlen(e.created, sizeof e.created)))) + "," +
               (e.first_block != kNoBlock ? "true" : "false") + "]";
    }
    out += "]}";
}

// Root first, since its owner is a code and not an item. The block number must lie within the
// image, as owner is indexed before anything else is tested.
bool holds_dir(const DiskMap& map, int32_t b) {
    int o = map.owner[static_cast<std::size_t>(b)];
    return b == kRootBlock || (o >= 0 && map.items[static_cast<std::size_t>(o)].kind == kKindDir);
}

void items_json(const DiskMap& map, std::string& out) {
    out += '[';
    // No item may be skipped or moved: the numbers in the owner list are positions in this array,
    // and the page looks names up by them.
    for (std::size_t i = 0; i < map.items.size(); i++) {
        const MapItem& m = map.items[i];
        if (i > 0) out += ',';
        out += "{\"path\":" + script_json(shown(m.path)) + ",\"dir\":" + (m.kind == kKindDir ? "true" : "false") +
               ",\"first\":" + std::to_string(m.first) + ",\"blocks\":" + std::to_string(m.blocks) + "}";
    }
    out += ']';
}

// The commands of a trace as the page holds them: a JSON object each,
// joined by commas; how many are held, and how many are left out.
struct ViewSteps {
    // Holds the objects without the brackets around them; disk_json adds those.
    std::string json;
    // The number of objects in json. With left_out it covers each command line read, so the page
    // can say how many it does not hold.
    long long shown = 0;
    long long left_out = 0;
};

// What the page shows, as one JSON object. `steps` is the list of commands
// of a trace, each with its changes; empty over an image alone.
void disk_json(const std::string& image_path, const Image& img, const DiskMap& map, const ViewSteps& steps,
               std::string& out) {
    // Names and paths go through script_json because they come from outside; numbers and fixed
    // words need no escaping.
    out += "{\"image\":" + script_json(shown(image_path));
    // The script turns clicks into block numbers and places its squares with these values, so they
    // have to be the ones the SVG is drawn with.
    out += ",\"geometry\":{\"left\":" + std::to_string(kSvgLeft) + ",\"top\":" + std::to_string(kSvgTop) +
           ",\"cell\":" + std::to_string(kSvgCell) + ",\"columns\":" + std::to_string(kMapColumns) +
           ",\"blocks\":" + std::to_string(kBlockCount) + "}";
    out += ",\"owner\":";
    json_numbers(map.owner, out);
    out += ",\"place\":";
    json_numbers(map.place, out);
    out += ",\"next\":";
    json_numbers(map.next, out);
    out += ",\"state\":\"";
    // One character per block, so that the position in the string is the block number. A state
    // that is neither free nor used becomes '?' and keeps later blocks in place.
    for (int32_t b = 0; b < kBlockCount; b++) {
        char s = fat_entry(img, b).state;
        out += s == kStateFree ? '0' : s == kStateUsed ? '1' : '?';
    }
    out += "\",\"items\":";
    items_json(map, out);
    out += ",\"dirs\":{";
    bool first = true;
    // Directories are keyed by block number, quoted because JSON keys are strings. The search
    // starts at the root, the lowest block that can hold one.
    for (int32_t b = kRootBlock; b < kBlockCount; b++) {
        if (!holds_dir(map, b)) continue;
        if (!first) out += ',';
        first = false;
        out += "\"" + std::to_string(b) + "\":";
        dir_json(dir_at(img, b), out);
    }
    out += "},\"steps\":[" + steps.json + "],\"shown\":" + std::to_string(steps.shown) +
           ",\"left_out\":" + std::to_string(steps.left_out) + "}";
}

// ------------------------------------------------------------- view --trace
//
// A trace is shown over the image it was taken from. Given the image the
// session saved (the trace's last checksum), the image as loaded is had by
// undoing every run: each byte of it is the `before` of the first run that
// touched that byte, or the saved byte where no run did; its checksum must
// be the trace's first. Given the image as loaded, it is that image. The
// runs are then replayed from it, each `before` checked against the bytes
// there, and the replay must end at the image given (unless that was the
// image as loaded). The file is read twice, a chunk at a time, so that a
// trace of any size needs three images' memory and the page's data.

constexpr std::size_t kTraceChunk = 64 * 1024;
// The longest line of a trace: a change of a whole block and its words.
constexpr std::size_t kTraceLineMost = 64 * 1024;
// The page holds the first kViewStepsMost commands, or fewer when their
// data would pass kViewDataMost bytes; the rest are left out, and it says so.
constexpr long long kViewStepsMost = 5000;
constexpr std::size_t kViewDataMost = 8u << 20;

// kEnd comes only when no text is left. After kTooLong the position stands inside the long line,
// so a caller has to stop and not ask for the next one.
enum class LineRead { kLine, kEnd, kTooLong, kFailed };

// at is the file offset of the next chunk to read and pos the next unread byte within the chunk
// held. To start over, both go to 0 and the chunk is emptied.
struct TraceFile {
    int fd = -1;
    long long at = 0;
    std::string chunk;
    std::size_t pos = 0;
};

// The next line without its '\n'; a last line without one counts.
LineRead next_line(TraceFile& f, std::string& line) {
    line.clear();
    for (;;) {
        // The chunk is used up. line is not cleared here, so a line that crosses the border
        // between two chunks is joined from its pieces.
        if (f.pos == f.chunk.size()) {
            f.chunk.resize(kTraceChunk);
            long long got = file_read_at(f.fd, f.chunk.data(), kTraceChunk, f.at);
            if (got < 0) return LineRead::kFailed;
            // Shrinks the chunk to what was read; without this, the zero bytes behind a short read
            // would be taken as text.
            f.chunk.resize(static_cast<std::size_t>(got));
            f.pos = 0;
            f.at += got;
            // Text gathered before the end of the file is a last line without '\n'. The call after
            // it starts with an empty line, reads nothing again and returns kEnd. An empty line in
            // the middle of the file is returned as kLine further down.
            if (got == 0) return line.empty() ? LineRead::kEnd : LineRead::kLine;
        }
        std::size_t lf = f.chunk.find('\n', f.pos);
        std::size_t end = lf == std::string::npos ? f.chunk.size() : lf;
        // Tested before the append, so line never grows past the limit, even when no '\n' ever
        // comes.
        if (line.size() + (end - f.pos) > kTraceLineMost) return LineRead::kTooLong;
        line.append(f.chunk, f.pos, end - f.pos);
        f.pos = lf == std::string::npos ? end : lf + 1;
        if (lf != std::string::npos) return LineRead::kLine;
    }
}

// Takes digits and lowercase letters; an uppercase letter gives -1 like any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Turns pairs of digits into bytes: "0fa0" gives 0x0f and 0xa0. An odd length is refused, while an
// empty text is accepted and gives no bytes, which read_change rules out itself. After false, out
// may be partly filled.
bool decode_hex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.resize(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); i++) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// One change line, read back and checked to lie inside one block.
struct TraceChange {
    // c is reused from line to line, so its fields mean something only after read_change has
    // returned kChange.
    long long step = 0;
    long long block = 0;
    long long offset = 0;
    // The hex is kept beside the decoded bytes: replay copies it into the page as it was read and
    // compares and writes the bytes.
    std::string before_hex, after_hex, before, after, explain;
};

// read_change gives the first four; kEnd comes from next_trace_line, which also sees the end of
// the file.
enum class LineKind { kChange, kCommand, kOther, kBad, kEnd };

// A line counts as a change when it has a "before", and from then on anything missing or out of
// range makes it kBad. Without one it is a command or some other line, and c keeps no usable
// values.
LineKind read_change(const std::string& line, TraceChange& c) {
    if (!trace_string(line, "before", &c.before_hex)) {
        std::string s;
        return trace_string(line, "command", &s) ? LineKind::kCommand : LineKind::kOther;
    }
    // The numbers are tested here so that find_start and replay can index the image with them
    // without testing again. The last condition keeps a run in its block: 24 bytes at offset 1000
    // end at 1024 and pass, 25 bytes do not. The two sides must have equal length because a run
    // replaces bytes in place.
    if (!trace_number(line, "step", &c.step) || !trace_number(line, "block", &c.block) ||
        !trace_number(line, "offset", &c.offset) || !trace_string(line, "after", &c.after_hex) ||
        !decode_hex(c.before_hex, c.before) || !decode_hex(c.after_hex, c.after) || c.before.empty() ||
        c.before.size() != c.after.size() || c.block < 0 || c.block >= kBlockCount || c.offset < 0 ||
        c.offset + static_cast<long long>(c.before.size()) > kBlockSize)
        return LineKind::kBad;
    // The explanation is optional; clearing it keeps the words of the line before from being shown
    // with this change.
    if (!trace_string(line, "explain", &c.explain)) c.explain.clear();
    return LineKind::kChange;
}

// Gives the image as one run of bytes, so that block * kBlockSize + offset finds any byte of it.
// This relies on DiskImage holding its blocks one after another with no gap.
unsigned char* image_bytes(DiskImage& disk) { return disk.blocks[0].bytes; }

// The differences of the map after a command from the one before it, for
// the page: [block, owner, place, next, state, colour] of every block whose
// map values changed, the items when they changed, the directory blocks
// that changed or stopped being ones.
void map_delta_json(const Image& img, const DiskMap& before, const DiskMap& after, const Image& before_img,
                    std::string& out) {
    // The text starts with a comma because it continues the object of a command, after its
    // "changes".
    out += ",\"map\":[";
    bool first = true;
    std::vector<int32_t> dirs;
    for (int32_t b = 0; b < kBlockCount; b++) {
        std::size_t i = static_cast<std::size_t>(b);
        char was = fat_entry(before_img, b).state, is = fat_entry(img, b).state;
        // owner holds positions in the item list, so when a new item moves others along, blocks of
        // untouched files differ here too. They have to be sent, or the page would show them under
        // the wrong name.
        if (before.owner[i] != after.owner[i] || before.place[i] != after.place[i] ||
            before.next[i] != after.next[i] || was != is) {
            if (!first) out += ',';
            first = false;
            out += "[" + std::to_string(b) + "," + std::to_string(after.owner[i]) + "," +
                   std::to_string(after.place[i]) + "," + std::to_string(after.next[i]) + ",\"" +
                   (is == kStateFree ? '0' : is == kStateUsed ? '1' : '?') + "\",\"" + map_colour(after.owner[i]) +
                   "\"]";
        }
        bool dir_before = b >= kRootBlock && holds_dir(before, b), dir_after = b >= kRootBlock && holds_dir(after, b);
        // A directory is sent when it begins or ceases to be one, or when its bytes differ. The
        // content test is needed because a new name or size can change the block without changing
        // the map.
        if (dir_before != dir_after ||
            (dir_after && std::memcmp(block_bytes(before_img, b), block_bytes(img, b), kBlockSize) != 0))
            dirs.push_back(b);
    }
    out += "]";
    // The list is replaced as a whole when any item differs. The size test comes first and also
    // keeps the loop from indexing past the shorter list.
    bool same_items = before.items.size() == after.items.size();
    for (std::size_t i = 0; same_items && i < after.items.size(); i++) {
        const MapItem &x = before.items[i], &y = after.items[i];
        same_items = x.path == y.path && x.kind == y.kind && x.first == y.first && x.blocks == y.blocks;
    }
    if (!same_items) {
        out += ",\"items\":";
        items_json(after, out);
    }
    out += ",\"dirs\":{";
    for (std::size_t k = 0; k < dirs.size(); k++) {
        if (k > 0) out += ',';
        out += "\"" + std::to_string(dirs[k]) + "\":";
        // null tells stateAt in the page to delete the directory; leaving the block out would keep
        // the old one on show.
        if (holds_dir(after, dirs[k])) dir_json(dir_at(img, dirs[k]), out);
        else out += "null";
    }
    out += "}";
}

// What reading the trace came to; every refusal has its line.
struct TraceView {
    // Stays empty when no trace is given, which is how cmd_view knows to show the image itself.
    std::unique_ptr<DiskImage> start;  // the image as loaded
    long long version = 1;             // of the trace's lines (its first line says)
    ViewSteps steps;
    std::string refusal;               // empty when the trace fits the image
};

// The next line of the trace and what it holds, kEnd after the last. A line
// that cannot be read, or a change line that does not read as one, sets the
// view's refusal and is kBad.
LineKind next_trace_line(TraceFile& f, std::string& line, TraceChange& c, TraceView& v) {
    LineRead got = next_line(f, line);
    if (got == LineRead::kEnd) return LineKind::kEnd;
    // kBad is returned only with refusal set, so callers can return at once and the reason is not
    // lost.
    if (got != LineRead::kLine) {
        v.refusal = got == LineRead::kTooLong ? "a line is too long for a trace line" : "cannot be read";
        return LineKind::kBad;
    }
    LineKind kind = read_change(line, c);
    // Quotes at most 80 characters, since a change line can run to thousands of hex digits.
    if (kind == LineKind::kBad) v.refusal = "a change line does not read as one: " + line.substr(0, 80);
    return kind;
}

// On true the descriptor in f belongs to the caller, who has to close it; on false the message is
// said and the status set.
bool open_trace(Run& r, const std::string& path, TraceFile& f) {
    bool writable = false;
    std::string resolved;
    // Starts from a fresh state, so no offset or chunk of an earlier file is carried over.
    f = TraceFile{};
    if (file_open_regular(path.c_str(), false, &f.fd, &writable, &resolved) == OpenRegularResult::kOk) return true;
    say(r, path, "cannot be opened as a regular file");
    r.status = kExitUsage;
    return false;
}

// The image as loaded, from the image given: see above. Empty refusal on success.
void find_start(const Image& given, TraceFile& f, TraceView& v) {
    std::string line;
    std::string first_sum, tag;
    // The first line must name the checksum of the image as loaded, since everything after is
    // judged against it.
    if (next_line(f, line) != LineRead::kLine || !trace_string(line, "trace", &tag) ||
        !trace_string(line, "checksum", &first_sum)) {
        v.refusal = "not a trace of korvel --trace: its first line names no image checksum";
        return;
    }
    if (!trace_number(line, "version", &v.version)) v.version = 1;
    // An image is large, so a failed allocation becomes a refusal with a message and not an
    // exception.
    v.start.reset(new (std::nothrow) DiskImage);
    if (!v.start) {
        v.refusal = "not enough memory for the image as loaded";
        return;
    }
    // Begins as a copy of the image given. Bytes that no run touched are right already, and the
    // loop below only sets back the others.
    std::memcpy(v.start.get(), given.disk.get(), sizeof(DiskImage));
    // The image given is already the one the session started from, so there is nothing to undo and
    // the copy stands.
    if (image_checksum(*given.disk, v.version) == first_sum) return;
    // One flag for each byte of the image, because runs can overlap in part.
    std::vector<bool> touched(static_cast<std::size_t>(kImageSize), false);
    unsigned char* start = image_bytes(*v.start);
    TraceChange c;
    std::string last_sum;
    for (LineKind kind; (kind = next_trace_line(f, line, c, v)) != LineKind::kEnd;) {
        if (kind == LineKind::kBad) return;
        // Kept for the refusal's text alone; a later checksum replaces an earlier one, so the last
        // in the trace is named.
        if (kind == LineKind::kOther) trace_string(line, "checksum", &last_sum);
        if (kind != LineKind::kChange) continue;
        std::size_t at = static_cast<std::size_t>(c.block * kBlockSize + c.offset);
        for (std::size_t i = 0; i < c.before.size(); i++, at++) {
            // If a byte went from 0 to 5 and then to 7, the trace has it with before 0 and later
            // with before 5. Only the first is the value at the start, so later runs leave it
            // alone.
            if (touched[at]) continue;
            touched[at] = true;
            start[at] = static_cast<unsigned char>(c.before[i]);
        }
    }
    // The undone image is accepted only by its checksum; an image from another session would also
    // have let its bytes be overwritten without complaint.
    std::string sum = image_checksum(*v.start, v.version);
    if (sum != first_sum)
        v.refusal = "the trace does not fit this image: the image is neither the one it started from (checksum " +
                    first_sum + ") nor, undoing its changes, the one it saved" +
                    (last_sum.empty() ? std::string() : " (checksum " + last_sum + ")");
}

// Ends a command of the page: its map as after it, against the one before.
void end_step(const Image& work, DiskMap& before_map, Image& before_img, std::string& step_json, bool changed) {
    step_json += "]";  // the changes
    // A command without changes skips the costly map and comparison and gets empty differences,
    // which keep the page's loop over them simple.
    if (changed) {
        DiskMap after_map;
        build_map(work, after_map);
        map_delta_json(work, before_map, after_map, before_img, step_json);
        // The map and the image of the state before move forward together. If one stayed behind,
        // the next command's differences would mix two states.
        before_map = std::move(after_map);
        std::memcpy(before_img.disk.get(), work.disk.get(), sizeof(DiskImage));
    } else {
        step_json += ",\"map\":[],\"dirs\":{}";
    }
    step_json += "}";
}

// Replays the runs from the image as loaded, checking each, and gathers the
// commands the page holds.
void replay(const Image& given, TraceFile& f, TraceView& v) {
    // work takes each run as it is read; before_img stays at the end of the last finished command,
    // so the two can be compared when the next one ends.
    Image work, before_img;
    std::unique_ptr<DiskImage> a(new (std::nothrow) DiskImage), b(new (std::nothrow) DiskImage);
    if (!a || !b) {
        v.refusal = "not enough memory for the replay";
        return;
    }
    std::memcpy(a.get(), v.start.get(), sizeof(DiskImage));
    std::memcpy(b.get(), v.start.get(), sizeof(DiskImage));
    adopt_disk(work, std::move(a));
    adopt_disk(before_img, std::move(b));
    DiskMap before_map;
    build_map(work, before_map);
    // Taken after work has adopted its disk and used for the whole replay, so work must keep that
    // same disk.
    unsigned char* bytes = image_bytes(*work.disk);
    std::string line, step_json, s, saved_sum;
    TraceChange c;
    long long step = 0;
    // in_step: a command line has been read and not yet closed. holding: the page still takes
    // commands. changed: the open command has had at least one run.
    bool in_step = false, holding = true, changed = false;
    // Closes the open command, if there is one, and adds it to the page's data. The trace has no
    // line that ends a command, so this runs when the next one begins and once more after the
    // loop.
    auto finish = [&]() {
        if (!in_step) return;
        in_step = false;
        if (!holding) return;
        end_step(work, before_map, before_img, step_json, changed);
        // The 1 stands for the comma. Once a command does not fit, holding stays false for good:
        // the page applies differences in order, so a smaller command taken later would be laid
        // over the wrong state.
        if (v.steps.json.size() + step_json.size() + 1 > kViewDataMost || v.steps.shown >= kViewStepsMost) {
            holding = false;
            v.steps.left_out++;
            return;
        }
        if (!v.steps.json.empty()) v.steps.json += ',';
        v.steps.json += step_json;
        v.steps.shown++;
    };
    for (LineKind kind; (kind = next_trace_line(f, line, c, v)) != LineKind::kEnd;) {
        if (kind == LineKind::kBad) return;
        if (kind == LineKind::kCommand) {
            finish();
            if (!trace_number(line, "step", &step)) step = -1;
            in_step = true;
            changed = false;
            // Counts the commands after the one that hit the limit, which finish has counted. With
            // 5002 small commands, 5000 are shown, finish counts the next and this line the last,
            // so left_out is 2.
            if (!holding) {
                v.steps.left_out++;
                continue;
            }
            trace_string(line, "command", &s);
            // The object is left open here: runs are added to "changes" as they are read, and
            // end_step writes the closing brackets.
            step_json = "{\"step\":" + std::to_string(step) + ",\"line\":" + script_json(s);
            if (!trace_string(line, "outcome", &s)) s.clear();
            step_json += ",\"outcome\":" + script_json(s) + ",\"changes\":[";
            continue;
        }
        if (kind == LineKind::kOther) trace_string(line, "checksum", &saved_sum);
        if (kind != LineKind::kChange) continue;
        // A change has to follow its own command and carry that command's number; otherwise it
        // would be shown under the wrong one.
        if (!in_step || c.step != step) {
            v.refusal = "a change of step " + std::to_string(c.step) + " stands outside its command";
            return;
        }
        std::size_t at = static_cast<std::size_t>(c.block * kBlockSize + c.offset);
        // Each run must find the bytes it says it replaced. The first that does not ends the
        // replay, since everything after it would build on a wrong state.
        if (std::memcmp(bytes + at, c.before.data(), c.before.size()) != 0) {
            v.refusal = "the trace does not fit this image: at step " + std::to_string(c.step) + ", block " +
                        std::to_string(c.block) + " offset " + std::to_string(c.offset) +
                        " holds other bytes than the change's before";
            return;
        }
        std::memcpy(bytes + at, c.after.data(), c.after.size());
        // The run has been applied even when the page takes no more commands, because the checks
        // at the end need the image after the whole trace.
        if (!holding) continue;
        if (changed) step_json += ',';
        changed = true;
        step_json += "[" + std::to_string(c.block) + "," + std::to_string(c.offset) + ",\"" + c.before_hex + "\",\"" +
                     c.after_hex + "\"," + script_json(c.explain) + "]";
    }
    // The last command has no other behind it to close it.
    finish();
    // When the image given is the one the session started from, the replay may rightly end
    // elsewhere, so it is not compared with it. Then only the trace's own last checksum, if it has
    // one, can confirm the end.
    bool at_start = std::memcmp(given.disk.get(), v.start.get(), sizeof(DiskImage)) == 0;
    if (!at_start && std::memcmp(given.disk.get(), work.disk.get(), sizeof(DiskImage)) != 0)
        v.refusal = "the trace does not fit this image: its changes do not end at the image given";
    else if (!saved_sum.empty() && image_checksum(*work.disk, v.version) != saved_sum)
        v.refusal = "the trace does not fit this image: its changes do not end at the image it saved "
                    "(checksum " + saved_sum + ")";
}

// Reads the trace at path over the image given; false, said, when it does
// not fit.
bool read_trace_view(Run& r, const std::string& path, TraceView& v) {
    // The passes below copy and compare the disk as plain memory and do not go through
    // block_bytes, so each block has to be in place before they start.
    for (int32_t b = 0; b < kBlockCount; b++) block_bytes(r.fs.image, b);  // every block read now
    // Both passes read the one descriptor, from its start: the trace is
    // opened once, so both read the same file whatever its name comes to.
    TraceFile f;
    if (!open_trace(r, path, f)) return false;
    find_start(r.fs.image, f, v);
    if (v.refusal.empty()) {
        // Back to the start of the file. The chunk must be emptied along with pos, or next_line
        // would go on with what the first pass left in it.
        f.at = 0;
        f.chunk.clear();
        f.pos = 0;
        replay(r.fs.image, f, v);
    }
    // Closed before the refusal is looked at, so both outcomes pass here.
    file_close(f.fd);
    if (v.refusal.empty()) return true;
    refuse(r, path, v.refusal);
    return false;
}

// The page around the picture and the data: a panel for the chosen block,
// a list of commands (shown when the data holds steps), and the script that
// reads the fragment (#block=83, #step=5, or both joined by '&').
const char kPageHead[] = R"page(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>Korvel disk: )page";

// Begins by closing the title that the head leaves open, so cmd_view can put the escaped image
// path between the two. It ends inside the map element, where the SVG goes.
const char kPageStyle[] = R"page(</title>
<style>
body { font-family: sans-serif; margin: 1em; display: flex; flex-wrap: wrap; gap: 1.5em; align-items: flex-start; }
#map { flex: 3 1 40em; min-width: 0; }
#map svg { cursor: pointer; max-width: 100%; height: auto; }
#side { flex: 1 1 24em; min-width: 24em; max-width: 44em; }
#changes pre, .words { overflow-wrap: anywhere; }
#info table, #steps table { border-collapse: collapse; font-family: monospace; }
#info td, #info th { border: 1px solid #bbbbbb; padding: 1px 6px; text-align: left; }
#info .free td { color: #888888; }
.words { font-family: monospace; white-space: pre-wrap; }
#steps { display: none; }
#steps li.chosen { font-weight: bold; }
#step-list li { cursor: pointer; }
#changes pre { margin: 0 0 0.4em 0; white-space: pre-wrap; word-break: break-all; }
</style></head><body>
<div id="map">
)page";

// Ends inside a script element of type application/json, which a browser keeps as data and does
// not run. The output of disk_json has to follow directly.
const char kPageBody[] = R"page(
</div>
<div id="side">
<h1 id="heading">Korvel disk</h1>
<div id="steps"><h2>Commands</h2><div id="step-detail"></div><ol id="step-list"></ol><p id="left-out"></p></div>
<div id="info"><p>Click a block to see what it is.</p></div>
</div>
<script id="disk" type="application/json">)page";

// The chosen block and step live only in the URL fragment: a click changes the fragment, and
// hashchange makes render draw everything anew. stateAt starts from the image as loaded each time
// and applies the commands up to the chosen one, so going back needs no undo. Texts are set
// through textContent, so names are not read as markup. The owner codes -1 to -6 and the first
// data block, 82, are written out here and must agree with the values the C++ side puts into the
// data.
const char kPageScript[] = R"page(</script>
<script>
"use strict";
const disk = JSON.parse(document.getElementById("disk").textContent);
const svg = document.querySelector("#map svg");
const NS = "http://www.w3.org/2000/svg";
const g = disk.geometry;
// The squares of blocks whose owner a command changed, in their new
// colours, over the picture of the image as loaded; the highlights above.
const after = document.createElementNS(NS, "g");
after.setAttribute("pointer-events", "none");
svg.appendChild(after);
const highlight = document.createElementNS(NS, "g");
highlight.setAttribute("pointer-events", "none");
svg.appendChild(highlight);
let cur = disk;

// The map after the first `step` commands: the image as loaded with the
// differences of each command applied in turn.
function stateAt(step) {
  const s = {owner: disk.owner.slice(), place: disk.place.slice(), next: disk.next.slice(),
             state: disk.state.split(""), items: disk.items, dirs: Object.assign({}, disk.dirs), colour: {}};
  for (let i = 0; i < step && i < disk.steps.length; i++) {
    const st = disk.steps[i];
    for (const [b, owner, place, next, state, colour] of st.map) {
      s.owner[b] = owner; s.place[b] = place; s.next[b] = next; s.state[b] = state; s.colour[b] = colour;
    }
    if (st.items) s.items = st.items;
    for (const b in st.dirs) {
      if (st.dirs[b] === null) delete s.dirs[b];
      else s.dirs[b] = st.dirs[b];
    }
  }
  return s;
}

function fillSquare(b, colour) {
  const r = document.createElementNS(NS, "rect");
  r.setAttribute("x", g.left + (b % g.columns) * g.cell);
  r.setAttribute("y", g.top + Math.floor(b / g.columns) * g.cell);
  r.setAttribute("width", g.cell);
  r.setAttribute("height", g.cell);
  r.setAttribute("fill", colour);
  r.setAttribute("class", "after");
  after.appendChild(r);
}

function fragment() {
  const state = {};
  for (const field of location.hash.replace(/^#/, "").split("&")) {
    const m = /^(block|step)=(\d+)$/.exec(field);
    if (m) state[m[1]] = Number(m[2]);
  }
  return state;
}

function setFragment(state) {
  const fields = [];
  if (state.block !== undefined) fields.push("block=" + state.block);
  if (state.step !== undefined) fields.push("step=" + state.step);
  location.hash = fields.join("&");
}

function stateWord(s) { return s === "0" ? "free" : s === "1" ? "in use" : "state ?"; }

function ownerText(b) {
  const o = cur.owner[b];
  const fixed = {"-1": "block 0", "-2": "the block table", "-3": "the root directory", "-4": "free",
                 "-5": "in use, but in no file", "-6": "in two or more files"};
  if (o < 0) return fixed[o];
  const item = cur.items[o];
  if (item.dir) return "the directory " + item.path;
  return "the file " + item.path + ", " + cur.place[b] + " of " + item.blocks + " in its chain";
}

// The blocks of the chain through b, in order: those of its owner's chain.
function chainOf(b) {
  const o = cur.owner[b];
  if (o < 0) return [b];
  const item = cur.items[o], out = [];
  for (let c = item.first; c >= 82 && c < g.blocks && out.length < item.blocks; c = cur.next[c]) out.push(c);
  return out;
}

function ranges(blocks) {
  const out = [];
  for (let i = 0; i < blocks.length;) {
    let j = i;
    while (j + 1 < blocks.length && blocks[j + 1] === blocks[j] + 1) j++;
    out.push(j > i ? blocks[i] + "-" + blocks[j] : String(blocks[i]));
    i = j + 1;
  }
  return out.join(", ");
}

function square(b, colour, width, cls) {
  const r = document.createElementNS(NS, "rect");
  r.setAttribute("x", g.left + (b % g.columns) * g.cell + width / 2);
  r.setAttribute("y", g.top + Math.floor(b / g.columns) * g.cell + width / 2);
  r.setAttribute("width", g.cell - width);
  r.setAttribute("height", g.cell - width);
  r.setAttribute("fill", "none");
  r.setAttribute("stroke", colour);
  r.setAttribute("stroke-width", width);
  r.setAttribute("class", cls);
  highlight.appendChild(r);
}

function cell(tr, text, tag) {
  const td = document.createElement(tag || "td");
  td.textContent = text;
  tr.appendChild(td);
}

function dirTable(b, info) {
  const d = cur.dirs[b];
  if (!d) return;
  const p = document.createElement("p");
  p.textContent = "Its entries (" + d.files + " files, " + d.subdirs + " subdirectories stored in its counts):";
  info.appendChild(p);
  const table = document.createElement("table");
  table.id = "entries";
  const head = document.createElement("tr");
  for (const h of ["slot", "name", "kind", "size", "first", "link", "root", "created"]) cell(head, h, "th");
  table.appendChild(head);
  for (const e of d.entries) {
    const tr = document.createElement("tr");
    if (!e[8]) {
      tr.className = "free";
      cell(tr, e[0]);
      cell(tr, "(free)");
    } else {
      for (let k = 0; k < 8; k++) cell(tr, e[k]);
    }
    table.appendChild(tr);
  }
  info.appendChild(table);
}

function line(info, text, id) {
  const p = document.createElement("p");
  p.className = "words";
  if (id) p.id = id;
  p.textContent = text;
  info.appendChild(p);
}

function showBlock(b) {
  const info = document.getElementById("info");
  info.textContent = "";
  while (highlight.firstChild) highlight.removeChild(highlight.firstChild);
  if (b === undefined || b >= g.blocks) {
    line(info, "Click a block to see what it is.");
    return;
  }
  const h = document.createElement("h2");
  h.id = "block-number";
  h.textContent = "block " + b;
  info.appendChild(h);
  line(info, "owner: " + ownerText(b), "owner");
  line(info, "table entry: " + stateWord(cur.state[b]) + ", next " + cur.next[b], "table-entry");
  if (cur.owner[b] === -4)
    line(info, "A freed block keeps its bytes until a file or directory takes it again.");
  const chain = chainOf(b);
  if (cur.owner[b] >= 0) line(info, "chain: " + ranges(chain) + " (" + chain.length + (chain.length === 1 ? " block)" : " blocks)"), "chain");
  for (const c of chain) if (c !== b) square(c, "#000000", 2, "chain");
  square(b, "#ff0000", 2, "chosen");
  dirTable(b, info);
}

// The commands of a trace, when the data holds them: each a step of the
// fragment. Over an image alone the list stays hidden.
function showSteps(step) {
  if (disk.steps.length === 0 && disk.left_out === 0) return;
  document.getElementById("steps").style.display = "block";
  const list = document.getElementById("step-list");
  list.textContent = "";
  disk.steps.forEach((s, i) => {
    const li = document.createElement("li");
    li.textContent = s.line;
    if (i + 1 === step) li.className = "chosen";
    li.onclick = () => { const st = fragment(); st.step = i + 1; setFragment(st); };
    list.appendChild(li);
  });
  const note = document.getElementById("left-out");
  note.textContent = disk.left_out === 0 ? "" :
    "The page holds the first " + disk.shown + " commands of the trace; the " + disk.left_out +
    " after them are left out (korvel-img trace shows them all).";
  const detail = document.getElementById("step-detail");
  detail.textContent = "";
  if (step === undefined || step < 1 || step > disk.steps.length) {
    line(detail, "No command chosen: the map shows the image as loaded. Choose a command to see the disk after it.");
    return;
  }
  const s = disk.steps[step - 1];
  const h = document.createElement("h2");
  h.id = "step-command";
  h.textContent = "step " + step + ": " + s.line;
  detail.appendChild(h);
  line(detail, "outcome: " + s.outcome, "step-outcome");
  line(detail, s.changes.length === 0 ? "It changed nothing on the disk." :
       "It changed " + s.changes.length + (s.changes.length === 1 ? " run" : " runs") +
       " of bytes (outlined in orange on the map); the map shows the disk after it.", "step-summary");
  const ol = document.createElement("ol");
  ol.id = "changes";
  for (const [b, offset, before, afterHex, words] of s.changes) {
    const li = document.createElement("li");
    const n = before.length / 2;
    const where = "block " + b + ", " + (n === 1 ? "byte " + offset : "bytes " + offset + "-" + (offset + n - 1));
    li.textContent = where + ": " + words;
    li.className = "change";
    li.onclick = () => { const st = fragment(); st.block = b; setFragment(st); };
    const pre = document.createElement("pre");
    pre.textContent = "before " + before + "\nafter  " + afterHex;
    li.appendChild(pre);
    ol.appendChild(li);
  }
  detail.appendChild(ol);
}

// The changed blocks of the chosen command, outlined.
function markChanges(step) {
  if (step === undefined || step < 1 || step > disk.steps.length) return;
  const seen = new Set();
  for (const [b] of disk.steps[step - 1].changes) {
    if (seen.has(b)) continue;
    seen.add(b);
    square(b, "#ff8c00", 2, "changed");
  }
}

function render() {
  const state = fragment();
  cur = stateAt(state.step || 0);
  while (after.firstChild) after.removeChild(after.firstChild);
  for (const b in cur.colour) fillSquare(Number(b), cur.colour[b]);
  showSteps(state.step);
  showBlock(state.block);
  markChanges(state.step);
}

svg.addEventListener("click", (e) => {
  const pt = svg.createSVGPoint();
  pt.x = e.clientX;
  pt.y = e.clientY;
  const p = pt.matrixTransform(svg.getScreenCTM().inverse());
  const col = Math.floor((p.x - g.left) / g.cell), row = Math.floor((p.y - g.top) / g.cell);
  if (col < 0 || col >= g.columns || row < 0 || row * g.columns >= g.blocks) return;
  const st = fragment();
  st.block = row * g.columns + col;
  setFragment(st);
});
window.addEventListener("hashchange", render);
document.getElementById("heading").textContent = "Korvel disk: " + disk.image;
render();
</script>
</body></html>
)page";

}  // namespace

// Builds the whole page in memory and writes it last, so a trace that does not fit leaves no file
// behind. The target is the first operand; has('o') only tells that the option was given.
void cmd_view(Run& r, const Args& a) {
    if (!a.has('o')) {
        say(r, "usage", "korvel-img [-i IMAGE] view [--trace TRACE] -o FILE.html");
        r.status = kExitUsage;
        return;
    }
    TraceView trace;
    // The reason has been said by then, so nothing is added here.
    if (a.long_given && !read_trace_view(r, a.long_value, trace)) return;
    // With a trace, the page starts from the image as loaded and replays.
    Image start;
    // Points at the image the page starts from. start is declared in this scope because the
    // pointer may refer to it until the page is done.
    const Image* shown_img = &r.fs.image;
    if (trace.start) {
        // Only the image is moved out of trace; its steps are still needed for disk_json below.
        adopt_disk(start, std::move(trace.start));
        shown_img = &start;
    }
    DiskMap map;
    // The picture and the data come from this one map, so the squares drawn and the owners listed
    // agree.
    build_map(*shown_img, map);
    std::string svg;
    map_svg(map, r.image_path, true, svg);
    svg.erase(0, svg.find("<svg"));  // the XML declaration has no place inside HTML
    // The order matters: each piece closes what the one before left open, and the page now ends
    // exactly where the JSON has to start.
    std::string page = kPageHead + xml_text(shown(r.image_path)) + kPageStyle + svg + kPageBody;
    disk_json(r.image_path, *shown_img, map, trace.steps, page);
    page += kPageScript;
    const std::string& target = a.operands[0];
    std::string folder_path, base;
    split_host_path(target, &folder_path, &base);
    HostFolder folder = host_open_folder(folder_path.c_str());
    // No folder was opened, so there is nothing to close on this way out.
    if (folder == kNoFolder) return refuse(r, target, host_error_text());
    write_host_file(r, folder, base, page, true, target);
    host_close_folder(folder);
}

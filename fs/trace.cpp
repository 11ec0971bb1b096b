#include "fs/trace.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "fs/image.h"
#include "fs/journal.h"
#include "os/storage.h"

namespace {

constexpr int kEntrySize = static_cast<int>(sizeof(DirEntry));
constexpr int kFileCountAt = static_cast<int>(offsetof(DirBlock, file_count));
constexpr int kDirCountAt = static_cast<int>(offsetof(DirBlock, dir_count));
constexpr int kFatSize = static_cast<int>(sizeof(FatEntry));

void put_number(std::string& out, long long n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// Two hex digits for each byte value.
struct HexPairs {
    char digits[256][2];
    constexpr HexPairs() : digits() {
        const char* d = "0123456789abcdef";
        for (int i = 0; i < 256; i++) {
            digits[i][0] = d[i >> 4];
            digits[i][1] = d[i & 15];
        }
    }
};
constexpr HexPairs kHexPairs;

void put_hex(std::string& out, const unsigned char* bytes, int n) {
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) * 2);
    char* p = out.data() + at;
    for (int i = 0; i < n; i++, p += 2) std::memcpy(p, kHexPairs.digits[bytes[i]], 2);
}

// True when one of the 8 bytes of w needs an escape in a JSON string: below
// 0x20, from 0x7f, a quote or a backslash (exact tests, a byte at a time in
// parallel).
bool word_needs_escape(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    uint64_t below_blank = (w - kOnes * 0x20) & ~w & kHigh;
    uint64_t from_del = ((w + kOnes) | w) & kHigh;
    return (below_blank | from_del | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

// A JSON string of any bytes: quotes, the backslash, control bytes and bytes
// from 0x7f escaped, so that every line is plain ASCII (bytes from 0x80 read
// as Latin-1 characters).
void put_json_string(std::string& out, std::string_view s) {
    static const char kDigits[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // the start of the bytes that need no escape, appended at once
    std::size_t i = 0;
    while (i < s.size()) {
        if (i + 8 <= s.size()) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (!word_needs_escape(w)) {
                i += 8;
                continue;
            }
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        i++;
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') continue;
        out.append(s.data() + plain, i - 1 - plain);
        plain = i;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            char esc[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 15]};
            out.append(esc, 6);
        }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

// The message in one line: every run of blanks and line breaks one blank,
// none at either end.
void put_one_line(std::string& out, std::string_view text) {
    std::string line;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (!blank) line += c;
        else if (!line.empty() && line.back() != ' ') line += ' ';
    }
    if (!line.empty() && line.back() == ' ') line.pop_back();
    put_json_string(out, line);
}

// A name as the words show it: at most 8 bytes (9 when the NUL is missing).
std::string name_of(const DirEntry& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

void put_quoted_name(std::string& out, const DirEntry& e) {
    out += '"';
    out += name_of(e);
    out += '"';
}

const DirEntry& entry_at(const unsigned char* block, int slot) {
    return reinterpret_cast<const DirBlock*>(block)->entries[slot];
}

void put_state(std::string& out, char state) {
    if (state == kStateFree) out += "free";
    else if (state == kStateUsed) out += "in use";
    else {
        out += "state ";
        put_number(out, static_cast<unsigned char>(state));
    }
}

void explain_table_entry(const FatEntry& a, const FatEntry& b, int32_t n, std::string& out) {
    out += "table entry ";
    put_number(out, n);
    out += ": ";
    put_state(out, a.state);
    if (a.state != b.state) {
        out += " -> ";
        put_state(out, b.state);
    }
    out += ", next ";
    put_number(out, a.next);
    if (a.next != b.next) {
        out += " -> ";
        put_number(out, b.next);
    }
    if (std::memcmp(a.pad, b.pad, sizeof a.pad) != 0) out += ", padding bytes changed";
}

void field(std::string& out, bool& first, const char* what) {
    if (!first) out += ", ";
    first = false;
    out += what;
}

void field_change(std::string& out, bool& first, const char* what, long long a, long long b) {
    field(out, first, what);
    put_number(out, a);
    out += " -> ";
    put_number(out, b);
}

// An entry coming into use says its name and first block (and "a
// directory"); one going out of use its name and old first block; any other
// change the fields that changed.
void explain_entry(const DirEntry& a, const DirEntry& b, std::string& out) {
    bool first = true;
    bool taken = a.first_block == kNoBlock && b.first_block != kNoBlock;
    bool freed = a.first_block != kNoBlock && b.first_block == kNoBlock;
    if (name_of(a) != name_of(b)) {
        field(out, first, "name ");
        put_quoted_name(out, a);
        out += " -> ";
        put_quoted_name(out, b);
    }
    if (taken) {
        field(out, first, "first block ");
        put_number(out, b.first_block);
        if (b.kind == kKindDir) field(out, first, "a directory");
        return;
    }
    if (freed) {
        field_change(out, first, "first block ", a.first_block, b.first_block);
        return;
    }
    if (a.size != b.size) field_change(out, first, "size ", a.size, b.size);
    if (a.first_block != b.first_block) field_change(out, first, "first block ", a.first_block, b.first_block);
    if (a.link_block != b.link_block) field_change(out, first, "link block ", a.link_block, b.link_block);
    if (a.kind != b.kind) field(out, first, "kind changed");
    if (std::memcmp(a.created, b.created, sizeof a.created) != 0) field(out, first, "created time changed");
    if (a.is_root != b.is_root) field_change(out, first, "is root ", a.is_root, b.is_root);
    if (first) field(out, first, "bytes that no field shows changed");
}

uint64_t word_at(const unsigned char* p, int at) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
}

void add_run(const unsigned char* a, const unsigned char* b, int from, int to, std::vector<TraceRun>& out) {
    if (std::memcmp(a + from, b + from, static_cast<std::size_t>(to - from)) == 0) return;
    int first = from;
    while (first < to && a[first] == b[first]) first++;
    if (first == to) return;
    int last = to - 1;
    while (a[last] == b[last]) last--;
    out.push_back({first, last - first + 1});
}

// ---- The tracer

void put_outcome(Tracer& t, std::string_view outcome) {
    for (int i = 0; i < kOutcomesKept; i++)
        if (t.outcome_text[i] == outcome) {
            t.out += t.outcome_json[i];
            return;
        }
    int i = t.outcome_next;
    t.outcome_next = (i + 1) % kOutcomesKept;
    t.outcome_text[i].assign(outcome);
    t.outcome_json[i].clear();
    put_one_line(t.outcome_json[i], outcome);
    t.out += t.outcome_json[i];
}

void write_out(Tracer& t) {
    if (t.failed || t.out.empty()) return;
    if (!fd_write_all(t.fd, t.out.data(), t.out.size())) {
        t.failed = true;
        t.out = std::string();
        return;
    }
    t.out.clear();
}

void mind_buffer(Tracer& t) {
    if (t.out.size() >= kTraceBufferHigh) write_out(t);
}

// The directory whose block is b as the words name it: its name in its
// parent (found through its ".."), or "in block b".
std::string dir_name(const Image& img, int32_t b) {
    if (b == kRootBlock) return "root";
    int32_t parent = dir_at(img, b).entries[1].first_block;
    if (is_dir_block(parent)) {
        const DirBlock& p = dir_at(img, parent);
        for (int i = kFirstNamedEntry; i < kDirEntries; i++)
            if (p.entries[i].first_block == b && p.entries[i].kind == kKindDir)
                return "directory " + name_of(p.entries[i]);
    }
    return "directory in block " + std::to_string(b);
}

// The file this command appended to: a file entry of a touched directory
// whose size changed. Empty when there is none.
std::string appended_file(const Tracer& t, const Image& img) {
    for (std::size_t k = 0; k < t.log.order.size(); k++) {
        int32_t d = t.log.order[k];
        if (!t.log.as_dir.test(static_cast<std::size_t>(d))) continue;
        const DirBlock& now = dir_at(img, d);
        const DirBlock& was = t.before[k].dir;
        for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
            const DirEntry& e = now.entries[i];
            if (e.first_block != kNoBlock && e.kind == kKindFile && e.size != was.entries[i].size)
                return "the file " + name_of(e);
        }
    }
    return "";
}

// The bytes of block b as the command found them: its copy when the command
// touched it, else the image's.
const Block& block_before(const Tracer& t, const Image& img, int32_t b) {
    if (t.log.touched.test(static_cast<std::size_t>(b))) {
        const std::vector<int32_t>& order = t.log.order;
        for (std::size_t k = 0; k < order.size(); k++)
            if (order[k] == b) return t.before[k];
    }
    return img.disk->blocks[b];
}

BlockView view_of(const Tracer& t, const Image& img, int32_t b) {
    if (b >= kFatFirstBlock && b < kFatFirstBlock + kFatBlocks) return BlockView::kTable;
    if (b == kRootBlock) return BlockView::kDirectory;
    // A directory that was one before: in use in the table as the command
    // found it, and reached as a directory now.
    if (!t.log.as_dir.test(static_cast<std::size_t>(b))) return BlockView::kWhole;
    const FatEntry& was = block_before(t, img, kFatFirstBlock + b / kFatPerBlock).fat[b % kFatPerBlock];
    return was.state == kStateUsed ? BlockView::kDirectory : BlockView::kWhole;
}

void put_change_line(Tracer& t, int32_t block, const unsigned char* before, const unsigned char* after,
                     const RunContext& ctx, const TraceRun& run) {
    std::string& o = t.out;
    o += "{\"step\": ";
    put_number(o, t.step);
    o += ", \"block\": ";
    put_number(o, block);
    o += ", \"offset\": ";
    put_number(o, run.offset);
    o += ", \"before\": \"";
    put_hex(o, before + run.offset, run.length);
    o += "\", \"after\": \"";
    put_hex(o, after + run.offset, run.length);
    o += "\", \"explain\": ";
    t.words.clear();
    explain_trace_run(before, after, ctx, run, t.words);
    put_json_string(o, t.words);
    o += "}\n";
}

}  // namespace

std::string image_checksum(const DiskImage& disk) {
    uint64_t sum = journal_sum(&disk, sizeof disk);
    std::string out;
    unsigned char bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(sum >> (56 - 8 * i));
    put_hex(out, bytes, 8);
    return out;
}

bool trace_start(Tracer& t, int fd, Image& img, std::string_view image_name, std::string_view time) {
    // Room for a copy of every block, of which a command uses only as many
    // pages as it touches blocks.
    t.before.reset(new (std::nothrow) Block[kBlockCount]);
    if (!t.before) return false;
    t.log.before = t.before.get();
    t.fd = fd;
    for (int32_t b = 0; b < kBlockCount; b++) block_bytes(img, b);  // every block read now
    t.log.order.reserve(kBlockCount);
    t.by_block.reserve(kBlockCount);
    t.views.reserve(kBlockCount);
    t.runs.reserve(kBlockSize);
    t.run_ends.reserve(kBlockCount);
    t.out.reserve(kTraceBufferHigh + 2 * kBlockSize * 4);
    t.out += "{\"trace\": \"korvel\", \"version\": 1, \"image\": ";
    put_json_string(t.out, image_name);
    t.out += ", \"time\": ";
    put_json_string(t.out, time);
    t.out += ", \"checksum\": \"" + image_checksum(*img.disk) + "\"}\n";
    img.edit_log = &t.log;
    return true;
}

namespace {

// The indexes into log.order by block number: the order of the change lines.
// A command mostly touches a few blocks, often in order already.
void sort_by_block(Tracer& t) {
    const std::vector<int32_t>& order = t.log.order;
    std::vector<int>& idx = t.by_block;
    idx.clear();
    for (std::size_t k = 0; k < order.size(); k++) idx.push_back(static_cast<int>(k));
    if (std::is_sorted(order.begin(), order.end())) return;
    auto lower = [&order](int a, int b) { return order[static_cast<std::size_t>(a)] < order[static_cast<std::size_t>(b)]; };
    if (idx.size() > 16) {
        std::sort(idx.begin(), idx.end(), lower);
        return;
    }
    for (std::size_t i = 1; i < idx.size(); i++)
        for (std::size_t j = i; j > 0 && lower(idx[j], idx[j - 1]); j--) std::swap(idx[j], idx[j - 1]);
}

}  // namespace

void trace_command(Tracer& t, const Image& img, std::string_view command, std::string_view outcome) {
    t.step++;
    sort_by_block(t);
    const std::vector<int32_t>& order = t.log.order;
    // Every view and every run is taken first: a block's view and words read
    // the table and directories as the command found them.
    t.views.clear();
    t.runs.clear();
    t.run_ends.clear();
    for (int k : t.by_block) {
        int32_t b = order[static_cast<std::size_t>(k)];
        t.views.push_back(view_of(t, img, b));
        block_runs(t.before[k].bytes, img.disk->blocks[b].bytes, t.views.back(), t.runs);
        t.run_ends.push_back(t.runs.size());
    }
    if (!t.failed) {
        t.out += "{\"step\": ";
        put_number(t.out, t.step);
        t.out += ", \"command\": ";
        put_json_string(t.out, command);
        t.out += ", \"outcome\": ";
        put_outcome(t, outcome);
        t.out += ", \"changes\": ";
        put_number(t.out, static_cast<long long>(t.runs.size()));
        t.out += "}\n";
    }
    std::string owner_of_data;
    bool owner_known = false;
    std::size_t first_run = 0;
    for (std::size_t i = 0; i < t.by_block.size() && !t.failed; i++) {
        std::size_t end_run = t.run_ends[i];
        if (first_run == end_run) continue;
        int k = t.by_block[i];
        int32_t b = order[static_cast<std::size_t>(k)];
        const unsigned char* was = t.before[k].bytes;
        const unsigned char* now = img.disk->blocks[b].bytes;
        RunContext ctx;
        ctx.block = b;
        ctx.view = t.views[i];
        if (ctx.view == BlockView::kDirectory) {
            ctx.dir_name = dir_name(img, b);
        } else if (ctx.view == BlockView::kWhole && b != 0) {
            if (t.log.as_dir.test(static_cast<std::size_t>(b))) {
                ctx.owner = "the " + dir_name(img, b);
            } else {
                if (!owner_known) owner_of_data = appended_file(t, img);
                owner_known = true;
                ctx.owner = owner_of_data;
            }
        }
        for (std::size_t r = first_run; r < end_run; r++) {
            put_change_line(t, b, was, now, ctx, t.runs[r]);
            mind_buffer(t);
        }
        first_run = end_run;
    }
    for (int32_t b : order) {
        t.log.touched.reset(static_cast<std::size_t>(b));
        t.log.as_dir.reset(static_cast<std::size_t>(b));
    }
    t.log.order.clear();
}

void trace_save(Tracer& t, const Image& img, const SaveFacts& facts) {
    if (t.failed) return;
    t.out += "{\"step\": ";
    put_number(t.out, t.step);
    t.out += ", \"saved\": {\"blocks written\": ";
    put_number(t.out, facts.blocks_written);
    t.out += ", \"of them in use on disk\": ";
    put_number(t.out, facts.blocks_in_use);
    t.out += "}, \"checksum\": \"" + image_checksum(*img.disk) + "\"}\n";
}

void trace_end(Tracer& t, std::string_view why) {
    if (!t.failed) {
        t.out += "{\"end\": ";
        put_json_string(t.out, why);
        t.out += ", \"steps\": ";
        put_number(t.out, t.step);
        t.out += "}\n";
    }
    trace_flush(t);
}

bool trace_flush(Tracer& t) {
    write_out(t);
    return !t.failed;
}

void block_runs(const unsigned char* before, const unsigned char* after, BlockView view,
                std::vector<TraceRun>& out) {
    // The first and last changed words, 32 bytes at a time and then a word
    // at a time; only the records between them are looked at (a table block
    // holds 128).
    auto chunk_same = [before, after](int at) {
        uint64_t d = 0;
        for (int k = 0; k < 32; k += 8) d |= word_at(before, at + k) ^ word_at(after, at + k);
        return d == 0;
    };
    int lo = 0, hi = kBlockSize;
    while (lo < kBlockSize && chunk_same(lo)) lo += 32;
    if (lo == kBlockSize) return;
    while (word_at(before, lo) == word_at(after, lo)) lo += 8;
    while (chunk_same(hi - 32)) hi -= 32;
    while (word_at(before, hi - 8) == word_at(after, hi - 8)) hi -= 8;
    switch (view) {
    case BlockView::kTable:
        for (int at = lo / kFatSize * kFatSize; at < hi; at += kFatSize) add_run(before, after, at, at + kFatSize, out);
        return;
    case BlockView::kDirectory:
        for (int i = lo / kEntrySize; i < kDirEntries && i * kEntrySize < hi; i++)
            add_run(before, after, i * kEntrySize, (i + 1) * kEntrySize, out);
        if (hi > kFileCountAt && lo < kDirCountAt) add_run(before, after, kFileCountAt, kDirCountAt, out);
        if (hi > kDirCountAt && lo < kDirRecordSize) add_run(before, after, kDirCountAt, kDirRecordSize, out);
        if (hi > kDirRecordSize) add_run(before, after, kDirRecordSize, kBlockSize, out);
        return;
    case BlockView::kWhole:
        add_run(before, after, lo, hi, out);
        return;
    }
}

void explain_trace_run(const unsigned char* before, const unsigned char* after, const RunContext& ctx,
                       const TraceRun& run, std::string& out) {
    switch (ctx.view) {
    case BlockView::kTable: {
        int i = run.offset / kFatSize;
        int32_t n = (ctx.block - kFatFirstBlock) * kFatPerBlock + i;
        explain_table_entry(reinterpret_cast<const FatEntry*>(before)[i], reinterpret_cast<const FatEntry*>(after)[i],
                            n, out);
        return;
    }
    case BlockView::kDirectory: {
        const DirBlock& a = *reinterpret_cast<const DirBlock*>(before);
        const DirBlock& b = *reinterpret_cast<const DirBlock*>(after);
        out += ctx.dir_name;
        if (run.offset < kFileCountAt) {
            int slot = run.offset / kEntrySize;
            out += " slot ";
            put_number(out, slot);
            out += ": ";
            explain_entry(entry_at(before, slot), entry_at(after, slot), out);
        } else if (run.offset < kDirCountAt) {
            out += ": files ";
            put_number(out, a.file_count);
            out += " -> ";
            put_number(out, b.file_count);
        } else if (run.offset < kDirRecordSize) {
            out += ": subdirectories ";
            put_number(out, a.dir_count);
            out += " -> ";
            put_number(out, b.dir_count);
        } else {
            out += ": bytes changed in bytes 892-1023, which no directory uses";
        }
        return;
    }
    case BlockView::kWhole:
        out += "block ";
        put_number(out, ctx.block);
        out += ": ";
        put_number(out, run.length);
        out += run.length == 1 ? " byte " : " bytes ";
        if (ctx.block == 0) out += "changed (block 0, which Korvel never writes)";
        else if (ctx.owner.empty()) out += "written";
        else out += "written (" + ctx.owner + ")";
        return;
    }
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the string that starts at line[at] (a quote) into *s, escapes undone;
// at is left behind its closing quote. False when it does not end.
bool read_string(std::string_view line, std::size_t& at, std::string* s) {
    at++;
    while (at < line.size()) {
        char c = line[at++];
        if (c == '"') return true;
        if (c != '\\') {
            if (s) *s += c;
            continue;
        }
        if (at >= line.size()) return false;
        char e = line[at++];
        if (e == 'u') {
            if (at + 4 > line.size()) return false;
            int v = 0;
            for (int k = 0; k < 4; k++) {
                int d = hex_value(line[at + static_cast<std::size_t>(k)]);
                if (d < 0) return false;
                v = v * 16 + d;
            }
            at += 4;
            if (s) *s += static_cast<char>(v & 0xff);  // the writer escapes single bytes only
        } else if (s) {
            *s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
    }
    return false;
}

// Where the value of the top-level field key begins, or npos.
std::size_t value_of(std::string_view line, std::string_view key) {
    int depth = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        char c = line[at];
        if (c == '{' || c == '[') { depth++; at++; continue; }
        if (c == '}' || c == ']') { depth--; at++; continue; }
        if (c != '"') { at++; continue; }
        std::string token;
        if (!read_string(line, at, &token)) return std::string_view::npos;
        std::size_t colon = at;
        while (colon < line.size() && line[colon] == ' ') colon++;
        if (colon >= line.size() || line[colon] != ':') continue;
        at = colon + 1;
        while (at < line.size() && line[at] == ' ') at++;
        if (depth == 1 && token == key) return at;
    }
    return std::string_view::npos;
}

}  // namespace

bool trace_number(std::string_view line, std::string_view key, long long* n) {
    std::size_t at = value_of(line, key);
    if (at == std::string_view::npos) return false;
    auto r = std::from_chars(line.data() + at, line.data() + line.size(), *n);
    return r.ec == std::errc();
}

bool trace_string(std::string_view line, std::string_view key, std::string* s) {
    std::size_t at = value_of(line, key);
    if (at == std::string_view::npos || line[at] != '"') return false;
    s->clear();
    return read_string(line, at, s);
}

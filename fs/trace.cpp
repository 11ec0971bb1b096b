#include "fs/trace.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>

#include "fs/image.h"
#include "fs/journal.h"
#include "fs/tree.h"
#include "os/storage.h"

namespace {

using namespace std::string_view_literals;

// ---- Writing lines into the buffer

// After a write fails the lines are dropped: the trace has stopped.
void write_out(Tracer& t) {
    if (!t.failed && t.used > 0 && !fd_write_all(t.fd, t.text.data(), t.used)) t.failed = true;
    t.used = 0;
}

// Room for n more bytes at the end of the lines: they are written out first
// when the bytes would not fit, and the room grows for a line longer than
// all of it.
char* room(Tracer& t, std::size_t n) {
    if (t.used + n > t.text.size()) {
        write_out(t);
        if (n > t.text.size()) t.text.resize(n);
    }
    return t.text.data() + t.used;
}

void commit(Tracer& t, const char* end) { t.used = static_cast<std::size_t>(end - t.text.data()); }

char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

constexpr std::size_t kNumberRoom = kDecimalRoom;

char* put_number(char* p, long long n) {
    char buf[kDecimalRoom];
    char* end = buf + sizeof buf;
    char* q = decimal(n, end);
    return put(p, std::string_view(q, static_cast<std::size_t>(end - q)));
}

// The bytes of w (read from memory, the first byte lowest) that need an
// escape in a JSON string: below 0x20, from 0x7f, a quote or a backslash.
// The lowest set bit is exact: it is the high bit of the first such byte
// (the bits above it may be set by a borrow).
uint64_t escape_mask(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    uint64_t below_blank = (w - kOnes * 0x20) & ~w & kHigh;
    uint64_t from_del = ((w + kOnes) | w) & kHigh;
    return below_blank | from_del | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
}

// The room a JSON string of s may take: every byte escaped, and its quotes.
std::size_t json_room(std::string_view s) { return 6 * s.size() + 2; }

// A JSON string of any bytes: quotes, the backslash, control bytes and bytes
// from 0x7f escaped, so that every line is plain ASCII (bytes from 0x80 read
// as Latin-1 characters).
char* put_json(char* p, std::string_view s) {
    static_assert(std::endian::native == std::endian::little, "the escape mask reads the first byte lowest");
    *p++ = '"';
    std::size_t i = 0;
    while (i < s.size()) {
        if (i + 8 <= s.size()) {
            // Eight bytes copied at once, and as far as the first that
            // needs an escape (there is room: an escape takes six).
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            std::memcpy(p, &w, 8);
            uint64_t mask = escape_mask(w);
            std::size_t plain = mask == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(mask) / 8);
            p += plain;
            i += plain;
            if (plain == 8) continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i++]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            *p++ = static_cast<char>(c);
        } else if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = static_cast<char>(c);
        } else {
            p = put(p, "\\u00"sv);
            p = put_hex(p, &c, 1);
        }
    }
    *p++ = '"';
    return p;
}

// The message in one line: every run of blanks and line breaks one blank,
// none at either end.
std::string one_line(std::string_view text) {
    std::string line;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (!blank) line += c;
        else if (!line.empty() && line.back() != ' ') line += ' ';
    }
    if (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// The outcome as a JSON string, from the ones kept when it is one of them.
const std::string& outcome_json(Tracer& t, std::string_view outcome) {
    for (int i = 0; i < kOutcomesKept; i++)
        if (t.outcome_text[i] == outcome) return t.outcome_json[i];
    int i = t.outcome_next;
    t.outcome_next = (i + 1) % kOutcomesKept;
    t.outcome_text[i].assign(outcome);
    std::string line = one_line(outcome);
    std::string& json = t.outcome_json[i];
    json.resize(json_room(line));
    json.resize(static_cast<std::size_t>(put_json(json.data(), line) - json.data()));
    return json;
}

// ---- What the words of a run name

std::string_view name_of(const DirEntry& e) {
    return std::string_view(e.name, static_cast<std::size_t>(entry_name_length(e)));
}

// The path from the root of the directory in block b ("/", "/a/b"), found
// through each directory's ".." and its name there; false when a step up
// fails (a directory being removed is in its parent no more).
bool dir_path(const Image& img, int32_t b, std::string& path) {
    std::vector<std::string_view> names;
    while (b != kRootBlock) {
        if (!is_dir_block(b) || names.size() >= static_cast<std::size_t>(kBlockCount)) return false;
        int32_t parent = dir_at(img, b).entries[1].first_block;
        if (!is_dir_block(parent)) return false;
        const DirBlock& p = dir_at(img, parent);
        int i = kFirstNamedEntry;
        while (i < kDirEntries && !(p.entries[i].first_block == b && p.entries[i].kind == kKindDir)) i++;
        if (i == kDirEntries) return false;
        names.push_back(name_of(p.entries[i]));
        b = parent;
    }
    path.clear();
    for (std::size_t k = names.size(); k-- > 0;) {
        path += '/';
        path += names[k];
    }
    if (path.empty()) path += '/';
    return true;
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

// The file a command wrote into: the file entry of a touched directory whose
// size changed, as its path. False when there is none.
bool written_file(const Tracer& t, const Image& img, std::string& path, int32_t* first) {
    for (std::size_t k = 0; k < t.log.order.size(); k++) {
        int32_t d = t.log.order[k];
        if (!t.log.as_dir.test(static_cast<std::size_t>(d))) continue;
        const DirBlock& now = dir_at(img, d);
        const DirBlock& was = t.before[k].dir;
        for (int i = kFirstNamedEntry; i < kDirEntries; i++) {
            const DirEntry& e = now.entries[i];
            if (e.first_block == kNoBlock || e.kind != kKindFile || e.size == was.entries[i].size) continue;
            std::string dir;
            if (!dir_path(img, d, dir)) return false;
            path = join_path(dir, name_of(e));
            *first = e.first_block;
            return true;
        }
    }
    return false;
}

// Notes in t.place the place of each touched block in the chain from first
// (from 1; 0 for the others) and returns the chain's length. A chain that
// leaves the data blocks ends there; one that comes back on itself is cut
// after as many steps as there are blocks.
int note_places(Tracer& t, const Image& img, int32_t first) {
    int n = 0;
    for (int32_t b = first; is_data_block(b) && n < kBlockCount; b = fat_entry(img, b).next) {
        n++;
        if (t.log.touched.test(static_cast<std::size_t>(b))) t.place[static_cast<std::size_t>(b)] = n;
    }
    return n;
}

// What a whole block's words say it belongs to; `file` and `length` are
// the file the command wrote and its chain's length, once known.
struct Owners {
    bool looked = false;
    bool found = false;
    std::string file;
    int length = 0;
};

std::string owner_of(Tracer& t, const Image& img, int32_t b, Owners& owners) {
    std::string words;
    if (t.log.as_dir.test(static_cast<std::size_t>(b))) {
        std::string path;
        if (dir_path(img, b, path)) words = "the directory " + shown(path);
        return words;
    }
    if (!owners.looked) {
        owners.looked = true;
        int32_t first = kNoBlock;
        owners.found = written_file(t, img, owners.file, &first);
        if (owners.found) owners.length = note_places(t, img, first);
    }
    int place = t.place[static_cast<std::size_t>(b)];
    if (!owners.found || place == 0) return words;
    words = "the file " + shown(owners.file) + ", ";
    append_number(words, place);
    words += " of "sv;
    append_number(words, owners.length);
    words += " in its chain"sv;
    return words;
}

void put_change_line(Tracer& t, int32_t block, const unsigned char* before, const unsigned char* after,
                     const RunWords& words, const ByteRun& run) {
    t.words.clear();
    explain_bytes(before, after, words, run, t.words);
    std::size_t need = 96 + 3 * kNumberRoom + 4 * static_cast<std::size_t>(run.length) + json_room(t.words);
    char* p = room(t, need);
    p = put(p, "{\"step\": "sv);
    p = put_number(p, t.step);
    p = put(p, ", \"block\": "sv);
    p = put_number(p, block);
    p = put(p, ", \"offset\": "sv);
    p = put_number(p, run.offset);
    p = put(p, ", \"before\": \""sv);
    p = put_hex(p, before + run.offset, run.length);
    p = put(p, "\", \"after\": \""sv);
    p = put_hex(p, after + run.offset, run.length);
    p = put(p, "\", \"explain\": "sv);
    p = put_json(p, t.words);
    p = put(p, "}\n"sv);
    commit(t, p);
}

void put_command_line(Tracer& t, std::string_view command, std::string_view outcome, std::size_t changes) {
    const std::string& result = outcome_json(t, outcome);
    char* p = room(t, 64 + 2 * kNumberRoom + json_room(command) + result.size());
    p = put(p, "{\"step\": "sv);
    p = put_number(p, t.step);
    p = put(p, ", \"command\": "sv);
    p = put_json(p, command);
    p = put(p, ", \"outcome\": "sv);
    p = put(p, result);
    p = put(p, ", \"changes\": "sv);
    p = put_number(p, static_cast<long long>(changes));
    p = put(p, "}\n"sv);
    commit(t, p);
}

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

void put_checksum(std::string& out, uint64_t sum) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(sum >> (56 - 8 * i));
    std::size_t at = out.size();
    out.resize(at + 16);
    put_hex(out.data() + at, bytes, 8);
}

uint64_t word_at(const unsigned char* p, int at) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
}

// The part of block b in the checksum: four lanes of 8 bytes mixed side by
// side, each as journal_sum mixes its one, then summed as one.
uint64_t block_sum(const unsigned char* bytes, int32_t b) {
    uint64_t lane[4];
    for (int k = 0; k < 4; k++)
        lane[k] = journal_sum_begin(static_cast<std::size_t>(b) * 4 + static_cast<std::size_t>(k) + 1);
    for (int at = 0; at < kBlockSize; at += 32)
        for (int k = 0; k < 4; k++) {
            lane[k] = (lane[k] ^ word_at(bytes, at + 8 * k)) * 0xff51afd7ed558ccdULL;
            lane[k] ^= lane[k] >> 32;
        }
    return journal_sum(lane, sizeof lane);
}

// Sets the part of every block of img: the blocks not read yet summed from
// the file as they pass, so that they stay unread (the trace costs no 10 MB
// of memory the session does not use). After a read that fails, every block
// is read in (and the session knows that a read failed).
void sum_blocks(const Image& img, std::vector<uint64_t>& sums) {
    std::vector<unsigned char> scratch(static_cast<std::size_t>(kReadAhead) * kBlockSize);
    sums.assign(kBlockCount, 0);
    int32_t n = 0;
    for (int32_t b = 0; b < kBlockCount; b += n) {
        const unsigned char* bytes = peek_blocks(img, b, &n, scratch.data());
        if (bytes == nullptr) {
            for (int32_t k = 0; k < kBlockCount; k++)
                sums[static_cast<std::size_t>(k)] = block_sum(block_bytes(img, k), k);
            return;
        }
        for (int32_t k = 0; k < n; k++)
            sums[static_cast<std::size_t>(b + k)] = block_sum(bytes + k * kBlockSize, b + k);
    }
}

std::string checksum_of_sums(const std::vector<uint64_t>& sums) {
    std::string out;
    put_checksum(out, journal_sum(sums.data(), sums.size() * sizeof sums[0]));
    return out;
}

}  // namespace

std::string image_checksum(const DiskImage& disk, long long version) {
    if (version == 1) {
        std::string out;
        put_checksum(out, journal_sum(&disk, sizeof disk));
        return out;
    }
    std::vector<uint64_t> sums(kBlockCount);
    for (int32_t b = 0; b < kBlockCount; b++) sums[static_cast<std::size_t>(b)] = block_sum(disk.blocks[b].bytes, b);
    return checksum_of_sums(sums);
}

bool trace_start(Tracer& t, int fd, Image& img, std::string_view image_name, std::string_view time) {
    // Room for a copy of every block, of which a command uses only as many
    // pages as it touches blocks.
    t.before.reset(new (std::nothrow) Block[kBlockCount]);
    if (!t.before) return false;
    t.log.before = t.before.get();
    t.fd = fd;
    t.log.order.reserve(kBlockCount);
    t.by_block.reserve(kBlockCount);
    t.views.reserve(kBlockCount);
    t.runs.reserve(kBlockSize);
    t.run_ends.reserve(kBlockCount);
    t.place.assign(kBlockCount, 0);
    t.text.resize(kTraceBufferHigh);
    sum_blocks(img, t.block_sums);
    std::string sum = checksum_of_sums(t.block_sums);
    char* p = room(t, 96 + json_room(image_name) + json_room(time) + sum.size());
    p = put(p, "{\"trace\": \"korvel\", \"version\": "sv);
    p = put_number(p, kTraceVersion);
    p = put(p, ", \"image\": "sv);
    p = put_json(p, image_name);
    p = put(p, ", \"time\": "sv);
    p = put_json(p, time);
    p = put(p, ", \"checksum\": \""sv);
    p = put(p, sum);
    p = put(p, "\"}\n"sv);
    commit(t, p);
    img.edit_log = &t.log;
    return true;
}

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
    if (!t.failed) put_command_line(t, command, outcome, t.runs.size());
    Owners owners;
    std::size_t first_run = 0;
    for (std::size_t i = 0; i < t.by_block.size() && !t.failed; i++) {
        std::size_t end_run = t.run_ends[i];
        if (first_run == end_run) continue;
        int k = t.by_block[i];
        int32_t b = order[static_cast<std::size_t>(k)];
        RunWords words;
        words.block = b;
        words.view = t.views[i];
        std::string dir, owner;
        if (words.view == BlockView::kDirectory) {
            std::string path;
            bool named = b == kRootBlock || dir_path(img, b, path);
            dir = dir_words(b, path, named);
            words.dir = dir;
        } else if (words.view == BlockView::kWhole && b != 0) {
            words.now_free = fat_entry(img, b).state == kStateFree;
            owner = owner_of(t, img, b, owners);
            words.owner = owner;
        }
        const unsigned char* was = t.before[k].bytes;
        const unsigned char* now = img.disk->blocks[b].bytes;
        for (std::size_t r = first_run; r < end_run && !t.failed; r++) put_change_line(t, b, was, now, words, t.runs[r]);
        first_run = end_run;
    }
    for (int32_t b : order) {
        t.changed.set(static_cast<std::size_t>(b));
        t.log.touched.reset(static_cast<std::size_t>(b));
        t.log.as_dir.reset(static_cast<std::size_t>(b));
        t.place[static_cast<std::size_t>(b)] = 0;
    }
    t.log.order.clear();
}

void trace_save(Tracer& t, const Image& img, const SaveReport& report) {
    if (t.failed) return;
    // Only the blocks changed since the start are summed again, and block 0,
    // which the save itself puts back.
    t.changed.set(0);
    for (int32_t b = 0; b < kBlockCount; b++)
        if (t.changed.test(static_cast<std::size_t>(b)))
            t.block_sums[static_cast<std::size_t>(b)] = block_sum(block_bytes(img, b), b);
    t.changed.reset();
    std::string sum = checksum_of_sums(t.block_sums);
    char* p = room(t, 160 + 4 * kNumberRoom + sum.size());
    p = put(p, "{\"step\": "sv);
    p = put_number(p, t.step);
    p = put(p, ", \"saved\": {\"blocks written\": "sv);
    p = put_number(p, report.blocks_written);
    p = put(p, ", \"journaled\": "sv);
    p = put_number(p, report.blocks_journaled);
    p = put(p, ", \"syncs\": "sv);
    p = put_number(p, report.syncs);
    p = put(p, "}, \"checksum\": \""sv);
    p = put(p, sum);
    p = put(p, "\"}\n"sv);
    commit(t, p);
}

void trace_end(Tracer& t, std::string_view why) {
    if (!t.failed) {
        char* p = room(t, 32 + kNumberRoom + json_room(why));
        p = put(p, "{\"end\": "sv);
        p = put_json(p, why);
        p = put(p, ", \"steps\": "sv);
        p = put_number(p, t.step);
        p = put(p, "}\n"sv);
        commit(t, p);
    }
    trace_flush(t);
}

bool trace_flush(Tracer& t) {
    write_out(t);
    return !t.failed;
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

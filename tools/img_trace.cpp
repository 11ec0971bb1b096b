// korvel-img trace: a session's trace (korvel --trace, docs/trace.md) for
// people, one short block per command; --follow reads on as the shell
// appends, until the trace's last line or Ctrl-C. It opens no image.
#include <string>
#include <string_view>

#include "fs/trace.h"
#include "fs/tree.h"
#include "os/clock.h"
#include "os/storage.h"
#include "tools/img.h"

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// The longest line a trace holds is a change of a whole block (2 x 2048 hex
// digits and its words); a longer one is no trace line and is passed over,
// so that memory stays bounded whatever the file holds.
constexpr std::size_t kLineMost = 64 * 1024;
constexpr int kFollowPauseMs = 100;
// A change shows its bytes when it is this short; a longer one its length.
constexpr std::size_t kHexShown = 16;

std::string field_string(std::string_view line, std::string_view key) {
    std::string s;
    return trace_string(line, key, &s) ? s : std::string();
}

long long field_number(std::string_view line, std::string_view key) {
    long long n = -1;
    return trace_number(line, key, &n) ? n : -1;
}

// "byte 660" or "bytes 0-879" of a run of hex length `digits`.
std::string where_text(long long offset, std::size_t digits) {
    long long n = static_cast<long long>(digits / 2);
    if (n <= 1) return "byte " + std::to_string(offset);
    return "bytes " + std::to_string(offset) + "-" + std::to_string(offset + n - 1);
}

std::string saved_text(std::string_view line) {
    std::size_t at = line.find("\"saved\": {");
    std::size_t end = line.find('}', at);
    if (at == std::string_view::npos || end == std::string_view::npos) return "";
    std::string inner(1, '{');
    inner += line.substr(at + 10, end - at - 10);
    inner += '}';
    // A trace of version 1 named the journaled blocks "of them in use on
    // disk" and counted no flushes.
    long long journaled = field_number(inner, "journaled");
    if (journaled < 0) journaled = field_number(inner, "of them in use on disk");
    long long syncs = field_number(inner, "syncs");
    std::string text = "saved: ";
    text += std::to_string(field_number(inner, "blocks written"));
    text += " blocks written in place, ";
    text += std::to_string(journaled);
    text += " of them journaled first (in use on disk)";
    if (syncs >= 0) {
        text += ", ";
        text += counted(syncs, "sync", "syncs");
    }
    text += "; checksum ";
    text += field_string(line, "checksum");
    return text;
}

// The text of one trace line for people; ended is set by the last line.
std::string shown_line(std::string_view line, bool* ended) {
    std::string s;
    if (trace_string(line, "trace", &s))
        return "trace of " + field_string(line, "image") + ", started " + field_string(line, "time") +
               ", image checksum " + field_string(line, "checksum") + "\n\n";
    if (trace_string(line, "end", &s)) {
        *ended = true;
        return "session ended: " + s + " (" + std::to_string(field_number(line, "steps")) + " commands)\n";
    }
    long long step = field_number(line, "step");
    if (step < 0) return "(not a trace line)\n";
    if (trace_string(line, "command", &s)) {
        long long changes = field_number(line, "changes");
        std::string head = "step " + std::to_string(step) + ": " + s + " -> " + field_string(line, "outcome");
        if (changes > 0) head += " (" + std::to_string(changes) + (changes == 1 ? " change)" : " changes)");
        return head + "\n";
    }
    if (line.find("\"saved\": {") != std::string_view::npos) return "  " + saved_text(line) + "\n";
    std::string before = field_string(line, "before"), after = field_string(line, "after");
    std::string out = "  block " + std::to_string(field_number(line, "block")) + ", " +
                      where_text(field_number(line, "offset"), before.size()) + ": " + field_string(line, "explain");
    if (before.size() <= 2 * kHexShown) out += "  [" + before + " -> " + after + "]";
    return out + "\n";
}

// A blank line before each command's block but the first.
void show(Run& r, std::string_view line, bool* ended, bool* first_command) {
    long long changes = -1;
    if (trace_number(line, "changes", &changes)) {
        if (!*first_command) r.out += "\n";
        *first_command = false;
    }
    r.out += shown_line(line, ended);
}

bool write_out(Run& r) {
    if (r.out.empty()) return true;
    bool ok = host_write_stdout(r.out.data(), r.out.size());
    r.out.clear();
    return ok;
}

}  // namespace

void cmd_trace(Run& r, const Args& a) {
    const std::string& path = a.operands[0];
    bool follow = a.long_given;
    int fd = -1;
    bool writable = false;
    std::string resolved;
    if (file_open_regular(path.c_str(), false, &fd, &writable, &resolved) != OpenRegularResult::kOk) {
        say(r, path, "cannot be opened as a regular file");
        r.status = kExitUsage;
        return;
    }
    std::string pending;    // the start of a line whose end is not read yet
    bool skipping = false;  // inside a line longer than kLineMost
    bool ended = false, first_command = true;
    long long at = 0;
    std::string chunk(kChunk, '\0');
    while (!ended) {
        long long got = file_read_at(fd, chunk.data(), kChunk, at);
        if (got < 0) {
            say(r, path, "cannot be read");
            r.status = kExitUsage;
            break;
        }
        if (got == 0) {
            if (!follow) break;
            if (!write_out(r)) break;
            sleep_ms(kFollowPauseMs);
            continue;
        }
        at += got;
        std::string_view data(chunk.data(), static_cast<std::size_t>(got));
        while (!data.empty() && !ended) {
            std::size_t lf = data.find('\n');
            std::string_view piece = data.substr(0, lf);
            data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
            if (!skipping && pending.size() + piece.size() <= kLineMost) pending.append(piece);
            else skipping = true;
            if (lf == std::string_view::npos) break;
            if (skipping) r.out += "(a line too long for a trace line, passed over)\n";
            else show(r, pending, &ended, &first_command);
            pending.clear();
            skipping = false;
        }
        if (r.out.size() > kChunk && !write_out(r)) break;
    }
    if (!pending.empty() && !ended) r.out += "(the last line is cut short)\n";
    file_close(fd);
}

// map --svg and view through a real browser: headless Chromium renders the
// picture of a crafted image into a PNG, and the colours at the centres of a
// few block squares are those of their owners (the PNG is read here with
// zlib); it runs the page of view at addresses with fragments and gives back
// the document its script built, over an image and over a session's trace,
// and clicks a block through the DevTools protocol.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "fs/map.h"
#include "fs/trace.h"
#include "fs_fixture.h"

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

// An 8-bit RGB or RGBA PNG without interlacing, as Chromium writes them.
struct Png {
    unsigned width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels;  // rows of width * channels bytes
};

unsigned be32(const std::string& s, std::size_t at) {
    return (unsigned(static_cast<unsigned char>(s[at])) << 24) | (unsigned(static_cast<unsigned char>(s[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(s[at + 2])) << 8) | unsigned(static_cast<unsigned char>(s[at + 3]));
}

int paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Empty string on success, else what is wrong.
std::string decode_png(const std::string& file, Png& png) {
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "no PNG signature";
    std::string idat;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        unsigned length = be32(file, at);
        std::string type = file.substr(at + 4, 4);
        if (at + 12 + length > file.size()) return "a chunk runs past the end";
        std::string data = file.substr(at + 8, length);
        if (type == "IHDR") {
            png.width = be32(data, 0);
            png.height = be32(data, 4);
            int depth = data[8], colour = data[9], interlace = data[12];
            if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) return "not 8-bit RGB(A), plain";
            png.channels = colour == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            idat += data;
        }
        at += 12 + length;
    }
    std::size_t stride = std::size_t(png.width) * png.channels;
    std::vector<unsigned char> raw((stride + 1) * png.height);
    uLongf raw_size = raw.size();
    if (png.channels == 0 ||
        uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        raw_size != raw.size())
        return "the image data does not inflate";
    png.pixels.assign(stride * png.height, 0);
    for (std::size_t y = 0; y < png.height; y++) {
        const unsigned char* in = &raw[y * (stride + 1)];
        unsigned char* row = &png.pixels[y * stride];
        const unsigned char* up = y > 0 ? row - stride : nullptr;
        for (std::size_t x = 0; x < stride; x++) {
            int a = x >= png.channels ? row[x - png.channels] : 0;
            int b = up ? up[x] : 0;
            int c = up && x >= png.channels ? up[x - png.channels] : 0;
            int v = in[1 + x];
            switch (in[0]) {
            case 0: break;
            case 1: v += a; break;
            case 2: v += b; break;
            case 3: v += (a + b) / 2; break;
            case 4: v += paeth(a, b, c); break;
            default: return "an unknown row filter";
            }
            row[x] = static_cast<unsigned char>(v);
        }
    }
    return "";
}

// The colour at the centre of block b's square, as "#rrggbb".
std::string colour_at(const Png& png, int b) {
    unsigned x = kSvgLeft + (b % kMapColumns) * kSvgCell + kSvgCell / 2;
    unsigned y = kSvgTop + (b / kMapColumns) * kSvgCell + kSvgCell / 2;
    if (x >= png.width || y >= png.height) return "outside";
    const unsigned char* p = &png.pixels[(std::size_t(y) * png.width + x) * png.channels];
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
    return text;
}

// A file of three blocks (82-84), a directory (85) whose name holds bytes
// that XML does not allow as they are, a file in it (86), a stray block
// (5000) and a free rest.
TEST(MapSvg, RendersInABrowserWithTheRightColours) {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (.ci/run installs it)";
    TempDir dir;
    FsState fs;
    fresh_fs(fs);
    ASSERT_EQ(create_file(fs, "a"), 0);
    ASSERT_EQ(open_file(fs, "a"), 0);
    std::string text(2500, 'a');
    ASSERT_EQ(append_to_file(fs, 0, text.data(), text.size()), 0);
    ASSERT_EQ(make_dir(fs, "x"), 0);
    std::memcpy(edit_current_dir(fs).entries[3].name, "<\x01\xff&", 5);
    fs.current = 85;
    ASSERT_EQ(create_file(fs, "in"), 0);
    edit_fat_entry(fs.image, 5000).state = kStateUsed;
    write_file(dir.file("disk.dat"), std::string(reinterpret_cast<const char*>(fs.image.disk.get()), kImageSize));

    RunResult m = run_program(KORVEL_IMG_BINARY, dir.path, {"map", "--svg", "map.svg"}, "");
    ASSERT_EQ(m.status, 0) << m.err;
    std::vector<std::string> args = {"60", kChromium, "--headless", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + dir.file("profile"), "--hide-scrollbars",
                                     "--force-device-scale-factor=1", "--window-size=1100,1000",
                                     "--screenshot=" + dir.file("map.png"), "file://" + dir.file("map.svg")};
    if (geteuid() == 0) args.insert(args.begin() + 2, "--no-sandbox");
    RunResult shot = run_program("/usr/bin/timeout", dir.path, args, "");
    ASSERT_EQ(shot.status, 0) << shot.err;
    Png png;
    ASSERT_EQ(decode_png(read_file(dir.file("map.png")), png), "");
    const struct {
        int block;
        int owner;
    } expect[] = {{0, kOwnerBoot}, {1, kOwnerTable}, {80, kOwnerTable}, {81, kOwnerRoot}, {82, 0}, {84, 0},
                  {85, 1},         {86, 2},          {87, kOwnerFree},  {5000, kOwnerStray}, {10239, kOwnerFree}};
    for (const auto& e : expect) EXPECT_EQ(colour_at(png, e.block), map_colour(e.owner)) << "block " << e.block;
    EXPECT_NE(map_colour(0), map_colour(1));
}

// Headless Chromium with a fresh profile and nothing that reaches the
// network by itself, run on the address with the given further arguments.
RunResult chromium(const TempDir& dir, std::vector<std::string> extra, const std::string& address) {
    std::vector<std::string> args = {"60", kChromium, "--headless", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + dir.file("profile")};
    if (geteuid() == 0) args.insert(args.begin() + 2, "--no-sandbox");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(address);
    return run_program("/usr/bin/timeout", dir.path, args, "");
}

// The text of the element with the given id in a dumped document, its
// tags left out.
std::string text_of(const std::string& dom, const std::string& id) {
    std::size_t at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "(no element " + id + ")";
    at = dom.find('>', at) + 1;
    std::size_t end = dom.find("</", at);
    return dom.substr(at, end - at);
}

// Root: file a of 2500 bytes (82, 84, 85: directory d took 83 between its
// first two blocks), directory d (83) holding file b (86).
TEST(ViewPage, ShowsTheBlockOfTheFragmentInABrowser) {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (.ci/run installs it)";
    TempDir dir;
    FsState fs;
    fresh_fs(fs);
    ASSERT_EQ(create_file(fs, "a"), 0);
    ASSERT_EQ(open_file(fs, "a"), 0);
    ASSERT_EQ(make_dir(fs, "d"), 0);
    std::string text(2500, 'a');
    ASSERT_EQ(append_to_file(fs, 0, text.data(), text.size()), 0);
    fs.current = 83;
    ASSERT_EQ(create_file(fs, "b"), 0);
    write_file(dir.file("disk.dat"), std::string(reinterpret_cast<const char*>(fs.image.disk.get()), kImageSize));
    RunResult v = run_program(KORVEL_IMG_BINARY, dir.path, {"view", "-o", "view.html"}, "");
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(run_program(KORVEL_IMG_BINARY, dir.path, {"view", "view.html"}, "").status, 2);

    // One file: nothing it names is fetched from anywhere.
    std::string page = read_file(dir.file("view.html"));
    for (const char* outside : {"src=", "href=", "@import", "url(h", "url(f", "url(/", "fetch(", "XMLHttpRequest"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    for (std::size_t at = page.find("http"); at != std::string::npos; at = page.find("http", at + 1))
        EXPECT_EQ(page.compare(at, 26, "http://www.w3.org/2000/svg"), 0) << page.substr(at, 40);

    const std::string address = "file://" + dir.file("view.html");
    struct Case {
        const char* fragment;
        const char* number;
        const char* owner;
        const char* entry;
        const char* chain;
        int chain_squares;
    } cases[] = {
        {"#block=84", "block 84", "owner: the file /a, 2 of 3 in its chain", "table entry: in use, next 85",
         "chain: 82, 84-85 (3 blocks)", 2},
        {"#step=2&block=83", "block 83", "owner: the directory /d", "table entry: in use, next -1",
         "chain: 83 (1 block)", 0},
        {"#block=87", "block 87", "owner: free", "table entry: free, next -1", "(no element chain)", 0},
        {"#block=1", "block 1", "owner: the block table", "table entry: in use, next 2", "(no element chain)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        RunResult r = chromium(dir, {"--dump-dom"}, address + c.fragment);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text_of(r.out, "block-number"), c.number);
        EXPECT_EQ(text_of(r.out, "owner"), c.owner);
        EXPECT_EQ(text_of(r.out, "table-entry"), c.entry);
        EXPECT_EQ(text_of(r.out, "chain"), c.chain);
        std::size_t squares = 0;
        for (std::size_t at = r.out.find("class=\"chain\""); at != std::string::npos;
             at = r.out.find("class=\"chain\"", at + 1))
            squares++;
        EXPECT_EQ(squares, static_cast<std::size_t>(c.chain_squares));
        EXPECT_NE(r.out.find("class=\"chosen\""), std::string::npos);
        bool dir_block = std::string(c.number) == "block 83";
        EXPECT_EQ(r.out.find("<td>2</td><td>b</td><td>file</td><td>0</td><td>86</td>") != std::string::npos, dir_block);
    }
    RunResult plain = chromium(dir, {"--dump-dom"}, address);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("Click a block to see what it is."), std::string::npos);
    EXPECT_EQ(plain.out.find("id=\"block-number\""), std::string::npos);
}

// A session traced from its first run: a directory, a file written past
// its first block (83, 84), closed and deleted, then halt.
void traced_session(const TempDir& dir) {
    std::string input = std::string(kFirstRun) + "mkdir a\ncreate f\nopen f\nwrite f\n" + std::string(1500, 'x') +
                        "#\nclose f\ndel f\nhalt\n\n";
    RunResult k = run_program(KORVEL_BINARY, dir.path, {"--trace", "t.jsonl"}, input);
    ASSERT_EQ(k.status, 0) << k.err;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(ViewPage, ShowsEachCommandOfATraceAndTheDiskAfterIt) {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (.ci/run installs it)";
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(traced_session(dir));
    RunResult v = run_program(KORVEL_IMG_BINARY, dir.path, {"view", "--trace", "t.jsonl", "-o", "view.html"}, "");
    ASSERT_EQ(v.status, 0) << v.err;
    const std::string address = "file://" + dir.file("view.html");
    struct Case {
        const char* fragment;
        const char* command;  // the heading of the chosen command
        const char* change;   // one of its changes, as listed
        const char* owner;    // of the block of the fragment, after the command
        const char* entry;
        int changed_blocks;   // outlined
    } cases[] = {
        {"#step=1&block=82", "step 1: mkdir a", "block 1, byte 660: table entry 82: free -&gt; in use, next -1",
         "owner: the directory /a", "table entry: in use, next -1", 3},
        {"#block=84&step=4", "step 4: write f", "block 84, bytes 0-476: block 84: 477 bytes written (the file /f, 2 of 2 in its chain)",
         "owner: the file /f, 2 of 2 in its chain", "table entry: in use, next -1", 4},
        {"#step=6&block=83", "step 6: del f", "table entry 83: in use -&gt; free, next 84 -&gt; -1", "owner: free",
         "table entry: free, next -1", 2},
        {"#step=3&block=83", "step 3: open f", "(none)", "owner: the file /f, 1 of 1 in its chain",
         "table entry: in use, next -1", 0},
        {"#block=83", "(no element step-command)", "(none)", "owner: free", "table entry: free, next -1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        RunResult r = chromium(dir, {"--dump-dom"}, address + c.fragment);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text_of(r.out, "step-command"), c.command);
        if (std::string(c.change) != "(none)") {
            EXPECT_NE(r.out.find(c.change), std::string::npos);
        }
        EXPECT_EQ(text_of(r.out, "owner"), c.owner);
        EXPECT_EQ(text_of(r.out, "table-entry"), c.entry);
        EXPECT_EQ(count_of(r.out, "class=\"changed\""), static_cast<std::size_t>(c.changed_blocks));
        // The list of commands, always whole.
        EXPECT_EQ(count_of(r.out, "<li>") + count_of(r.out, "<li class=\"chosen\">"), 7u);
    }
}

// A trace is shown over the image it was taken from, saved or as loaded,
// and over no other: the page is then not written.
TEST(ViewPage, RefusesATraceThatDoesNotFitTheImage) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(traced_session(dir));
    std::string trace = read_file(dir.file("t.jsonl"));
    ASSERT_EQ(run_program(KORVEL_IMG_BINARY, dir.path, {"mkfs", "fresh.dat"}, "").status, 0);
    write_file(dir.file("other.dat"), read_file(dir.file("disk.dat")));
    ASSERT_EQ(run_program(KORVEL_IMG_BINARY, dir.path, {"-i", "other.dat", "mkdir", "z"}, "").status, 0);
    // A change of del whose before bytes are not those write left there, and
    // a change of write whose after bytes are not those saved.
    struct Forgery {
        const char* file;
        const char* find;
        const char* put;
    } forgeries[] = {{"before.jsonl", "\"before\": \"5400000031\"", "\"before\": \"5500000031\""},
                     {"after.jsonl", "\"after\": \"0a78", "\"after\": \"0b78"}};
    for (const Forgery& f : forgeries) {
        std::string forged = trace;
        std::size_t at = forged.find(f.find);
        ASSERT_NE(at, std::string::npos) << f.find;
        forged.replace(at, std::strlen(f.find), f.put);
        write_file(dir.file(f.file), forged);
    }
    write_file(dir.file("empty.jsonl"), "");
    // The same trace as an earlier build wrote it: version 1, each checksum
    // the sum of the whole image, the save's keys of then.
    std::string v1 = trace;
    auto swap = [&v1](const std::string& from, const std::string& to) {
        for (std::size_t at = v1.find(from); at != std::string::npos; at = v1.find(from, at + to.size()))
            v1.replace(at, from.size(), to);
    };
    auto sum_of = [&dir](const char* file, long long version) {
        std::string bytes = read_file(dir.file(file));
        return image_checksum(*disk_of_bytes(bytes), version);
    };
    swap(sum_of("fresh.dat", 2), sum_of("fresh.dat", 1));
    swap(sum_of("disk.dat", 2), sum_of("disk.dat", 1));
    swap("\"version\": 2", "\"version\": 1");
    swap("\"journaled\"", "\"of them in use on disk\"");
    write_file(dir.file("v1.jsonl"), v1);
    struct Case {
        const char* image;
        const char* trace;
        int status;
        const char* says;
    } cases[] = {
        {"disk.dat", "t.jsonl", 0, ""},
        {"disk.dat", "v1.jsonl", 0, ""},
        {"other.dat", "v1.jsonl", 1, "v1.jsonl: the trace does not fit this image"},
        {"fresh.dat", "t.jsonl", 0, ""},  // the image as loaded on a first run
        {"other.dat", "t.jsonl", 1, "t.jsonl: the trace does not fit this image"},
        {"disk.dat", "before.jsonl", 1, "before.jsonl: the trace does not fit this image: at step 6, block 1"},
        {"fresh.dat", "before.jsonl", 1, "the trace does not fit this image: at step 6, block 1"},
        {"disk.dat", "after.jsonl", 1, "after.jsonl: the trace does not fit this image: its changes do not end at the "
                                       "image given"},
        {"fresh.dat", "after.jsonl", 1, "its changes do not end at the image it saved"},
        {"disk.dat", "empty.jsonl", 1, "its first line names no image checksum"},
        {"disk.dat", "missing.jsonl", 2, "missing.jsonl: cannot be opened as a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + c.trace);
        std::filesystem::remove(dir.file("v.html"));
        RunResult v = run_program(KORVEL_IMG_BINARY, dir.path,
                                  {"-i", c.image, "view", "--trace", c.trace, "-o", "v.html"}, "");
        EXPECT_EQ(v.status, c.status) << v.err;
        EXPECT_NE(v.err.find(c.says), std::string::npos) << v.err;
        EXPECT_EQ(std::filesystem::exists(dir.file("v.html")), c.status == 0);
    }
}

// Chromium driven through its DevTools protocol on a pipe (fd 3 to it, fd 4
// from it, one JSON message each ended by a NUL): the only way to click.
struct Devtools {
    pid_t pid = -1;
    int to = -1, from = -1;
    std::string pending;
    int next_id = 1;
};

bool devtools_start(const TempDir& dir, Devtools& d) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    std::vector<std::string> args = {kChromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--remote-debugging-pipe",
                                     "--user-data-dir=" + dir.file("pipe-profile"), "about:blank"};
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::string log = dir.file("chromium.log");
    signal(SIGPIPE, SIG_IGN);  // a browser that ends early is a failed call, not the end of the tests
    argv.push_back(nullptr);
    d.pid = fork();
    if (d.pid == 0) {
        dup2(in[0], 3);
        dup2(out[1], 4);
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd > 4) close(fd);
        freopen(log.c_str(), "w", stderr);  // its own chatter, kept out of the test's output
        execv(kChromium, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    d.to = in[1];
    d.from = out[0];
    return d.pid > 0;
}

// Sends a command and returns the reply with its id ("" after 30 s).
std::string devtools_call(Devtools& d, const std::string& method, const std::string& params,
                          const std::string& session = "") {
    int id = d.next_id++;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params +
                      (session.empty() ? "" : ",\"sessionId\":\"" + session + "\"") + "}";
    msg += '\0';
    if (write(d.to, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
    std::string want = "{\"id\":" + std::to_string(id) + ",";
    for (int waited = 0; waited < 300;) {
        for (std::size_t nul; (nul = d.pending.find('\0')) != std::string::npos;) {
            std::string reply = d.pending.substr(0, nul);
            d.pending.erase(0, nul + 1);
            if (reply.compare(0, want.size(), want) == 0) return reply;
        }
        pollfd p{d.from, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            waited++;
            continue;
        }
        char buf[65536];
        ssize_t got = read(d.from, buf, sizeof buf);
        if (got <= 0) return "";
        d.pending.append(buf, static_cast<std::size_t>(got));
    }
    return "";
}

std::string field_after(const std::string& reply, const std::string& key) {
    std::size_t at = reply.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return reply.substr(at, reply.find('"', at) - at);
}

void devtools_stop(Devtools& d) {
    if (d.pid > 0) {
        devtools_call(d, "Browser.close", "{}");
        // What it still says as it closes is read and dropped until it is gone.
        char buf[4096];
        for (int i = 0; i < 50 && waitpid(d.pid, nullptr, WNOHANG) == 0; i++) {
            pollfd p{d.from, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && read(d.from, buf, sizeof buf) <= 0) usleep(100000);
        }
        if (waitpid(d.pid, nullptr, WNOHANG) == 0) {
            kill(d.pid, SIGKILL);
            waitpid(d.pid, nullptr, 0);
        }
        close(d.to);
        close(d.from);
    }
}

// A click on block 84 of the map, at step 4 of the trace: the fragment
// takes the block beside the step, and the panel says what it is then.
TEST(ViewPage, AClickOnABlockShowsItAndKeepsTheStep) {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (.ci/run installs it)";
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(traced_session(dir));
    RunResult v = run_program(KORVEL_IMG_BINARY, dir.path, {"view", "--trace", "t.jsonl", "-o", "view.html"}, "");
    ASSERT_EQ(v.status, 0) << v.err;
    Devtools d;
    ASSERT_TRUE(devtools_start(dir, d));
    std::string target = field_after(devtools_call(d, "Target.createTarget",
                                                   "{\"url\":\"file://" + dir.file("view.html") + "#step=4\"}"),
                                     "targetId");
    std::string session =
        field_after(devtools_call(d, "Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}"),
                    "sessionId");
    ASSERT_FALSE(session.empty());
    const std::string ready =
        "{\"expression\":\"location.protocol === 'file:' && document.readyState === 'complete'\","
        "\"returnByValue\":true}";
    bool loaded = false;
    for (int i = 0; i < 100 && !loaded; i++) {
        loaded = devtools_call(d, "Runtime.evaluate", ready, session).find("\"value\":true") != std::string::npos;
        if (!loaded) usleep(100000);
    }
    ASSERT_TRUE(loaded);
    // The click lands at the centre of block 84's square, in the page's pixels.
    const std::string click =
        "{\"expression\":\"new Promise(done => { const svg = document.querySelector('#map svg');"
        " const p = svg.createSVGPoint(); p.x = 48 + 84 * 8 + 4; p.y = 56 + 4;"
        " const s = p.matrixTransform(svg.getScreenCTM());"
        " svg.dispatchEvent(new MouseEvent('click', {clientX: s.x, clientY: s.y, bubbles: true}));"
        " setTimeout(() => done(location.hash + '|' + document.getElementById('block-number').textContent + '|' +"
        " document.getElementById('owner').textContent + '|' + document.getElementById('step-command').textContent),"
        " 200); })\",\"awaitPromise\":true,\"returnByValue\":true}";
    std::string reply = devtools_call(d, "Runtime.evaluate", click, session);
    devtools_stop(d);
    EXPECT_NE(reply.find("\"value\":\"#block=84&step=4|block 84|owner: the file /f, 2 of 2 in its chain|step 4: "
                         "write f\""),
              std::string::npos)
        << reply;
}

}  // namespace

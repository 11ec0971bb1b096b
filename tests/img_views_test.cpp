// korvel-img's views of the inside of an image, through the binary, on
// crafted images with known layouts: block, table and diff, whose change
// lines replay one image into the other.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "fs/map.h"
#include "fs_fixture.h"

namespace {

// Runs the tool with dir as its working directory, so the bare image names in the tests resolve
// there. A call that names no image reads disk.dat in that directory, and a call with -i names
// another.
RunResult img(const std::string& dir, const std::vector<std::string>& args) {
    return run_program(KORVEL_IMG_BINARY, dir, args, "");
}

// The length is passed because an image is full of zero bytes, which would end a C string early.
// The result is a copy, so a snapshot taken before a step stays as it was while fs changes.
std::string disk_bytes(const FsState& fs) {
    return std::string(reinterpret_cast<const char*>(fs.image.disk.get()), kImageSize);
}

// Root: directory d (82) holding file b (86), file a of 2500 bytes (83-85).
// Block 5000 is in use in no chain.
class ViewsTest : public ::testing::Test {
protected:
    TempDir dir;
    FsState fs;

    void SetUp() override {
        // The order of the steps fixes the block numbers that the tests expect: d takes 82, the
        // 2500 bytes of a need three blocks and take 83 to 85, and b then takes 86.
        fresh_fs(fs);
        ASSERT_EQ(make_dir(fs, "d"), 0);
        write_new("a", pattern_text(2500));
        // Names are looked up in the current directory, so moving to block 82 puts b inside d. It
        // must go back to the root afterwards, since tests later delete a and create notes there.
        fs.current = 82;
        ASSERT_EQ(create_file(fs, "b"), 0);
        fs.current = kRootBlock;
        // Just the state changes. The next of the entry stays -1 as in a free entry, so the block
        // looks like the end of a chain that no directory entry leads to.
        edit_fat_entry(fs.image, 5000).state = kStateUsed;
        save();
    }

    // The tool reads the file, not fs. A test that changes fs must call this before its next run
    // of the tool, or it would see the old image.
    void save() { write_file(dir.file("disk.dat"), disk_bytes(fs)); }

    // Appending needs an open slot, hence the order create, open, find the slot, append, close.
    // The function returns void because the ASSERT macros leave it with a bare return.
    void write_new(const char* name, const std::string& text) {
        ASSERT_EQ(create_file(fs, name), 0);
        ASSERT_EQ(open_file(fs, name), 0);
        int slot = -1;
        ASSERT_EQ(find_open_file(fs, name, &slot), 0);
        ASSERT_EQ(append_to_file(fs, slot, text.data(), text.size()), 0);
        ASSERT_EQ(close_file(fs, name), 0);
    }

    // For runs that must succeed without a word on stderr. It returns a value, so it can use
    // EXPECT but not ASSERT, and a failed run still hands its output to the caller's checks.
    std::string ok(const std::vector<std::string>& args) {
        RunResult r = img(dir.path, args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // The lines of out from the one that begins with `from`, n of them.
    static std::string lines_from(const std::string& out, const std::string& from, int n) {
        // Takes the first occurrence of from. A missing line comes back as a readable message, so
        // that the caller's comparison fails and shows what was sought.
        std::size_t at = out.find(from);
        if (at == std::string::npos) return "(no line " + from + ")";
        std::size_t end = at;
        // Each turn moves end to the next newline. If out has fewer than n lines left, end becomes
        // npos and the rest of out is returned; otherwise the newline of the last line is kept.
        for (int i = 0; i < n && end != std::string::npos; i++) end = out.find('\n', end + 1);
        return out.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
};

TEST_F(ViewsTest, BlockOfAFileSaysItsPlaceAndDumpsItAsXxdDoes) {
    std::string out = ok({"block", "84"});
    // The first empty line parts the heading from the dump. Block 84 starts at 84 * 1024 = 86016,
    // and as second in its chain it holds the file's bytes from 1024 on.
    EXPECT_EQ(out.substr(0, out.find("\n\n") + 2),
              "block 84, bytes 86016-87039 of the image\n"
              "table entry: in use, next 85\n"
              "owner:       the file /a, 2 of 3 in its chain; it holds bytes 1024-2047 of the 2500-byte file\n\n");
    std::string dump = ok({"block", "--hex", "84"});
    EXPECT_EQ(out.substr(out.find("\n\n") + 2), dump);
    // xxd may not be installed. env then exits with a nonzero status, and the first line is
    // compared with a fixed text instead: 10 characters of offset, 41 of hex and gaps, 16 of text
    // and a newline make 68.
    RunResult xxd = run_program("/usr/bin/env", dir.path, {"xxd", "-s", "86016", "-l", "1024", "disk.dat"}, "");
    if (xxd.status == 0) EXPECT_EQ(dump, xxd.out);
    else EXPECT_EQ(dump.substr(0, 68), "00015000: " + std::string("6b6c 6d6e 6f70 7172 7374 7576 7761 6263  ") +
                                           "klmnopqrstuvwabc\n");
    // 1024 bytes at 16 to a line.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 64);
    // the last block holds the rest: 2500 - 2048 bytes
    EXPECT_NE(ok({"block", "85"}).find("3 of 3 in its chain; it holds bytes 2048-2499 of the 2500-byte file\n"),
              std::string::npos);
}

TEST_F(ViewsTest, BlockOfADirectoryDecodesItsEntriesAndAFreedOneKeepsItsBytes) {
    std::string out = ok({"block", "82"});
    // Five lines: the counts, the column heads and slots 0 to 2. The size 892 of a directory is 17
    // slots of 52 bytes, which is 884, and two counts of 4 bytes.
    EXPECT_EQ(lines_from(out, "directory /d:", 5),
              "directory /d: 1 file, 0 subdirectories (the counts stored)\n"
              "slot  name      kind        size   first    link  root  created\n"
              "   0  .         directory    892      82      82     0  \n"
              "   1  ..        directory    892      81      81     1  \n"
              "   2  b         file           0      86      86     0  Fri Mar 05 09:07:03 2010\n");
    // Slot 3 of d was never used, so nothing follows "(free)". The slot that a leaves in the root
    // below still shows its creation time.
    EXPECT_NE(out.find("\n   3  (free)\n"), std::string::npos);
    EXPECT_NE(ok({"block", "81"}).find("owner:       the root directory\n\nroot: 1 file, 1 subdirectory"),
              std::string::npos);

    // del a: its entry and blocks are free, and their bytes are still there
    ASSERT_EQ(delete_file(fs, "a"), 0);
    save();
    // Freeing an entry clears the first byte of its name. A name of one letter leaves nothing
    // behind, so no name bytes are shown here, while notes below leaves "otes".
    EXPECT_NE(ok({"block", "81"}).find("\n   3  (free)  created Fri Mar 05 09:07:03 2010\n"),
              std::string::npos);
    ASSERT_EQ(create_file(fs, "notes"), 0);  // slot 3 again
    ASSERT_EQ(delete_file(fs, "notes"), 0);
    save();
    EXPECT_NE(ok({"block", "81"}).find("\n   3  (free)  name bytes after the first: \"otes\"  created "),
              std::string::npos);
    // Block 84 was the second block of a. The check of its text depends on the creation of notes
    // having left this block alone.
    std::string freed = ok({"block", "84"});
    EXPECT_NE(freed.find("table entry: free, next -1\nowner:       free\n"
                         "             A freed block keeps its bytes until a file or directory takes it\n"),
              std::string::npos)
        << freed;
    EXPECT_NE(freed.find("  klmnopqrstuvwabc\n"), std::string::npos) << "the text of a is still there";
}

TEST_F(ViewsTest, BlockOfTheReservedAndDamagedKindsAndBadNumbers) {
    EXPECT_NE(ok({"block", "0"}).find("owner:       block 0, which Korvel never writes\n"), std::string::npos);
    // An entry takes 8 bytes, so a block of the table holds 128. Block 1 has entries 0 to 127 and
    // block 2 has 128 to 255.
    EXPECT_NE(ok({"block", "2"}).find("table entry: in use, next 3\nowner:       the block table: entries 128-255"),
              std::string::npos);
    EXPECT_NE(ok({"block", "5000"}).find("owner:       in use, but in no file (korvel-img check names the fault)"),
              std::string::npos);
    // The last block: 10239 * 1024 = 10484736, and it ends on the last byte of the image.
    EXPECT_NE(ok({"block", "10239"}).find("bytes 10484736-10485759 of the image\ntable entry: free, next -1\n"),
              std::string::npos);
    // One past the last block, trailing letters, an empty argument, a padded number whose value
    // would be in range, and a sign. Each is refused with nothing on stdout.
    for (const char* bad : {"10240", "8x", "", "000000000082", "+3"}) {
        RunResult r = img(dir.path, {"block", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("korvel-img: block: ") + bad + ": not a block number: blocks are 0 to 10239\n");
    }
    EXPECT_EQ(img(dir.path, {"block"}).status, 2);
}

TEST_F(ViewsTest, TableDecodesEntriesAndTheChainsTheyForm) {
    // The chains come in the order of the tree, not of block numbers: d, then what is in d, then
    // a. That is why block 86 stands before 83-85.
    EXPECT_EQ(ok({"table", "81-87"}),
              "entry  state      next  owner\n"
              "   81  in use       -1  the root directory\n"
              "   82  in use       -1  the directory /d\n"
              "   83  in use       84  the file /a, 1 of 3 in its chain\n"
              "   84  in use       85  the file /a, 2 of 3 in its chain\n"
              "   85  in use       -1  the file /a, 3 of 3 in its chain\n"
              "   86  in use       -1  the file /d/b, 1 of 1 in its chain\n"
              "   87  free         -1  free\n"
              "\nchains:\n"
              "  /d/: 82 (1 block)\n"
              "  /d/b: 86 (1 block)\n"
              "  /a: 83-85 (3 blocks)\n");
    // A chain shown whole even where only some of its blocks lie in the range.
    EXPECT_NE(ok({"table", "85"}).find("chains:\n  /a: 83-85 (3 blocks)\n"), std::string::npos);
    // Without a range: every entry that is not free, the table's own chain
    // among them, and a free entry that keeps a next, which is damage.
    edit_fat_entry(fs.image, 7000).next = 7001;
    // Entry 7000 is still free but now has a next, which the full table must show. Entry 87 is
    // free with next -1 and must be left out.
    save();
    std::string all = ok({"table"});
    EXPECT_NE(all.find("\n    1  in use        2  the block table\n"), std::string::npos);
    EXPECT_NE(all.find("\n 5000  in use       -1  in use, but in no file\n"), std::string::npos);
    EXPECT_NE(all.find("\n 7000  free       7001  free (a free entry keeps no next: damaged)\n"), std::string::npos);
    EXPECT_EQ(all.find("\n   87 "), std::string::npos);
    EXPECT_NE(all.find("  the block table: 1-80 (80 blocks)\n"), std::string::npos);
    // A range that runs backwards, no number, a missing end, a missing start, and an end one past
    // the last entry.
    for (const char* bad : {"9-3", "x", "3-", "-3", "1-10240"}) EXPECT_EQ(img(dir.path, {"table", bad}).status, 2) << bad;
}

// Hex text back to bytes.
std::string from_hex(const std::string& hex) {
    std::string out;
    // Two digits make one byte, and an odd digit at the end is dropped. std::stoi throws if a pair
    // does not begin with a hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The value of "key": as text (a number or a string without escapes).
std::string field(const std::string& line, const std::string& key) {
    // The quotes and the colon are part of the search, so a key is not found inside a longer one.
    // A missing key gives an empty string, which std::stoll in the caller turns into an exception.
    std::size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    // Skips the key, its two quotes, the colon and the space, so that at stands on the first
    // character of the value.
    at += key.size() + 4;
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

// What each of a learner's first steps changes, as diff says it: the
// explained lines, and --json lines that turn the image before into the one
// after, run by run, each inside one block, first and last byte changed,
// in order and never overlapping.
TEST(Diff, EachStepExplainedAndItsJsonReplaysTheImage) {
    TempDir dir;
    FsState fs;
    fresh_fs(fs);
    struct Step {
        const char* name;
        // Each is sought as a part of the output, so a step may list fewer lines than diff prints.
        std::vector<std::string> lines;   // the explained lines expected among diff's output
    };
    // The steps share one fs and build on each other: a gets block 83 because d already holds 82,
    // and the last two undo the first ones. They cannot be reordered without new numbers below.
    auto step_mkdir = [&] { ASSERT_EQ(make_dir(fs, "d"), 0); };
    auto step_create = [&] { ASSERT_EQ(create_file(fs, "a"), 0); };
    auto step_write = [&] {
        ASSERT_EQ(open_file(fs, "a"), 0);
        int slot = -1;
        ASSERT_EQ(find_open_file(fs, "a", &slot), 0);
        std::string text = pattern_text(1500);
        ASSERT_EQ(append_to_file(fs, slot, text.data(), text.size()), 0);
        ASSERT_EQ(close_file(fs, "a"), 0);
    };
    auto step_del = [&] { ASSERT_EQ(delete_file(fs, "a"), 0); };
    auto step_rmdir = [&] { ASSERT_EQ(remove_dir(fs, "d"), 0); };
    // Positions follow from the layout. Entry 83 starts at 83 * 8 = 664 with its next in four
    // bytes and its state at 668. Root slot 3 starts at 3 * 52 = 156, with its size at 192. A size
    // of 1500 is 0x05DC, so just bytes 192 and 193 change. Deleting a changes 664 to 668 as one
    // run, because next and state lie side by side, and leaves blocks 83 and 84 untouched.
    const std::vector<std::pair<std::function<void()>, Step>> steps = {
        {step_mkdir,
         {"mkdir d",
          {"block 1, byte 660: table entry 82: free -> in use, next -1\n",
           "block 81, bytes 104-151: root slot 2: name \"\" -> \"d\", first block 82, a directory\n",
           "block 81, byte 888: root: subdirectories 0 -> 1\n",
           "block 82, bytes 0-879: 880 bytes written (the directory /d)\n", "4 runs in 3 blocks differ\n"}}},
        {step_create,
         {"create a",
          {"block 1, byte 668: table entry 83: free -> in use, next -1\n",
           "block 81, bytes 156-203: root slot 3: name \"\" -> \"a\", first block 83\n",
           "block 81, byte 884: root: files 0 -> 1\n"}}},
        {step_write,
         {"write past a block boundary",
          {"block 1, bytes 664-667: table entry 83: in use, next -1 -> 84\n",
           "block 1, byte 676: table entry 84: free -> in use, next -1\n",
           "block 81, bytes 192-193: root slot 3: size 0 -> 1500\n",
           "block 83, bytes 0-1023: 1024 bytes written (the file /a, 1 of 2 in its chain)\n",
           "block 84, bytes 0-475: 476 bytes written (the file /a, 2 of 2 in its chain)\n"}}},
        {step_del,
         {"del a",
          {"block 1, bytes 664-668: table entry 83: in use -> free, next 84 -> -1\n",
           "block 1, byte 676: table entry 84: in use -> free, next -1\n",
           "block 81, bytes 156-203: root slot 3: name \"a\" -> \"\", first block 83 -> -1\n",
           "block 81, byte 884: root: files 1 -> 0\n", "4 runs in 2 blocks differ\n"}}},
        {step_rmdir,
         {"rmdir d",
          {"block 1, byte 660: table entry 82: in use -> free, next -1\n",
           "block 81, bytes 104-151: root slot 2: name \"d\" -> \"\", first block 82 -> -1\n",
           "block 81, byte 888: root: subdirectories 1 -> 0\n"}}},
    };
    for (const auto& [act, step] : steps) {
        SCOPED_TRACE(step.name);
        std::string before = disk_bytes(fs);
        act();
        std::string after = disk_bytes(fs);
        write_file(dir.file("before.dat"), before);
        write_file(dir.file("after.dat"), after);
        RunResult text = img(dir.path, {"diff", "before.dat", "after.dat"});
        EXPECT_EQ(text.status, 1) << text.err;
        for (const std::string& line : step.lines) EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;

        // The images are swapped here, so "before" in a line holds bytes of after.dat and "after"
        // holds those of before.dat. The replay therefore starts from the later image and must
        // arrive at the earlier one.
        RunResult json = img(dir.path, {"diff", "--json", "after.dat", "before.dat"});  // and backwards
        EXPECT_EQ(json.status, 1) << json.err;
        std::string replayed = after;
        // The position of the last byte of the run before, counted over the whole image. It starts
        // at -1 so that a run at byte 0 would pass.
        long long end_of_last = -1;
        std::size_t lines = 0;
        // Each change line ends in a newline, so the step past the last one lands on the size of
        // the output and ends the loop.
        for (std::size_t at = 0; at < json.out.size(); at = json.out.find('\n', at) + 1) {
            std::string line = json.out.substr(at, json.out.find('\n', at) - at);
            lines++;
            long long block = std::stoll(field(line, "block")), offset = std::stoll(field(line, "offset"));
            std::string from = from_hex(field(line, "before")), to = from_hex(field(line, "after"));
            ASSERT_EQ(from.size(), to.size()) << line;
            ASSERT_FALSE(from.empty()) << line;
            EXPECT_LE(offset + static_cast<long long>(to.size()), kBlockSize) << line;
            // Just the two ends must differ. Equal bytes between them are allowed, so one run may
            // cover a whole directory entry.
            EXPECT_NE(from.front(), to.front()) << line;
            EXPECT_NE(from.back(), to.back()) << line;
            long long start = block * kBlockSize + offset;
            // Runs may touch but not overlap. One that fills block 83 ends at byte 86015, and the
            // next may start at 86016, the first byte of block 84.
            EXPECT_GT(start, end_of_last) << line;
            end_of_last = start + static_cast<long long>(to.size()) - 1;
            // Checked before the replacement, so it shows that the bytes the line claims to find
            // are really there.
            EXPECT_EQ(replayed.substr(static_cast<std::size_t>(start), from.size()), from) << line;
            replayed.replace(static_cast<std::size_t>(start), to.size(), to);
            // Names in the explanation are quoted, and field stops at the first quote it meets.
            // The text may thus be cut short, and the check asks just that there is some.
            EXPECT_NE(field(line, "explain"), "") << line;
        }
        // Creating or removing an entry touches at least a table entry, a root slot and a count in
        // the root.
        EXPECT_GE(lines, 3u);
        // A change that diff failed to report would leave the two images unequal here. EXPECT_TRUE
        // keeps a failure from printing two images of 10 MB each.
        EXPECT_TRUE(replayed == before) << "the change lines replay the image";
    }
    // after.dat is left from the last step. Equal images give status 0 and no output, where a
    // difference gives 1.
    RunResult same = img(dir.path, {"diff", "after.dat", "after.dat"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "");
}

TEST(Diff, StatusTwoForAnUnreadableImageAndThreeForOneInUse) {
    TempDir dir;
    ASSERT_EQ(img(dir.path, {"mkfs", "a.dat"}).status, 0);
    write_file(dir.file("short.dat"), "x");
    EXPECT_EQ(img(dir.path, {"diff", "a.dat", "none.dat"}).status, 2);
    RunResult s = img(dir.path, {"diff", "short.dat", "a.dat"});
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.err, "korvel-img: diff: short.dat: cannot be read (it holds 1 bytes, fewer than the 10485760 of an image)\n");
    EXPECT_EQ(img(dir.path, {"diff", "a.dat"}).status, 2);
    // The test process holds the lock while the tool runs as another process, so the tool finds
    // a.dat in use. b.dat is a separate file and can still be made and read.
    DiskFile held;
    ASSERT_EQ(open_disk(held, dir.file("a.dat").c_str(), LockMode::kExclusive), OpenDiskResult::kOk);
    ASSERT_EQ(img(dir.path, {"mkfs", "b.dat"}).status, 0);
    RunResult u = img(dir.path, {"diff", "b.dat", "a.dat"});
    EXPECT_EQ(u.status, 3);
    // The message must name the image that is held, which is the second argument here.
    EXPECT_NE(u.err.find("a.dat: in use"), std::string::npos);
    close_disk(held);
}

// Two images that differ in every byte: each block's runs, status 1, and
// no fault (under the sanitizers too) whatever the bytes of the table and
// the directories say, in diff, block, table and view.
TEST(Diff, ImagesOfRandomBytesAreExplainedWithoutFault) {
    TempDir dir;
    std::string a(kImageSize, '\0'), b(kImageSize, '\0');
    // A fixed seed gives the same images on each run, so a failure can be repeated. The arithmetic
    // is unsigned because it is meant to wrap.
    unsigned x = 12345;
    for (int i = 0; i < kImageSize; i++) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after a short
        // period. b gets the complement: 0x5A in a stands against 0xA5 in b.
        a[static_cast<std::size_t>(i)] = static_cast<char>(x >> 24);
        b[static_cast<std::size_t>(i)] = static_cast<char>(~(x >> 24));
    }
    // a name that would end the page's data early if it were not escaped
    a.replace(static_cast<std::size_t>(kRootBlock) * kBlockSize + 2 * sizeof(DirEntry), 9, std::string("</script\0", 9));
    // The name put into root slot 2 was given with its length, 9, so that its closing zero byte is
    // copied too and ends the name there.
    write_file(dir.file("a.dat"), a);
    write_file(dir.file("b.dat"), b);
    RunResult r = img(dir.path, {"diff", "a.dat", "b.dat"});
    EXPECT_EQ(r.status, 1) << r.err;
    // All 8 bytes of an entry differ, yet each table entry is explained by itself, so the first
    // run stops at byte 7. The last block has no such structure and is one run of 1024 bytes.
    EXPECT_NE(r.out.find("\nblock 1, bytes 0-7: table entry 0: "), std::string::npos);
    EXPECT_NE(r.out.find("\nblock 10239, bytes 0-1023: 1024 bytes "), std::string::npos);
    RunResult j = img(dir.path, {"diff", "--json", "a.dat", "b.dat"});
    EXPECT_EQ(j.status, 1);
    for (const char* view : {"block", "table"})
        for (const char* arg : {"81", "0-10239"}) {
            RunResult v = run_program(KORVEL_IMG_BINARY, dir.path, {"-i", "a.dat", view, arg}, "");
            // block takes a single number, so its status is not checked for the range. table
            // accepts both arguments.
            if (std::string(view) == "block" && std::string(arg) != "81") continue;
            EXPECT_EQ(v.status, 0) << view << " " << arg << ": " << v.err;
        }
    RunResult page = run_program(KORVEL_IMG_BINARY, dir.path, {"-i", "a.dat", "view", "-o", "a.html"}, "");
    EXPECT_EQ(page.status, 0) << page.err;
    std::string html = read_file(dir.file("a.html"));
    std::size_t data = html.find("<script id=\"disk\"");
    ASSERT_NE(data, std::string::npos);
    // The first closing tag after the start of the data must be the one that the page itself
    // writes before its code. The name planted in slot 2 would be found earlier if it stood there
    // as it is.
    EXPECT_EQ(html.find("</script", data), html.find("</script>\n<script>\n\"use strict\";"))
        << "the data cannot end its script element early";
    // Shows that the planted name did reach the page, with its "<" written as an escape. Without
    // this, leaving the name out would pass too.
    EXPECT_NE(html.find("\\u003c/script"), std::string::npos);
}

}  // namespace

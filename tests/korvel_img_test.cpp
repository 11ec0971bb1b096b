// korvel-img through the binary: copies in and out of any bytes, the same
// image bytes as the shell, every refusal with nothing changed, names an
// image must not be able to give to host files, and the views of an image.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "fs/check.h"
#include "fs/tree.h"
#include "fs_fixture.h"

namespace {

// The most memory a run of the tool may take at its peak: the image and a
// little more. The sanitizers' own memory would count in the peak, so under
// them only the growth from one operand to many is bounded.
constexpr long kPeakKibMost = 64 << 10;

RunResult img(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "") {
    return run_program(KORVEL_IMG_BINARY, dir, args, input);
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string disk_bytes(const FsState& fs) {
    return std::string(reinterpret_cast<const char*>(fs.image.disk.get()), kImageSize);
}

// The image file at path, byte for byte, as an in-memory image.
void load_disk(const std::string& path, FsState& fs) {
    std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kImageSize));
    auto disk = std::make_unique<DiskImage>();
    std::memcpy(disk.get(), bytes.data(), bytes.size());
    adopt_disk(fs.image, std::move(disk));
    reset_session(fs);
    fs.clock = fixed_clock;
}

// A Korvel run in dir that types script after signing in, then halts; makes
// the account first when dir has none.
RunResult shell(const TempDir& dir, const std::string& script) {
    bool first = !std::filesystem::exists(dir.file("date1.dat"));
    if (first) {
        RunResult r = run_korvel(dir.path, std::string(kFirstRun) + "halt\n\n");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    return run_korvel(dir.path, std::string(kSignIn) + script + "halt\n\n");
}

// Makes a file of n bytes in the current directory.
void create_and_fill(FsState& fs, const char* name, std::size_t n) {
    ASSERT_EQ(create_file(fs, name), 0);
    ASSERT_EQ(open_file(fs, name), 0);
    int slot = -1;
    ASSERT_EQ(find_open_file(fs, name, &slot), 0);
    std::string bytes = random_bytes(n, static_cast<unsigned>(n));
    ASSERT_EQ(append_to_file(fs, slot, bytes.data(), bytes.size()), 0);
    ASSERT_EQ(close_file(fs, name), 0);
}

class ImgTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string disk = dir.file("disk.dat");

    void SetUp() override { ASSERT_EQ(img(dir.path, {"mkfs", "disk.dat"}).status, 0); }

    // Runs the tool and expects it to succeed.
    std::string ok(const std::vector<std::string>& args, const std::string& input = "") {
        RunResult r = img(dir.path, args, input);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // Writes an in-memory image as disk.dat.
    void write_disk(const FsState& fs) { write_file(disk, disk_bytes(fs)); }
};

// put then get, put then get to standard output, and put from standard
// input, of random bytes of sizes around block boundaries and of the whole
// free space; one byte more than that is refused.
TEST_F(ImgTest, AnyBytesGoInAndComeOutUnchanged) {
    const std::size_t whole = static_cast<std::size_t>(kBlockCount - kFirstDataBlock) * kBlockSize;
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(1023), std::size_t(1024),
                          std::size_t(1025), std::size_t(2049), whole}) {
        SCOPED_TRACE(n);
        std::string bytes = random_bytes(n, static_cast<unsigned>(n));
        if (n > 8) bytes.replace(0, 8, std::string("#\0#\n\xff\xfe\r\0", 8));
        write_file(dir.file("in"), bytes);
        ASSERT_EQ(img(dir.path, {"mkfs", "disk.dat", "--force"}).status, 0);
        ok({"put", "in", "/f"});
        ok({"get", "/f", "out"});
        EXPECT_TRUE(read_file(dir.file("out")) == bytes);
        EXPECT_TRUE(ok({"get", "/f", "-"}) == bytes);
        EXPECT_TRUE(ok({"cat", "/f"}) == bytes);
        ok({"rm", "/f"});
        ok({"put", "-", "/g"}, bytes);
        EXPECT_TRUE(ok({"cat", "/g"}) == bytes);
        std::filesystem::remove(dir.file("out"));
    }
    // The disk holds exactly `whole` bytes in one file: one more is refused.
    write_file(dir.file("in"), std::string(whole + 1, 'x'));
    ASSERT_EQ(img(dir.path, {"mkfs", "disk.dat", "--force"}).status, 0);
    std::string before = read_file(disk);
    RunResult r = img(dir.path, {"put", "in", "/f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvel-img: put: /f: the disk is full\n");
    EXPECT_TRUE(read_file(disk) == before);
}

// What the tool puts in, the shell's read prints unchanged.
TEST_F(ImgTest, TheShellReadsWhatPutStored) {
    shell(dir, "");  // the account first: its first run formats the image
    std::vector<std::string> contents;
    for (std::size_t n : {0, 1, 1023, 1024, 1025, 3000}) contents.push_back(random_bytes(n, 7 + n));
    contents[5].replace(10, 3, std::string("\0#\0", 3));
    std::string script;
    for (std::size_t i = 0; i < contents.size(); i++) {
        std::string name = "f" + std::to_string(i);
        write_file(dir.file(name), contents[i]);
        ok({"put", name, "/" + name});
        script += "open " + name + "\nread " + name + "\nclose " + name + "\n";
    }
    RunResult r = shell(dir, script);
    ASSERT_EQ(r.status, 0);
    std::size_t at = 0;
    for (const std::string& c : contents) {
        std::string shown = "Successfully read! \n The content is :" + c + "\t\n";
        std::size_t found = r.out.find(shown, at);
        ASSERT_NE(found, std::string::npos) << "content of " << c.size() << " bytes";
        at = found + shown.size();
    }
}

// A file that fills the whole disk reads back through the shell whole.
TEST_F(ImgTest, TheShellReadsAWholeDiskFile) {
    shell(dir, "");
    std::string bytes = random_bytes(static_cast<std::size_t>(kBlockCount - kFirstDataBlock) * kBlockSize, 99);
    write_file(dir.file("all"), bytes);
    ok({"put", "all", "/all"});
    RunResult r = shell(dir, "open all\nread all\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Successfully read! \n The content is :" + bytes + "\t\n"), std::string::npos);
}

// Empties every time text, the only bytes in which two runs at different
// moments may differ.
void clear_times(DiskImage& disk) {
    FsState fs;
    adopt_disk(fs.image, std::make_unique<DiskImage>(disk));
    std::vector<TreeItem> items;
    walk_tree(fs.image, kRootBlock, "", items);
    for (const TreeItem& t : items) {
        DirEntry& e = edit_dir(fs.image, t.node.parent).entries[t.node.entry];
        std::memset(e.created, 0, sizeof e.created);
    }
    disk = *fs.image.disk;
}

// put -r of a host tree leaves the bytes that mkdir, create, open, write and
// close typed into the shell leave, in the order put -r takes the names.
TEST_F(ImgTest, ATreePutInIsTheImageTheShellWrites) {
    TempDir host;
    std::filesystem::create_directories(host.file("h/d"));
    std::filesystem::create_directories(host.file("h/e"));
    write_file(host.file("h/a"), "\nfirst file");
    write_file(host.file("h/d/b"), "\n" + std::string(2100, 'b'));
    write_file(host.file("h/d/c"), "\nthird");
    write_file(host.file("h/z"), "");
    ok({"put", "-r", host.file("h"), "/"});

    TempDir typed;
    RunResult s = shell(typed,
                        "mkdir h\ncd h\n"
                        "create a\nopen a\nwrite a\nfirst file#close a\n"
                        "mkdir d\ncd d\n"
                        "create b\nopen b\nwrite b\n" + std::string(2100, 'b') + "#close b\n"
                        "create c\nopen c\nwrite c\nthird#close c\n"
                        "cd ..\nmkdir e\ncreate z\n");
    ASSERT_EQ(s.status, 0);
    FsState tool, typed_fs;
    load_disk(disk, tool);
    load_disk(typed.file("disk.dat"), typed_fs);
    clear_times(*tool.image.disk);
    clear_times(*typed_fs.image.disk);
    for (int b = 0; b < kBlockCount; b++)
        ASSERT_EQ(std::memcmp(tool.image.disk->blocks[b].bytes, typed_fs.image.disk->blocks[b].bytes, kBlockSize), 0)
            << "block " << b;
    EXPECT_EQ(ok({"tree"}), "/\n`-- h/\n    |-- a\n    |-- d/\n    |   |-- b\n    |   `-- c\n    |-- e/\n    `-- z\n"
                            "\n3 directories, 4 files\n");
}

struct Refusal {
    const char* what;
    std::vector<std::string> setup;   // one tool run per line, words split at blanks
    std::vector<std::string> args;
    const char* err;
    int status;
};

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

const std::string kFifteen = "mkdir /a1 /a2 /a3 /a4 /a5 /a6 /a7 /a8 /a9 /b1 /b2 /b3 /b4 /b5 /b6";

// Each refusal: one line naming the path and the reason, its status, and the
// image file as it was, byte for byte.
TEST_F(ImgTest, EveryRefusalChangesNothing) {
    write_file(dir.file("small"), "abc");
    std::filesystem::create_directories(dir.file("tree/sub"));
    write_file(dir.file("tree/one"), "1");
    write_file(dir.file("tree/sub/two"), "2");
    write_file(dir.file("tree/longer_name"), "3");
    write_file(dir.file("a\\b"), "4");
    std::filesystem::create_directories(dir.file("bsdir/c\\d"));
    std::filesystem::create_directories(dir.file("bsfile"));
    write_file(dir.file("bsfile/x\\y"), "5");
    const Refusal cases[] = {
        {"long name", {}, {"put", "small", "/report.txt"}, "put: /report.txt: the name is longer than 8 characters", 1},
        {"long directory name", {}, {"mkdir", "/directory"}, "mkdir: /directory: the name is longer than 8 characters", 1},
        {"long host name in a tree", {}, {"put", "-r", "tree", "/"}, "put: /tree/longer_name: the name is longer than 8 characters", 1},
        {"a backslash in the host name", {}, {"put", "a\\b", "/"}, "put: /a\\x5Cb: the name holds a backslash", 1},
        {"a backslash in a tree", {}, {"put", "-r", "bsdir", "/"}, "put: /bsdir/c\\x5Cd: the name holds a backslash", 1},
        {"a backslash in a file of a tree", {}, {"put", "-r", "bsfile", "/"}, "put: /bsfile/x\\x5Cy: the name holds a backslash", 1},
        {"full directory", {kFifteen}, {"put", "small", "/x"}, "put: /x: the directory holds 15 entries already", 1},
        {"full directory, mkdir", {kFifteen}, {"mkdir", "/x"}, "mkdir: /x: the directory holds 15 entries already", 1},
        {"name taken", {"put small /f"}, {"put", "small", "/f"}, "put: /f: a file or directory of that name exists", 1},
        {"missing path", {}, {"get", "/nope"}, "get: /nope: no such file or directory", 1},
        {"missing parent", {}, {"put", "small", "/nope/x"}, "put: /nope/x: no such file or directory", 1},
        {"missing, cat", {}, {"cat", "\\nope\\x"}, "cat: /nope/x: no such file or directory", 1},
        {"file for a directory", {"put small /f"}, {"put", "small", "/f/x"}, "put: /f/x: a component of the path is not a directory", 1},
        {"file for a directory, ls", {"put small /f"}, {"ls", "/f/x"}, "ls: /f/x: a component of the path is not a directory", 1},
        {"file for a directory, mkdir -p", {"put small /f"}, {"mkdir", "-p", "/f/x/y"}, "mkdir: /f: not a directory", 1},
        {"rmdir of a file", {"put small /f"}, {"rmdir", "/f"}, "rmdir: /f: not a directory", 1},
        {"rmdir not empty", {"mkdir /d", "put small /d/f"}, {"rmdir", "/d"}, "rmdir: /d: the directory is not empty", 1},
        {"rm of a directory", {"mkdir /d"}, {"rm", "/d"}, "rm: /d: is a directory (rm -r removes it and all it holds)", 1},
        {"rm of the root", {}, {"rm", "-r", "/"}, "rm: /: the root cannot be removed", 1},
        {"get of a directory", {"mkdir /d"}, {"get", "/d"}, "get: /d: is a directory (get -r copies a tree)", 1},
        {"put of a folder", {}, {"put", "tree", "/t"}, "put: tree: is a folder (put -r copies a tree)", 1},
        {"put of a missing host file", {}, {"put", "absent", "/t"}, "put: absent: No such file or directory", 1},
        {"one refusal undoes the whole run", {}, {"mkdir", "/a", "/b/c"}, "mkdir: /b/c: no such file or directory", 1},
        {"and rm", {"put small /f", "put small /g"}, {"rm", "/f", "/nope", "/g"}, "rm: /nope: no such file or directory", 1},
        {"unknown command", {}, {"frobnicate"}, "frobnicate: no such command; korvel-img --help lists them", 2},
        {"unknown option", {}, {"ls", "-x"}, "ls: usage: korvel-img [-i IMAGE] ls [-l] [-R] [PATH]", 2},
        {"too many operands", {}, {"put", "a", "b", "c"}, "put: usage: korvel-img [-i IMAGE] put [-r] [-p] [--shorten] HOSTPATH PATH", 2},
        {"missing image", {}, {"-i", "none.dat", "ls"}, "ls: none.dat: cannot be read (No such file or directory)", 2},
        {"short image", {}, {"-i", "small", "ls"}, "ls: small: cannot be read (it holds 3 bytes, fewer than the 10485760 of an image)", 2},
        {"mkfs over a file", {}, {"mkfs", "small"}, "mkfs: small: exists (--force replaces it)", 1},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(img(dir.path, {"mkfs", "disk.dat", "--force"}).status, 0);
        for (const std::string& line : c.setup) ok(words(line));
        std::string before = read_file(disk);
        RunResult r = img(dir.path, c.args);
        EXPECT_EQ(r.err, std::string("korvel-img: ") + c.err + "\n");
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(read_file(disk) == before);
        EXPECT_EQ(read_file(dir.file("small")), "abc");
    }
}

// A put -r that runs out of room in its last file changes nothing.
TEST_F(ImgTest, AFullDiskInTheMiddleOfATreeChangesNothing) {
    const std::size_t room = static_cast<std::size_t>(kBlockCount - kFirstDataBlock - 5) * kBlockSize;
    write_file(dir.file("big"), std::string(room, 'x'));
    ok({"put", "big", "/big"});
    std::filesystem::create_directories(dir.file("t/d"));
    write_file(dir.file("t/a"), "a");
    write_file(dir.file("t/d/b"), std::string(3000, 'b'));  // t, a, d and b's three blocks: six
    std::string before = read_file(disk);
    RunResult r = img(dir.path, {"put", "-r", "t", "/"});
    EXPECT_EQ(r.err, "korvel-img: put: /t/d/b: the disk is full\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(disk) == before);
}

// Symbolic links and anything but files and folders are skipped, each with a
// line, and never opened: a FIFO would hold the run up.
TEST_F(ImgTest, PutOfATreeSkipsLinksAndSpecialFiles) {
    std::filesystem::create_directories(dir.file("t/d"));
    write_file(dir.file("t/a"), "a");
    write_file(dir.file("secret"), "not to be copied");
    std::filesystem::create_symlink(dir.file("secret"), dir.file("t/link"));
    std::filesystem::create_directory_symlink(dir.path, dir.file("t/d/up"));
    ASSERT_EQ(mkfifo(dir.file("t/fifo").c_str(), 0600), 0);
    RunResult r = img(dir.path, {"put", "-r", "t", "/"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "korvel-img: put: t/d/up: a symbolic link, not followed: skipped\n"
                     "korvel-img: put: t/fifo: neither a file nor a folder: skipped\n"
                     "korvel-img: put: t/link: a symbolic link, not followed: skipped\n");
    EXPECT_EQ(ok({"ls", "-R", "/t"}), "/t:\na\nd/\n\n/t/d:\n");
}

// Makes `levels` nested folders named name in folder, one level at a time by
// descriptor, so that the path of the deepest may be longer than the system
// takes. Each holds a file "zz" (after name: met on the way back up) with its
// level, from 1.
void make_deep_tree(const std::string& folder, const char* name, int levels) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 1; i <= levels && fd >= 0; i++) {
        mkdirat(fd, name, 0755);
        int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        std::string level = std::to_string(i);
        int f = openat(fd, "zz", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(write(f, level.data(), level.size()), static_cast<ssize_t>(level.size()));
        close(f);
    }
    ASSERT_GE(fd, 0);
    close(fd);
}

// Moves the lower half of a tree make_deep_tree made up into folder as
// "lower", so that both halves can be removed by path.
void halve_deep_tree(const std::string& folder, const char* name, int levels) {
    int top = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = dup(top);
    for (int i = 0; i < levels / 2 && fd >= 0; i++) {
        int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    EXPECT_EQ(renameat(fd, name, top, "lower"), 0);
    close(fd);
    close(top);
}

// put -r walks a host tree by descriptor: a tree whose paths are longer than
// the system takes goes in whole, and so does one deeper than the files the
// tool may hold open.
TEST_F(ImgTest, PutOfATreeDeeperThanAnyPathOrDescriptorLimit) {
    TempDir host;
    constexpr int kLevels = 480;  // 4,320 bytes of path
    std::filesystem::create_directory(host.file("t"));
    make_deep_tree(host.file("t"), "deepname", kLevels);

    const std::string tool = KORVEL_IMG_BINARY;
    const std::vector<std::vector<std::string>> runs = {
        {tool, "put", "-r", host.file("t"), "/"},
        {"/bin/sh", "-c", "ulimit -n 40 && exec \"$0\" \"$@\"", tool, "put", "-r", host.file("t"), "/"}};
    for (const std::vector<std::string>& run : runs) {
        SCOPED_TRACE(run[0]);
        ASSERT_EQ(img(dir.path, {"mkfs", "disk.dat", "--force"}).status, 0);
        RunResult r = run_program(run[0].c_str(), dir.path, std::vector<std::string>(run.begin() + 1, run.end()), "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.err.empty()) << "..." << r.err.substr(r.err.size() > 100 ? r.err.size() - 100 : 0);
        std::string path = "/t";
        for (int level = 1; level <= kLevels; level++) {
            path += "/deepname";
            if (level != 1 && level != kLevels / 2 && level != kLevels) continue;
            RunResult c = img(dir.path, {"cat", path + "/zz"});
            EXPECT_EQ(c.status, 0) << level;
            EXPECT_EQ(c.out, std::to_string(level));
        }
        std::string tree = ok({"tree", "/"});
        EXPECT_TRUE(tree.ends_with("\n481 directories, 480 files\n")) << tree.substr(tree.size() - 40);
    }
    halve_deep_tree(host.file("t"), "deepname", kLevels);
}

// What cannot be looked at in a host tree refuses the run, naming the path
// and the system's reason; only a name that is gone is skipped. Here a
// folder that can be listed but not searched.
TEST_F(ImgTest, PutOfATreeRefusesWhatItCannotLookAt) {
    std::filesystem::create_directories(dir.file("t/locked"));
    write_file(dir.file("t/a"), "a");
    write_file(dir.file("t/locked/f"), "f");
    write_file(dir.file("t/z"), "z");
    ASSERT_EQ(chmod(dir.file("t/locked").c_str(), 0444), 0);
    // Root searches any folder: the run is made as nobody, who may use the image.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        ASSERT_EQ(chmod(disk.c_str(), 0666), 0);
    }
    const std::string before = read_file(disk);
    TempDir io;
    int out = open(io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Launch l;
    l.binary = KORVEL_IMG_BINARY;
    l.dir = dir.path;
    l.args = {"put", "-r", "t", "/"};
    l.as_uid = root ? kNobody : -1;
    l.out_fd = out;
    l.err_fd = err;
    int status = wait_status(start_program(l));
    close(out);
    close(err);
    ASSERT_EQ(chmod(dir.file("t/locked").c_str(), 0755), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(io.file("err")), "korvel-img: put: t/locked/f: Permission denied\n");
    EXPECT_TRUE(read_file(disk) == before);
}

// An image whose names the host must not take: get and get -r refuse each of
// them, copy the rest, and write nothing outside the target folder.
TEST_F(ImgTest, NamesFromTheImageNeverLeaveTheTargetFolder) {
    FsState fs;
    fresh_fs(fs);
    ASSERT_EQ(make_dir(fs, "t"), 0);
    fs.current = 82;
    for (const char* name : {"..", ".", "a\\b", "ok", "x"}) ASSERT_EQ(create_file(fs, name), 0);
    ASSERT_EQ(make_dir(fs, "up"), 0);
    fs.current = dir_at(fs.image, 82).entries[7].first_block;
    ASSERT_EQ(create_file(fs, "inner"), 0);
    // "x" gets an empty name; "up" becomes ".." (a directory the shell could not make)
    DirBlock& t = edit_dir(fs.image, 82);
    t.entries[6].name[0] = '\0';
    std::strcpy(t.entries[7].name, "..");
    write_disk(fs);
    CheckReport report;
    ASSERT_GT(check_image(fs.image, report), 0);  // duplicate and empty names

    std::filesystem::create_directories(dir.file("target/in"));
    RunResult r = img(dir.path, {"get", "-r", "/t", "target/in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvel-img: get: /t/..: the name cannot be given to a host file\n"
                     "korvel-img: get: /t/.: the name cannot be given to a host file\n"
                     "korvel-img: get: /t/a\\x5Cb: the name cannot be given to a host file\n"  // a backslash shown as \x5C
                     "korvel-img: get: /t/: the name cannot be given to a host file\n"
                     "korvel-img: get: /t/..: the name cannot be given to a host file\n");
    EXPECT_EQ(count_entries(dir.file("target")), 1);
    EXPECT_EQ(count_entries(dir.file("target/in")), 1);
    EXPECT_EQ(count_entries(dir.file("target/in/t")), 1);
    EXPECT_TRUE(std::filesystem::exists(dir.file("target/in/t/ok")));
    for (const char* path : {"/t/..", "/t/."}) {
        RunResult one = img(dir.path + "/target", {"-i", "../disk.dat", "get", path});
        EXPECT_EQ(one.status, 1) << path;
        EXPECT_EQ(one.err, std::string("korvel-img: get: ") + path + ": the name cannot be given to a host file\n");
    }
    EXPECT_EQ(count_entries(dir.file("target")), 1);
    EXPECT_EQ(count_entries(dir.path), 2);  // disk.dat and target
}

// Host files are made new; an existing one is refused, replaced with -f; a
// symbolic link in its place is never followed.
TEST_F(ImgTest, GetNeverOverwritesUnasked) {
    write_file(dir.file("src"), "new");
    ok({"put", "src", "/f"});
    write_file(dir.file("f"), "old");
    RunResult r = img(dir.path, {"get", "/f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvel-img: get: f: exists on the host (-f replaces a file)\n");
    EXPECT_EQ(read_file(dir.file("f")), "old");
    ok({"get", "-f", "/f"});
    EXPECT_EQ(read_file(dir.file("f")), "new");

    // The image itself, by any name, is never replaced.
    ASSERT_EQ(link(disk.c_str(), dir.file("same").c_str()), 0);
    const std::string image = read_file(disk);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"get", "-f", "/f", "disk.dat"}, {"get", "-f", "/f", "same"}, {"map", "--svg", "same"}}) {
        RunResult p = img(dir.path, args);
        EXPECT_EQ(p.status, 1) << args[0];
        EXPECT_EQ(p.err, "korvel-img: " + args[0] + ": " + args.back() + ": is the image itself, which is never replaced\n");
    }
    EXPECT_TRUE(read_file(disk) == image);

    write_file(dir.file("victim"), "keep");
    std::filesystem::create_symlink(dir.file("victim"), dir.file("link"));
    for (bool force : {false, true}) {
        std::vector<std::string> args = {"get", "/f", "link"};
        if (force) args.insert(args.begin() + 1, "-f");
        RunResult l = img(dir.path, args);
        EXPECT_EQ(l.status, 1);
        EXPECT_EQ(read_file(dir.file("victim")), "keep");
    }
}

// A damaged image is still listed and read, but nothing is changed.
TEST_F(ImgTest, ADamagedImageIsReadButNotChanged) {
    write_file(dir.file("src"), "content");
    ok({"put", "src", "/f"});
    std::string bytes = read_file(disk);
    bytes[kFatFirstBlock * kBlockSize + 8 * 9000 + 4] = kStateUsed;  // block 9000 in use, in no chain
    write_file(disk, bytes);
    EXPECT_EQ(ok({"cat", "/f"}), "content");
    EXPECT_EQ(ok({"ls"}), "f\n");
    RunResult r = img(dir.path, {"rm", "/f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvel-img: rm: disk.dat: the image is damaged, so nothing is changed "
                     "(korvel-img check lists the faults)\n");
    EXPECT_TRUE(read_file(disk) == bytes);
    RunResult c = img(dir.path, {"check"});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find("disk.dat is damaged, 1 fault"), std::string::npos) << c.out;
}

// A file whose chain ends before its size: cat and get give the bytes the
// chain holds, say on standard error that the rest is missing, and end with
// status 1; stat counts the chain's blocks against those the size needs.
TEST_F(ImgTest, AChainShorterThanItsSizeIsReadAndSaidToBeShort) {
    FsState fs;
    fresh_fs(fs);
    ASSERT_EQ(make_dir(fs, "d"), 0);        // 82
    fs.current = 82;
    create_and_fill(fs, "f", 8893);          // 83-91
    edit_fat_entry(fs.image, 84).next = kNoBlock;
    write_disk(fs);
    const std::string held = random_bytes(8893, 8893).substr(0, 2048);
    const std::string said = ": /d/f: its chain holds only 2048 of its 8893 bytes (2 of the 9 blocks its size needs)\n";

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"cat", "/d/f"}, {"get", "/d/f", "-"}, {"get", "/d/f", "out"}, {"get", "-r", "/d", "box"}}) {
        SCOPED_TRACE(args[0] + " to " + args.back());
        RunResult r = img(dir.path, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "korvel-img: " + args[0] + said);
        if (args.back() == "out") EXPECT_TRUE(read_file(dir.file("out")) == held);
        else if (args.back() == "box") EXPECT_TRUE(read_file(dir.file("box/f")) == held);
        else EXPECT_TRUE(r.out == held);
    }
    RunResult s = img(dir.path, {"stat", "/d/f"});
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.out.find("\nchain:       83-84 (2 blocks of the 9 its size needs)\n"), std::string::npos) << s.out;
}

// cat writes each operand as it reads it: many operands of a file that
// fills most of the disk go out whole within bounded memory.
TEST_F(ImgTest, CatOfManyLargeOperandsKeepsMemoryBounded) {
    const std::string bytes = random_bytes(9u << 20, 13);
    write_file(dir.file("big"), bytes);
    ok({"put", "big", "/big"});
    write_file(dir.file("small"), "small\n");
    ok({"put", "small", "/small"});
    EXPECT_TRUE(ok({"cat", "/big", "/small", "/big"}) == bytes + "small\n" + bytes);

    std::vector<std::string> forty = {"cat"};
    forty.insert(forty.end(), 40, "/big");
    std::vector<long> peaks;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"cat", "/big"}, {"get", "/big", "-"}, forty}) {
        Launch l;
        l.binary = KORVEL_IMG_BINARY;
        l.dir = dir.path;
        l.args = args;
        pid_t pid = start_program(l);  // its output goes to /dev/null
        int st = 0;
        struct rusage use {};
        ASSERT_EQ(wait4(pid, &st, 0, &use), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << args[0];
        peaks.push_back(use.ru_maxrss);
        if (kPeakMeasured) {
            EXPECT_LT(use.ru_maxrss, kPeakKibMost) << args[0] << ", " << args.size() - 1 << " operands";
        }
    }
    EXPECT_LT(peaks[2], peaks[0] + (16 << 10)) << "forty operands take more than one";
}

// The views of a known image, made with the clock of the tests.
TEST_F(ImgTest, ListingsStatAndDf) {
    FsState fs;
    fresh_fs(fs);
    ASSERT_EQ(make_dir(fs, "docs"), 0);     // 82
    ASSERT_EQ(create_file(fs, "a"), 0);     // 83
    fs.current = 82;
    ASSERT_EQ(create_file(fs, "notes"), 0); // 84
    ASSERT_EQ(open_file(fs, "notes"), 0);
    fs.current = kRootBlock;
    ASSERT_EQ(create_file(fs, "b"), 0);     // 85
    fs.current = 82;
    std::string text(2500, 'n');
    ASSERT_EQ(append_to_file(fs, 0, text.data(), text.size()), 0);  // 86, 87
    write_disk(fs);

    EXPECT_EQ(ok({"ls"}), "docs/\na\nb\n");
    EXPECT_EQ(ok({"ls", "-l", "\\docs"}), "-     2500  Fri Mar 05 09:07:03 2010     84  notes\n");
    EXPECT_EQ(ok({"ls", "-lR", "/"}),
              "/:\n"
              "d      892  Fri Mar 05 09:07:03 2010     82  docs/\n"
              "-        0  Fri Mar 05 09:07:03 2010     83  a\n"
              "-        0  Fri Mar 05 09:07:03 2010     85  b\n"
              "\n/docs:\n"
              "-     2500  Fri Mar 05 09:07:03 2010     84  notes\n");
    EXPECT_EQ(ok({"stat", "/docs/notes"}),
              "/docs/notes\n"
              "kind:        file\n"
              "size:        2500 bytes\n"
              "created:     Fri Mar 05 09:07:03 2010\n"
              "directory:   /docs (block 82), slot 2\n"
              "first block: 84\n"
              "chain:       84, 86-87 (3 blocks)\n");
    EXPECT_EQ(ok({"stat", "/"}), "/\nkind:        directory, the root\nsize:        892 bytes\nblock:       81\n");
    EXPECT_EQ(ok({"df"}), "disk.dat: 10240 blocks of 1024 bytes\n"
                          "in use: 88 blocks (82 of them block 0, the block table and the root)\n"
                          "free:   10152 blocks, 10395648 bytes\n");
    EXPECT_EQ(ok({"tree", "/docs"}), "/docs\n`-- notes\n\n0 directories, 1 file\n");
    std::string map = ok({"map"});
    EXPECT_NE(map.find("\n   64 ======== ======== =@acbdbb ........ "), std::string::npos) << map;
    EXPECT_NE(map.find("\nb  /docs/notes  3 blocks, 2 runs\n"), std::string::npos) << map;
}

// Control bytes of a stored name reach the terminal as \xNN, the name's
// other bytes as they are.
TEST_F(ImgTest, NamesAreShownWithTheirControlBytesEscaped) {
    FsState fs;
    fresh_fs(fs);
    ASSERT_EQ(create_file(fs, "\x1b[2J\x7f"), 0);
    ASSERT_EQ(create_file(fs, "\xe6\x96\x87"), 0);
    write_disk(fs);
    EXPECT_EQ(ok({"ls"}), "\\x1B[2J\\x7F\n\xe6\x96\x87\n");
    RunResult r = img(dir.path, {"cat", "/\x1b[2J\x7f/x"});
    EXPECT_EQ(r.err, "korvel-img: cat: /\\x1B[2J\\x7F/x: a component of the path is not a directory\n");
}

TEST_F(ImgTest, MkdirRmAndRmdir) {
    ok({"mkdir", "-p", "/a/b/c", "/a/b/d"});
    ok({"mkdir", "-p", "/a/b"});     // there already: fine with -p
    write_file(dir.file("src"), "x");
    ok({"put", "src", "/a/b/c/f"});
    ok({"put", "src", "/a/b"});      // into the directory, under its host name
    EXPECT_EQ(ok({"ls", "/a/b"}), "c/\nd/\nsrc\n");
    ok({"rmdir", "/a/b/d"});
    ok({"rm", "/a/b/src"});
    EXPECT_EQ(ok({"ls", "/a/b"}), "c/\n");
    ok({"rm", "-r", "/a"});
    EXPECT_EQ(ok({"ls"}), "");
    FsState fs;
    load_disk(disk, fs);
    EXPECT_EQ(count_free_blocks(fs.image), kBlockCount - kFirstDataBlock);
    CheckReport report;
    EXPECT_EQ(check_image(fs.image, report), 0);
}

// While another program holds the image, every command that reads it waits
// for no one and ends with status 3; readers share the image with readers.
TEST_F(ImgTest, ALockedImageIsRefusedWithStatusThree) {
    write_file(dir.file("src"), "x");
    const std::string before = read_file(disk);
    const std::string in_use = ": disk.dat: in use by another Korvel program; try again once it has ended\n";
    {
        DiskFile held;
        ASSERT_EQ(open_disk(held, disk.c_str(), LockMode::kExclusive), OpenDiskResult::kOk);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"put", "src", "/f"}, {"ls"}, {"cat", "/f"}, {"mkfs", "disk.dat", "--force"}}) {
            RunResult r = img(dir.path, args);
            EXPECT_EQ(r.status, 3) << args[0];
            EXPECT_EQ(r.err, "korvel-img: " + args[0] + in_use);
        }
        EXPECT_EQ(run_program(KORVEL_CHECK_BINARY, dir.path, {}, "").status, 3);
        close_disk(held);
    }
    {
        DiskFile reader;
        ASSERT_EQ(open_disk(reader, disk.c_str(), LockMode::kShared), OpenDiskResult::kOk);
        EXPECT_EQ(img(dir.path, {"ls"}).status, 0);
        EXPECT_EQ(img(dir.path, {"put", "src", "/f"}).status, 3);
        close_disk(reader);
    }
    EXPECT_TRUE(read_file(disk) == before);
    ok({"put", "src", "/f"});
}

TEST_F(ImgTest, HelpVersionAndMkfs) {
    RunResult h = img(dir.path, {"--help"});
    EXPECT_EQ(h.status, 0);
    for (const char* word : {"ls [-l] [-R] [PATH]", "put [-r] [-p] [--shorten] HOSTPATH PATH", "map [--svg FILE]", "Exit status"})
        EXPECT_NE(h.out.find(word), std::string::npos) << word;
    EXPECT_EQ(img(dir.path, {"--version"}).out, "korvel-img " KORVEL_VERSION "\n");
    RunResult ch = run_program(KORVEL_CHECK_BINARY, dir.path, {"--help"}, "");
    EXPECT_EQ(ch.status, 0);
    EXPECT_NE(ch.out.find("usage: korvel-check [IMAGE]"), std::string::npos);
    EXPECT_EQ(run_program(KORVEL_CHECK_BINARY, dir.path, {"--version"}, "").out, "korvel-check " KORVEL_VERSION "\n");
    EXPECT_EQ(img(dir.path, {}).status, 2);

    write_file(dir.file("src"), "x");
    ok({"put", "src", "/f"});
    ok({"mkfs", "disk.dat", "--force"});
    auto fresh = std::make_unique<DiskImage>();
    build_fresh_image(*fresh);
    EXPECT_TRUE(read_file(disk) == std::string(reinterpret_cast<const char*>(fresh.get()), kImageSize));
}

// Images with random bytes in their block table and directories: every view
// and copy ends with status 0 or 1 (under the sanitizers too), changes are
// refused, and get -r writes nothing outside its target folder.
TEST_F(ImgTest, CorruptedImagesNeverCrashTheToolOrLeaveTheTarget) {
    FsState fs;
    fresh_fs(fs);
    ASSERT_EQ(make_dir(fs, "d"), 0);          // 82
    create_and_fill(fs, "a", 2500);            // 83-85
    fs.current = 82;
    ASSERT_EQ(make_dir(fs, "e"), 0);          // 86
    create_and_fill(fs, "b", 1500);            // 87-88
    fs.current = 86;
    create_and_fill(fs, "c", 100);             // 89
    const std::string clean = disk_bytes(fs);
    // The bytes worth scrambling: block-table entries 80-95, the root and the
    // two directories.
    std::vector<std::pair<int, int>> spans = {{kFatFirstBlock * kBlockSize + 8 * 80, 8 * 16},
                                              {kRootBlock * kBlockSize, kDirRecordSize},
                                              {82 * kBlockSize, kDirRecordSize},
                                              {86 * kBlockSize, kDirRecordSize}};
    std::mt19937 gen(20261222);
    const std::vector<std::vector<std::string>> views = {
        {"ls", "-lR", "/"}, {"tree"}, {"map"}, {"map", "--svg", "box/map.svg"}, {"df"},
        {"stat", "/d/e/c"}, {"cat", "/a", "/d/b", "/d/e/c"}, {"get", "-r", "/", "box/out"}, {"check"}};
    int refused = 0;
    for (int round = 0; round < 16; round++) {
        SCOPED_TRACE(round);
        std::string bytes = clean;
        for (int k = 0; k < 6; k++) {
            const auto& span = spans[gen() % spans.size()];
            bytes[static_cast<std::size_t>(span.first) + gen() % span.second] ^= static_cast<char>(1 + gen() % 255);
        }
        write_file(disk, bytes);
        std::filesystem::remove_all(dir.file("box"));
        std::filesystem::create_directory(dir.file("box"));
        for (const std::vector<std::string>& args : views) {
            RunResult r = img(dir.path, args);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << args[0] << " ended with " << r.status << ": " << r.err;
        }
        RunResult change = img(dir.path, {"mkdir", "/new"});
        EXPECT_TRUE(change.status == 0 || change.status == 1);
        if (change.status == 1) {
            refused++;
            EXPECT_TRUE(read_file(disk) == bytes);
        }
        EXPECT_EQ(count_entries(dir.path), 2) << "disk.dat and box only";
        EXPECT_LE(count_entries(dir.file("box")), 2) << "map.svg and out only";
    }
    EXPECT_GE(refused, 8) << "most scrambled images are damaged";
}

TEST(ImgInstall, InstallsEveryProgramAndItsManPage) {
    TempDir prefix;
    RunResult r = run_program("/usr/bin/env", prefix.path,
                              {"cmake", "--install", KORVEL_BUILD_DIR, "--prefix", prefix.path}, "");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> programs = {"korvel", "korvel-check", "korvel-img"};
    if (std::filesystem::exists(std::string(KORVEL_BUILD_DIR) + "/korvel-mount")) programs.push_back("korvel-mount");
    for (const std::string& program : programs) {
        EXPECT_TRUE(std::filesystem::exists(prefix.path + "/bin/" + program)) << program;
        EXPECT_GT(std::filesystem::file_size(prefix.path + "/share/man/man1/" + program + ".1"), 200u) << program;
    }
}

}  // namespace

// The fuzz targets, one function each, shared by the libFuzzer programs in
// fuzz/ and by the replay test that runs the saved corpus as ordinary tests.
// Header only, so that the test binary needs no sources beyond its own.
//
// fuzz_calc_input: the bytes are one typed expression for the calculator.
//
// fuzz_repair_input: the bytes are pokes into a freshly formatted image with
// a small tree, anywhere in its 10 MB: each 4 bytes are a 3-byte offset (little
// endian, taken modulo the image size) and a byte XORed in there; the first
// bytes of the input, before any poke, choose whether the table is scrambled
// whole first. The image is mended with -y: the result must be sound unless
// the mender said some damage is left, and a second -y must find nothing.
//
// fuzz_session_input: the bytes are a corrupted image and a command script:
//
//   bytes 0-1      overlay length L (little endian), cut to the window and
//                  to what the input holds
//   next L bytes   the overlay, XORed over the window of a freshly formatted
//                  image below, so zero bytes leave the image as formatted
//   the rest       the command script, run by command_loop over an
//                  in-memory console on a Shell that adopted the image
//
// The window, piece after piece: the root directory (block 81, its 892
// bytes), the block table entries of blocks 0-127 (block 1), the first two
// data blocks (82 and 83) as far as a directory reaches, and the entries of
// blocks 10112-10239 (block 80).
//
// A session must run in a scratch working directory (the wipe command
// removes the data files there). Every save fails at its first write, by
// fault injection: halt reports the failure and the session goes on, and no
// execution writes 10 MB. When the adopted image and state are sound before
// the script, the checker must find them sound after it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "account/account.h"
#include "calc/calc.h"
#include "os/console.h"
#include "os/storage.h"
#include "fs/check.h"
#include "fs/fs.h"
#include "fs/repair.h"
#include "shell/shell.h"

namespace fuzz {

inline int fuzz_calc_input(const std::uint8_t* data, std::size_t size) {
    std::string lines;
    evaluate_expression(std::string_view(reinterpret_cast<const char*>(data), size), lines);
    return 0;
}

struct WindowPiece {
    int block;
    int length;   // bytes from the start of the block
};

constexpr WindowPiece kWindow[] = {
    {kRootBlock, kDirRecordSize},
    {kFatFirstBlock, kBlockSize},
    {kFirstDataBlock, kDirRecordSize},
    {kFirstDataBlock + 1, kDirRecordSize},
    {kFatFirstBlock + kFatBlocks - 1, kBlockSize},
};

constexpr std::size_t window_size() {
    std::size_t n = 0;
    for (const WindowPiece& p : kWindow) n += static_cast<std::size_t>(p.length);
    return n;
}

constexpr std::size_t kOverlayHeader = 2;

// Splits an input into its overlay and its script.
inline void split_session_input(const std::uint8_t* data, std::size_t size, std::string_view* overlay,
                                std::string_view* script) {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (size < kOverlayHeader) {
        *overlay = std::string_view();
        *script = std::string_view(bytes, size);
        return;
    }
    std::size_t n = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8;
    if (n > window_size()) n = window_size();
    if (n > size - kOverlayHeader) n = size - kOverlayHeader;
    *overlay = std::string_view(bytes + kOverlayHeader, n);
    *script = std::string_view(bytes + kOverlayHeader + n, size - kOverlayHeader - n);
}

inline void lay_overlay(DiskImage& img, std::string_view overlay) {
    std::size_t at = 0;
    for (const WindowPiece& p : kWindow) {
        unsigned char* b = img.blocks[p.block].bytes;
        for (int i = 0; i < p.length && at < overlay.size(); i++, at++)
            b[i] ^= static_cast<unsigned char>(overlay[at]);
    }
}

// Builds the input that lays overlay (at most the window's size) over the
// image and then runs script: the inverse of split_session_input.
inline std::string session_input(std::string_view overlay, std::string_view script) {
    std::string s;
    s += static_cast<char>(overlay.size() & 0xff);
    s += static_cast<char>(overlay.size() >> 8);
    s += overlay;
    s += script;
    return s;
}

inline void fuzz_clock(char out[25]) { std::memcpy(out, "Fri Mar 05 09:07:03 2010", 25); }

// The account of the sessions: admin / secret.
inline void ensure_account_files() {
    if (file_can_open(kNameFileName) && file_can_open(kPasswordFileName)) return;
    UserRecord name{"admin"};
    UserRecord password{"secret"};
    scramble_password(password);
    std::ofstream(kNameFileName, std::ios::binary).write(name.text, kRecordSize);
    std::ofstream(kPasswordFileName, std::ios::binary).write(password.text, kRecordSize);
}

// The fresh image every session starts from, built once.
inline const DiskImage& fresh_image() {
    static DiskImage* img = [] {
        DiskImage* p = new DiskImage();
        build_fresh_image(*p);
        return p;
    }();
    return *img;
}

// Output goes to /dev/null, written out as it grows: a script that reads a
// 10 MB file many times must not pile its output up in memory.
inline int discard_fd() {
    static int fd = [] {
        std::FILE* f = std::fopen("/dev/null", "wb");
        return f ? fileno(f) : -1;
    }();
    return fd;
}

[[noreturn]] inline void fail_check(const char* when, const CheckReport& report) {
    std::fprintf(stderr, "image checker, %s: %d faults\n", when, report.fault_count);
    for (const std::string& f : report.faults) std::fprintf(stderr, "  %s\n", f.c_str());
    std::abort();
}

inline int fuzz_session_input(const std::uint8_t* data, std::size_t size) {
    // One image buffer is reused while sessions give it back; the wipe
    // releases it, and the next session takes a new one.
    static std::unique_ptr<DiskImage> spare;
    std::string_view overlay, script;
    split_session_input(data, size, &overlay, &script);

    std::unique_ptr<DiskImage> img = spare ? std::move(spare) : std::make_unique<DiskImage>();
    std::memcpy(img.get(), &fresh_image(), sizeof *img);
    lay_overlay(*img, overlay);

    ensure_account_files();
    Console con;
    console_open_memory(con, std::string(script));
    con.out_fd = discard_fd();
    Shell sh;
    sh.con = &con;
    adopt_disk(sh.fs.image, std::move(img));
    sh.fs.clock = fuzz_clock;

    CheckReport before;
    bool sound = check_fs_state(sh.fs, before) == 0;
    file_fail_operation(2, true);
    HandlerResult r = command_loop(sh);
    file_fail_operation(0, false);
    if (r != HandlerResult::kEndProgram && r != HandlerResult::kInputEnded) std::abort();
    if (!sh.fs.image.disk) return 0;  // wiped
    CheckReport after;
    if (sound && check_fs_state(sh.fs, after) != 0) fail_check("after a sound start", after);
    spare = std::move(sh.fs.image.disk);
    return 0;
}

// A fresh image holding /a (3 blocks), /d (a directory) and /d/b (1 block).
inline void repair_fuzz_tree(DiskImage& disk) {
    std::memset(&disk, 0, sizeof disk);
    build_fresh_image(disk);
    Image img;
    adopt_disk(img, std::unique_ptr<DiskImage>(&disk));
    const char kTime[25] = "Fri Mar 05 09:07:03 2010";
    DirBlock& root = edit_dir(img, kRootBlock);
    fill_entry(img, root.entries[2], "a", kKindFile, 2500, 82, kTime);
    edit_fat_entry(img, 82).next = 83;
    edit_fat_entry(img, 83) = {84, kStateUsed, {}};
    edit_fat_entry(img, 84) = {kNoBlock, kStateUsed, {}};
    fill_entry(img, root.entries[3], "d", kKindDir, kDirRecordSize, 85, kTime);
    init_dir_block(edit_dir(img, 85), 85, kRootBlock, 1);
    fill_entry(img, edit_dir(img, 85).entries[2], "b", kKindFile, 10, 86, kTime);
    edit_dir(img, 85).file_count = 1;
    root.file_count = 1;
    root.dir_count = 1;
    for (int b = 82; b <= 86; b++) std::memset(edit_block(img, b) + (b == 85 ? kDirRecordSize : 0), 'a' + b % 7, b == 85 ? 0 : kBlockSize);
    img.disk.release();  // the caller owns disk
}

inline int fuzz_repair_input(const std::uint8_t* data, std::size_t size) {
    static DiskImage* disk = new DiskImage;
    repair_fuzz_tree(*disk);
    unsigned char* bytes = disk->blocks[0].bytes;
    std::size_t at = 0;
    if (size % 4 >= 1 && data[0] % 8 == 0) {
        // The whole table scrambled from the first byte.
        std::uint32_t x = data[0] | 1u;
        for (int b = kFirstDataBlock; b < kBlockCount; b++) {
            x = x * 1103515245u + 12345u;
            FatEntry& f = disk->blocks[kFatFirstBlock + b / kFatPerBlock].fat[b % kFatPerBlock];
            f.state = (x >> 16) % 5 == 0 ? kStateFree : kStateUsed;
            f.next = static_cast<int32_t>((x >> 8) % (kBlockCount + 64)) - 32;
        }
    }
    at = size % 4;
    for (; at + 4 <= size; at += 4) {
        std::size_t offset = (data[at] | data[at + 1] << 8 | static_cast<std::size_t>(data[at + 2]) << 16);
        // Most pokes land in the table, the root and the tree; the rest anywhere.
        if (offset % 4 != 0) offset %= 87 * kBlockSize;
        bytes[offset % kImageSize] ^= data[at + 3];
    }
    Image img;
    adopt_disk(img, std::unique_ptr<DiskImage>(disk));
    const char kTime[25] = "Fri Mar 05 09:07:03 2010";
    RepairReport first;
    RepairReport preen;
    repair_image(img, RepairMode::kPreen, kTime, preen);
    repair_image(img, RepairMode::kYes, kTime, first);
    CheckReport check;
    if (first.left == 0 && check_image(img, check) != 0) {
        std::fprintf(stderr, "mended image is not sound: %s\n", check.faults.empty() ? "" : check.faults[0].c_str());
        std::abort();
    }
    RepairReport second;
    repair_image(img, RepairMode::kYes, kTime, second);
    if (first.left == 0 && !second.lines.empty()) {
        std::fprintf(stderr, "a second repair mended: %s\n", second.lines[0].c_str());
        std::abort();
    }
    img.disk.release();
    return 0;
}

}  // namespace fuzz

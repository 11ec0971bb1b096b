// A freshly formatted in-memory image and a small vocabulary over it for the
// tests of the file-system operations.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "support.h"

// Everything an operation may change: the image, the current directory, the
// path text and the open-file table.
struct FsSnapshot {
    Image image;
    int32_t current = kNoBlock;
    std::string path;
    OpenFileTable open_files{};
};

// A text of n bytes that shows where each byte came from.
inline std::string pattern_text(std::size_t n, char base = 'a') {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>(base + i % 23);
    return s;
}

class FsTest : public ::testing::Test {
protected:
    FsState fs;

    void SetUp() override { fresh_fs(fs); }

    FsSnapshot snapshot() const {
        FsSnapshot s;
        s.image.disk = std::make_unique<DiskImage>(*fs.image.disk);
        s.current = fs.current;
        s.path = fs.path;
        s.open_files = fs.open_files;
        return s;
    }

    // Success when nothing of the state differs from s; else names the first
    // differing byte of the image or the member that differs.
    ::testing::AssertionResult unchanged_since(const FsSnapshot& s) const {
        const unsigned char* a = s.image.disk->blocks[0].bytes;
        const unsigned char* b = fs.image.disk->blocks[0].bytes;
        for (int i = 0; i < kImageSize; i++)
            if (a[i] != b[i])
                return ::testing::AssertionFailure()
                       << "image byte " << i << " (block " << i / kBlockSize << ", offset "
                       << i % kBlockSize << ") changed from " << int(a[i]) << " to " << int(b[i]);
        if (s.current != fs.current)
            return ::testing::AssertionFailure() << "current directory " << s.current << " -> " << fs.current;
        if (s.path != fs.path)
            return ::testing::AssertionFailure() << "path text " << s.path << " -> " << fs.path;
        if (std::memcmp(&s.open_files, &fs.open_files, sizeof s.open_files) != 0)
            return ::testing::AssertionFailure() << "open-file table changed";
        return ::testing::AssertionSuccess();
    }

    // The blocks in which the image differs from s.
    std::set<int> changed_blocks(const FsSnapshot& s) const {
        std::set<int> out;
        for (int n = 0; n < kBlockCount; n++)
            if (std::memcmp(s.image.disk->blocks[n].bytes, fs.image.disk->blocks[n].bytes, kBlockSize) != 0)
                out.insert(n);
        return out;
    }

    DirBlock& cwd() { return edit_current_dir(fs); }
    FatEntry& fat(int block) { return edit_fat_entry(fs.image, block); }
    unsigned char* bytes_of(int block) { return fs.image.disk->blocks[block].bytes; }

    // The entry of the current directory named name; fails the test when there is none.
    DirEntry& entry(const char* name) {
        int i = find_entry(cwd(), kFirstNamedEntry, name);
        EXPECT_GE(i, 0) << "no entry " << name;
        return cwd().entries[i < 0 ? 0 : i];
    }

    // Marks every free data block in use but the `keep` highest of them.
    void fill_disk(int keep = 0) {
        int free_seen = 0;
        for (int b = kBlockCount - 1; b >= kFirstDataBlock; b--) {
            if (fat(b).state != kStateFree) continue;
            if (free_seen++ < keep) continue;
            fat(b).state = kStateUsed;
        }
    }

    // Fills entries 2-16 of the current directory with files d2 to d16.
    void fill_dir() {
        for (int i = kFirstNamedEntry; i < kDirEntries; i++)
            ASSERT_EQ(create_file(fs, ("d" + std::to_string(i)).c_str()), 0);
    }

    void create_open(const char* name) {
        ASSERT_EQ(create_file(fs, name), 0);
        ASSERT_EQ(open_file(fs, name), 0);
    }

    // What the write command does with an open file of the current directory.
    int write(const char* name, const std::string& text) {
        int slot = -1;
        FindOpenFileResult r = find_open_file(fs, name, &slot);
        if (r != FindOpenFileResult::kOk) return code(r);
        return code(append_to_file(fs, slot, text.data(), text.size()));
    }

    std::string read(const char* name) {
        std::string out;
        EXPECT_EQ(read_whole_file(fs, name, out), 0) << name;
        return out;
    }

    // The tree the checker's and the mender's tests start from: /a, a file of
    // 2500 bytes in blocks 82-84; /p in block 85, holding the empty file b
    // (86) and the directory q (87). The root is the current directory again.
    void make_checked_tree() {
        create_open("a");
        ASSERT_EQ(write("a", pattern_text(2500)), 0);
        ASSERT_EQ(make_dir(fs, "p"), 0);
        cd(fs, "p");
        ASSERT_EQ(create_file(fs, "b"), 0);
        ASSERT_EQ(make_dir(fs, "q"), 0);
        cd(fs, "\\");
        ASSERT_EQ(chain(82), (std::vector<int>{82, 83, 84}));
        ASSERT_EQ(dir_at(fs.image, 85).entries[2].first_block, 86);
        ASSERT_EQ(dir_at(fs.image, 85).entries[3].first_block, 87);
    }

    // The blocks of the chain from first, in order, at most kBlockCount.
    std::vector<int> chain(int32_t first) {
        std::vector<int> out;
        for (int32_t b = first; is_data_block(b) && out.size() < size_t(kBlockCount); b = chain_next(fs.image, b))
            out.push_back(b);
        return out;
    }
};


// Tab completion on an in-memory image: which words are offered where.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "shell/commands.h"
#include "shell/completion.h"
#include "shell/shell.h"
#include "shell/texts.h"
#include "support.h"

namespace {

class Completion : public ::testing::Test {
protected:
    Shell sh;

    // The root holds the file "notes", the directories "docs" and "data",
    // and docs holds the directory "drafts" and the file "draft1".
    void SetUp() override {
        fresh_fs(sh.fs);
        ASSERT_EQ(create_file(sh.fs, "notes"), CreateFileResult::kOk);
        ASSERT_EQ(make_dir(sh.fs, "docs"), MakeDirResult::kOk);
        ASSERT_EQ(make_dir(sh.fs, "data"), MakeDirResult::kOk);
        cd(sh.fs, "docs");
        ASSERT_EQ(make_dir(sh.fs, "drafts"), MakeDirResult::kOk);
        ASSERT_EQ(create_file(sh.fs, "draft1"), CreateFileResult::kOk);
        cd(sh.fs, "..");
    }

    std::vector<std::string> complete(const std::string& before, const std::string& word) {
        std::vector<std::string> matches;
        complete_word(sh, before, word, matches);
        return matches;
    }
};

using Words = std::vector<std::string>;

struct Typed {
    const char* before;
    const char* word;
};

TEST_F(Completion, OffersWhatTheWordBeforeAllows) {
    struct Case {
        const char* before;
        const char* word;
        Words expected;
    } cases[] = {
        {"", "mk", {"mkdir"}},
        {"", "c", {"create", "close", "cd", "calculate", "chpasswd"}},
        {"", "y", {}},                    // the wipe's answer is not offered
        {"dir ", "ti", {"time"}},         // a second command on the line
        {"open ", "", {"notes", "docs", "data"}},
        {"del ", "n", {"notes"}},
        {"read  ", "d", {"docs", "data"}},
        {"cd ", "", {"docs", "data"}},    // directories only
        {"cd ", "no", {}},
        {"cd ", "docs\\", {"docs\\drafts"}},
        {"cd ", "docs\\d", {"docs\\drafts"}},
        {"cd ", "nothere\\", {}},
        {"cd ", "\\", {"\\docs", "\\data"}},   // an absolute path: from the root
        {"cd ", "\\do", {"\\docs"}},
        {"cd ", "\\docs\\", {"\\docs\\drafts"}},
        {"cd ", "\\\\d", {}},             // cd refuses a doubled backslash
        {"cd ", "docs\\\\", {}},
        {"create ", "n", {}},              // new names: nothing to offer
        {"mkdir ", "d", {}},
        {"cd docs ", "ha", {"halt"}},      // after the argument, a command again
    };
    for (const Case& c : cases) EXPECT_EQ(complete(c.before, c.word), c.expected) << c.before << "|" << c.word;
}

TEST_F(Completion, LeavesTheCurrentDirectoryAndPathAsTheyWere) {
    complete("cd ", "docs\\");
    EXPECT_EQ(sh.fs.current, kRootBlock);
    EXPECT_EQ(sh.fs.path, "Root:");
}

// Completion looks and never writes: on images whose directories hold
// counts below zero or bytes of any kind, no block is marked changed, so
// that the next halt saves nothing completion did.
TEST_F(Completion, ChangesNoBlockOfAnyImage) {
    const Typed words[] = {{"cd ", ""}, {"cd ", "docs\\"}, {"cd ", "docs\\drafts\\"}, {"cd ", "\\docs\\d"},
                           {"cd ", "docs\\..\\"}, {"cd ", "data\\x"}, {"open ", ""}, {"rmdir ", "d"}, {"", "c"}};
    auto offer_everything = [&](const char* what) {
        mark_image_saved(sh.fs.image);
        for (const Typed& w : words) complete(w.before, w.word);
        EXPECT_TRUE(sh.fs.image.changed.none()) << what;
    };
    int32_t docs = dir_at(sh.fs.image, kRootBlock).entries[kFirstNamedEntry + 1].first_block;
    ASSERT_TRUE(is_dir_block(docs));
    edit_dir(sh.fs.image, docs).dir_count = INT_MIN;
    edit_dir(sh.fs.image, docs).file_count = -1;
    edit_dir(sh.fs.image, kRootBlock).dir_count = -3;
    offer_everything("counts below zero");
    std::mt19937 rng(7);
    for (int round = 0; round < 20; round++) {
        for (int32_t block : {kRootBlock, docs}) {
            DirBlock& d = edit_dir(sh.fs.image, block);
            unsigned char* bytes = reinterpret_cast<unsigned char*>(&d);
            for (int i = 0; i < 200; i++) bytes[rng() % sizeof d] = static_cast<unsigned char>(rng());
        }
        offer_everything("scribbled directories");
    }
}

// The help list, in either language, names each command that completion
// offers once, and nothing else.
TEST(CommandTable, TheHelpListNamesTheOfferedCommands) {
    Words offered;
    for (const CommandWord& c : kCommandTable)
        if (c.offered) offered.push_back(c.word);
    std::sort(offered.begin(), offered.end());
    Words chinese, english;
    for (int i = 0; i < kHelpLineCount; i++) {
        // The Chinese label is GBK bytes, so its command is the first run of
        // ASCII letters; the English label fills 24 columns behind "\t\t ".
        std::string line = kHelpLines[i];
        std::size_t from = line.find_first_of("abcdefghijklmnopqrstuvwxyz");
        chinese.push_back(line.substr(from, line.find_first_of(" \n", from) - from));
        line = std::string(kHelpLinesEnglish[i]).substr(3 + 24);
        english.push_back(line.substr(0, line.find_first_of(" \n")));
    }
    std::sort(chinese.begin(), chinese.end());
    std::sort(english.begin(), english.end());
    EXPECT_EQ(chinese, offered);
    EXPECT_EQ(english, offered);
}

}  // namespace

// The look-up finds each word of the table exactly, and nothing that only
// shares its first byte, its length or a part of it.
TEST(CommandTable, FindCommandTakesOnlyTheWholeWord) {
    for (const CommandWord& c : kCommandTable) {
        const std::string word = c.word;
        EXPECT_EQ(find_command(word), &c) << word;
        std::string upper = word;
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        std::string last_changed = word;
        last_changed.back() = static_cast<char>(last_changed.back() ^ 1);
        for (const std::string& other : {word.substr(0, word.size() - 1), word + "x", word + '\0', upper,
                                         std::string(word.size(), word[0]), word.substr(1), last_changed}) {
            const CommandWord* found = find_command(other);
            EXPECT_TRUE(found == nullptr || found->word == other) << "\"" << other << "\" found " << found->word;
        }
    }
    for (const char* none : {"", "c", "d", "h", "r", "da", "dirr", "calculat", "chpassw", "\xff"})
        EXPECT_EQ(find_command(none), nullptr) << none;
}

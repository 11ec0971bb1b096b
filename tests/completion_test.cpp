// Tab completion on an in-memory image: which words are offered where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/fs.h"
#include "shell/completion.h"
#include "shell/shell.h"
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
        {"cd ", "\\", {}},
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

}  // namespace

// The manual pages as man shows them: every page fits a terminal of 80
// columns, with no warning from the formatter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support.h"

namespace {

TEST(ManPages, EveryPageFitsEightyColumnsWithoutAWarning) {
    if (!std::filesystem::exists("/usr/bin/man")) GTEST_SKIP() << "man is not installed";
    int pages = 0;
    for (const auto& item : std::filesystem::directory_iterator(std::string(KORVEL_SOURCE_DIR) + "/docs")) {
        if (item.path().extension() != ".1") continue;
        pages++;
        const std::string page = item.path().string();
        TempDir dir;
        // Warnings go to standard error; the page itself is looked at for width.
        RunResult r = run_program("/bin/sh", dir.path,
                                  {"-c", "MANWIDTH=80 MAN_KEEP_FORMATTING= man -l '" + page + "' | col -b"}, "");
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_NE(r.out, "") << page;
        std::size_t start = 0;
        while (start < r.out.size()) {
            std::size_t end = r.out.find('\n', start);
            if (end == std::string::npos) end = r.out.size();
            std::string line = r.out.substr(start, end - start);
            // Characters, not bytes: a hyphen of a broken word is three bytes.
            std::size_t columns = 0;
            for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
            EXPECT_LE(columns, 80u) << page << ": " << line;
            start = end + 1;
        }
    }
    EXPECT_GT(pages, 0);
}

// The pages point to the guide and the format description where the
// install puts them.
TEST(ManPages, TheGuideAndTheFormatAreInstalledWhereThePagesSay) {
    TempDir prefix;
    RunResult r = run_program("/usr/bin/env", prefix.path,
                              {"cmake", "--install", KORVEL_BUILD_DIR, "--prefix", prefix.path}, "");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* doc : {"guide.md", "format.md"}) {
        const std::string installed = prefix.path + "/share/doc/korvel/" + doc;
        ASSERT_TRUE(std::filesystem::exists(installed)) << doc;
        EXPECT_TRUE(read_file(installed) == read_file(std::string(KORVEL_SOURCE_DIR) + "/docs/" + doc)) << doc;
    }
    const std::string page = read_file(prefix.path + "/share/man/man1/korvel.1");
    EXPECT_NE(page.find("share/doc/korvel/guide.md"), std::string::npos);
    EXPECT_NE(page.find("share/doc/korvel/format.md"), std::string::npos);
}

}  // namespace

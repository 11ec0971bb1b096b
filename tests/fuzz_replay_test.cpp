// The saved fuzz corpus (fuzz/corpus/<target>/) replayed as ordinary tests:
// every file goes once through the same function the fuzzer drives. A file
// that once crashed a target stays here as its regression test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "support.h"

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

// Runs every file of the target's corpus through fn; gives the number of files.
int replay(const char* target, Target fn) {
    std::filesystem::path dir = std::filesystem::path(KORVEL_SOURCE_DIR) / "fuzz" / "corpus" / target;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        std::string bytes = read_file(f.string());
        fn(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    return static_cast<int>(files.size());
}

TEST(FuzzReplay, CalculatorCorpus) {
    EXPECT_GT(replay("calc", fuzz::fuzz_calc_input), 0) << "no corpus found";
}

TEST(FuzzReplay, SessionCorpus) {
    TempDir scratch;
    ASSERT_EQ(chdir(scratch.path.c_str()), 0);
    EXPECT_GT(replay("session", fuzz::fuzz_session_input), 0) << "no corpus found";
    chdir("/");
}

TEST(FuzzReplay, RepairCorpus) {
    EXPECT_GT(replay("repair", fuzz::fuzz_repair_input), 0) << "no corpus found";
}

}  // namespace

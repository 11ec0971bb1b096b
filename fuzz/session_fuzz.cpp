// libFuzzer program: whole sessions on corrupted images (see fuzz/targets.h).
// Each session runs in a scratch directory of its own, removed at exit; the
// fuzzer itself stays in the directory it was started in, so that relative
// paths of inputs, logs and crash files mean what they say.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/targets.h"

namespace {

std::string g_scratch;
int g_home = -1;  // the directory the fuzzer was started in

void remove_scratch() {
    std::error_code ec;
    if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/korvel-fuzz-XXXXXX";
    g_home = open(".", O_RDONLY | O_DIRECTORY);
    if (g_home < 0 || mkdtemp(tmpl) == nullptr) {
        std::perror("korvel fuzz: scratch directory");
        std::exit(1);
    }
    g_scratch = tmpl;
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (chdir(g_scratch.c_str()) != 0) std::abort();
    fuzz::fuzz_session_input(data, size);
    if (fchdir(g_home) != 0) std::abort();
    return 0;
}

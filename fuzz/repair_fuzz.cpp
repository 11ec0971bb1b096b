// libFuzzer program: the mender on images corrupted anywhere, then checked.
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::fuzz_repair_input(data, size);
}

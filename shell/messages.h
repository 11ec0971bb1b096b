// The one text of each outcome of an operation. Outcomes run from 0 (success)
// down to -(count - 1); a table is built from exactly count texts, so an
// outcome without its text does not compile.
#pragma once

#include <array>
#include <cstddef>

template <class Result, int Count>
struct MessageTable {
    std::array<const char*, Count> texts;
    const char* operator[](Result r) const {
        return texts[static_cast<std::size_t>(-static_cast<int>(r))];
    }
};

template <class Result, int Count, std::size_t N>
constexpr MessageTable<Result, Count> message_table(const char* const (&texts)[N]) {
    static_assert(N == Count, "every outcome needs its text");
    MessageTable<Result, Count> table{};
    for (std::size_t i = 0; i < N; i++) table.texts[i] = texts[i];
    return table;
}

// The expression calculator: integer infix expressions ended by "=", evaluated
// with two stacks (operators over a bottom mark "=", and operands) and a fixed
// precedence relation. Arithmetic is 32-bit two's complement and wraps.
//
// Nothing here prints: the evaluator appends its error lines to a string that
// the caller shows, so it can run on any bytes without a console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A growable stack of ints. Storage comes from the heap; capacity starts at 10
// and grows by exactly 2 whenever a push finds the stack full.
struct IntStack {
    int32_t* base = nullptr;   // start of the storage
    int32_t* top = nullptr;    // one past the last value; == base when empty
    int capacity = 0;          // ints the storage holds
};

constexpr int kStackStartCapacity = 10;
constexpr int kStackGrowth = 2;

// Takes storage for 10 ints; the stack is empty. False without storage.
bool stack_init(IntStack& s);
// Makes room for kStackGrowth more ints (stack_push calls it on a full
// stack). False, the stack unchanged, when the storage cannot grow.
bool stack_grow(IntStack& s);
// Stores value on top, growing the storage first when full. False when the
// storage cannot grow (the stack is then unchanged).
inline bool stack_push(IntStack& s, int32_t value) {
    if (s.top - s.base == s.capacity && !stack_grow(s)) return false;
    *s.top++ = value;
    return true;
}
// Takes the top value into out. False on an empty stack (out unchanged).
inline bool stack_pop(IntStack& s, int32_t& out) {
    if (s.top == s.base) return false;
    out = *--s.top;
    return true;
}
// Copies the top value into out. False on an empty stack (out unchanged).
inline bool stack_peek(const IntStack& s, int32_t& out) {
    if (s.top == s.base) return false;
    out = s.top[-1];
    return true;
}
// Gives the storage back; the stack is left empty with capacity 0.
void stack_free(IntStack& s);

// True for "%", "(", ")", "*", "+", "-", "/" and "=", false for every other byte.
bool is_operator(char c);

// The precedence of the stacked operator t against the incoming operator c:
// '<' push c, '>' apply t first, '=' a ")" meets its "(" (or the two bottom
// marks meet), '!' an error, after "ERROR2\n" has been appended to out.
// Gives '!' without a line for a c that is no operator.
char compare_ops(char t, char c, std::string& out);

// left op right for "+", "-", "*", "/" and "%", wrapping modulo 2^32. "/" and
// "%" by 0 append "ERROR!\n" to out and give 0; INT_MIN / -1 gives INT_MIN and
// INT_MIN % -1 gives 0. Any other op gives 0.
int32_t apply_op(int32_t left, char op, int32_t right, std::string& out);

// The text the evaluator reads typed as: a "0" before a leading "-" and after
// every "(" that a "-" follows, so that those minus signs subtract from 0.
// (The evaluator puts those zeros on its operand stack without building it.)
std::string preprocess_expression(std::string_view typed);

// Evaluates typed (one word, ended by "=") in one pass with ops and vals,
// which must be freshly initialised; the caller frees them. Appends the error
// lines to out. Gives the value, or 0 after an error that stops the
// evaluation (and 0 without a line when a stack cannot grow).
int32_t evaluate_on(std::string_view typed, IntStack& ops, IntStack& vals, std::string& out);

// Evaluates typed with two stacks of its own.
int32_t evaluate_expression(std::string_view typed, std::string& out);

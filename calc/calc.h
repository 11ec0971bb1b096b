// The expression calculator: integer infix expressions ended by "=", evaluated
// with two stacks (operators over a bottom mark "=", and operands) and a fixed
// precedence relation. Arithmetic is 32-bit two's complement and wraps.
//
// Nothing here prints: the evaluator appends its error lines to a string that
// the caller shows, so it can run on any bytes without a console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A stack of ints over storage that its owner lends, with room for every
// push that can come: pushes are not checked. The evaluator knows that room
// from the expression's length (see stack_room).
struct IntStack {
    int32_t* base = nullptr;   // start of the storage
    int32_t* top = nullptr;    // one past the last value; == base when empty
    std::size_t capacity = 0;  // ints the storage holds
};

// Makes s an empty stack over storage, which holds capacity ints.
inline void stack_init(IntStack& s, int32_t* storage, std::size_t capacity) {
    s.base = s.top = storage;
    s.capacity = capacity;
}
// Stores value on top; the stack must have room for it.
inline void stack_push(IntStack& s, int32_t value) { *s.top++ = value; }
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
inline std::size_t stack_size(const IntStack& s) { return static_cast<std::size_t>(s.top - s.base); }

// The room each of the two stacks needs for an expression of length typed
// characters: every operator above the bottom "=" is a typed one, and every
// operand is a typed run of digits or the 0 put in for a typed "-".
constexpr std::size_t stack_room(std::size_t length) { return length + 1; }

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

// Evaluates typed (one word, ended by "=") in one pass with two stacks of its
// own: on the stack frame for an expression of up to kFrameExpression
// characters, from the heap for a longer one. Appends the error lines to out.
// Gives the value, or 0 after an error that stops the evaluation (and 0
// without a line when the heap has no room for a long expression's stacks).
constexpr std::size_t kFrameExpression = 127;
int32_t evaluate_expression(std::string_view typed, std::string& out);

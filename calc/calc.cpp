#include "calc/calc.h"

#include <array>
#include <climits>
#include <cstdlib>

// ---- IntStack ------------------------------------------------------------

bool stack_init(IntStack& s) {
    s.base = static_cast<int32_t*>(std::malloc(kStackStartCapacity * sizeof(int32_t)));
    s.top = s.base;
    s.capacity = s.base ? kStackStartCapacity : 0;
    return s.base != nullptr;
}

bool stack_grow(IntStack& s) {
    if (!s.base || s.capacity > INT_MAX - kStackGrowth) return false;
    int grown = s.capacity + kStackGrowth;
    void* p = std::realloc(s.base, static_cast<std::size_t>(grown) * sizeof(int32_t));
    if (!p) return false;
    s.base = static_cast<int32_t*>(p);
    s.top = s.base + s.capacity;
    s.capacity = grown;
    return true;
}

void stack_free(IntStack& s) {
    std::free(s.base);
    s.base = s.top = nullptr;
    s.capacity = 0;
}

// ---- Symbols and the precedence relation ---------------------------------

namespace {

// What a byte of an expression is. The eight operators come first, in the
// order of the relation's rows and columns (the operator stack holds their
// characters).
enum Symbol : unsigned char {
    kPlus, kMinus, kTimes, kDivide, kModulo, kOpen, kClose, kEnd,
    kDigit, kOther,
};
constexpr int kOperators = 8;

constexpr auto kSymbolOf = [] {
    std::array<Symbol, 256> symbols{};
    symbols.fill(kOther);
    for (int c = '0'; c <= '9'; c++) symbols[c] = kDigit;
    symbols['+'] = kPlus;
    symbols['-'] = kMinus;
    symbols['*'] = kTimes;
    symbols['/'] = kDivide;
    symbols['%'] = kModulo;
    symbols['('] = kOpen;
    symbols[')'] = kClose;
    symbols['='] = kEnd;
    return symbols;
}();

Symbol symbol_of(char c) { return kSymbolOf[static_cast<unsigned char>(c)]; }

// The relation of the stacked operator (row) to the incoming one (column):
// '<' push the incoming one, '>' apply the stacked one first, '=' a ")"
// meets its "(" and both are dropped, 'E' an error ("ERROR2\n").
//
// A stacked "%" is not applied before an incoming "*", "/" or "%": what
// follows a "%" up to the next "+", "-", ")" or "=" forms its right operand.
// No cell pushes a ")", so its row is never read by the evaluator; it is the
// row of "+", as for any byte that is no operator. An incoming "=" pairs with
// the bottom mark "=": the evaluation is complete.
constexpr char kRelation[kOperators][kOperators] = {
    //  +    -    *    /    %    (    )    =
    {'>', '>', '<', '<', '<', '<', '>', '>'},  // +
    {'>', '>', '<', '<', '<', '<', '>', '>'},  // -
    {'>', '>', '>', '>', '>', '<', '>', '>'},  // *
    {'>', '>', '>', '>', '>', '<', '>', '>'},  // /
    {'>', '>', '<', '<', '<', '<', '>', '>'},  // %
    {'<', '<', '<', '<', '<', '<', '=', 'E'},  // (
    {'>', '>', '<', '<', '<', '<', '>', '>'},  // )
    {'<', '<', '<', '<', '<', '<', 'E', '='},  // =
};

bool is_operator(Symbol s) { return s < kOperators; }

// Out of line: the usual expression has no error.
[[gnu::noinline, gnu::cold]] void add_line(std::string& out, const char* line) { out += line; }

// left s right for the five arithmetic operators.
int32_t apply(int32_t left, Symbol s, int32_t right, std::string& out) {
    // "+", "-" and "*" are done in unsigned arithmetic, which wraps.
    uint32_t l = static_cast<uint32_t>(left), r = static_cast<uint32_t>(right);
    switch (s) {
    case kPlus: return static_cast<int32_t>(l + r);
    case kMinus: return static_cast<int32_t>(l - r);
    case kTimes: return static_cast<int32_t>(l * r);
    case kDivide:
    case kModulo:
        if (right == 0) {
            add_line(out, "ERROR!\n");
            return 0;
        }
        // The one quotient that does not fit: INT_MIN / -1 wraps to INT_MIN.
        if (left == INT32_MIN && right == -1) return s == kDivide ? INT32_MIN : 0;
        return s == kDivide ? left / right : left % right;
    default:
        return 0;
    }
}

}  // namespace

bool is_operator(char c) { return is_operator(symbol_of(c)); }

char compare_ops(char t, char c, std::string& out) {
    Symbol stacked = symbol_of(t), incoming = symbol_of(c);
    if (!is_operator(incoming)) return '!';
    if (!is_operator(stacked)) stacked = kPlus;
    char r = kRelation[stacked][incoming];
    if (r != 'E') return r;
    add_line(out, "ERROR2\n");
    return '!';
}

int32_t apply_op(int32_t left, char op, int32_t right, std::string& out) {
    return apply(left, symbol_of(op), right, out);
}

// ---- Evaluation ----------------------------------------------------------

std::string preprocess_expression(std::string_view typed) {
    std::string text;
    text.reserve(typed.size() + 8);
    if (!typed.empty() && typed[0] == '-') text += '0';
    for (std::size_t i = 0; i < typed.size(); i++) {
        text += typed[i];
        if (typed[i] == '(' && i + 1 < typed.size() && typed[i + 1] == '-') text += '0';
    }
    return text;
}

namespace {

// The operator on top of the operator stack, which holds operator characters:
// there is always one, as the bottom "=" stays.
Symbol stacked_symbol(const IntStack& ops) { return symbol_of(static_cast<char>(ops.top[-1])); }

// Applies the stacked operator to the two topmost operands. False when there
// are not two operands: an operator at the start, before "=" or ")", or right
// after another operator.
bool apply_stacked(IntStack& ops, IntStack& vals, std::string& out) {
    if (vals.top - vals.base < 2) return false;
    int32_t right = *--vals.top;
    int32_t left = *--vals.top;
    Symbol op = stacked_symbol(ops);
    --ops.top;
    *vals.top++ = apply(left, op, right, out);  // where the two were
    return true;
}

// Out of line, as add_line is: the "ERROR3\n" that stops an evaluation.
[[gnu::noinline, gnu::cold]] int32_t error3(std::string& out) {
    out += "ERROR3\n";
    return 0;
}

}  // namespace

// One pass over the typed text. A number's digits are folded into its value
// as they are read; an operator first applies the stacked operators that the
// relation puts before it, then is pushed, or drops the "(" that it closes,
// or completes the evaluation when it is the "=" that meets the bottom mark.
int32_t evaluate_on(std::string_view typed, IntStack& ops, IntStack& vals, std::string& out) {
    const char* p = typed.data();
    const char* const end = p + typed.size();
    if (!stack_push(ops, '=')) return 0;
    if (p != end && *p == '-' && !stack_push(vals, 0)) return 0;  // "-5" is read as "0-5"
    for (;;) {
        if (p == end) return error3(out);  // no "=" completed the expression
        Symbol c = symbol_of(*p);
        if (c == kDigit) {
            // However long the number, its value wraps modulo 2^32.
            uint32_t value = 0;
            do {
                value = value * 10u + static_cast<uint32_t>(*p - '0');
                ++p;
            } while (p != end && symbol_of(*p) == kDigit);
            if (!stack_push(vals, static_cast<int32_t>(value))) return 0;
            continue;
        }
        if (!is_operator(c)) return error3(out);
        Symbol t = stacked_symbol(ops);
        while (kRelation[t][c] == '>') {
            if (!apply_stacked(ops, vals, out)) return error3(out);
            t = stacked_symbol(ops);
        }
        switch (kRelation[t][c]) {
        case '<':
            if (!stack_push(ops, static_cast<unsigned char>(*p))) return 0;
            break;
        case '=':
            if (c == kEnd) {
                // Complete. The top operand is the value; any below it are dropped.
                int32_t value = 0;
                return stack_peek(vals, value) ? value : error3(out);
            }
            --ops.top;  // the "(" that this ")" closes
            break;
        default:
            add_line(out, "ERROR2\n");
            return 0;
        }
        ++p;
        // "(-3" is read as "(0-3"
        if (c == kOpen && p != end && *p == '-' && !stack_push(vals, 0)) return 0;
    }
}

int32_t evaluate_expression(std::string_view typed, std::string& out) {
    IntStack ops, vals;
    int32_t value = 0;
    if (stack_init(ops) && stack_init(vals)) value = evaluate_on(typed, ops, vals, out);
    stack_free(ops);
    stack_free(vals);
    return value;
}

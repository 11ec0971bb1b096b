#include "calc/calc.h"

#include <array>
#include <cstdlib>

// ---- Symbols and the precedence relation ---------------------------------

namespace {

// What a byte of an expression is. The eight operators come first, in the
// order of the relation's rows and columns; the operator stack holds them.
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

// Applies the stacked operator to the two topmost operands. False when there
// are not two operands: an operator at the start, before "=" or ")", or right
// after another operator.
bool apply_stacked(IntStack& ops, IntStack& vals, std::string& out) {
    if (stack_size(vals) < 2) return false;
    int32_t right = *--vals.top;
    int32_t left = *--vals.top;
    Symbol op = static_cast<Symbol>(*--ops.top);
    stack_push(vals, apply(left, op, right, out));
    return true;
}

// Out of line, as add_line is: the "ERROR3\n" that stops an evaluation.
[[gnu::noinline, gnu::cold]] int32_t error3(std::string& out) {
    out += "ERROR3\n";
    return 0;
}

// One pass over the typed text, over stacks with stack_room(typed.size())
// ints each. A number's digits are folded into its value as they are read;
// an operator first applies the stacked operators that the relation puts
// before it, then is pushed, or drops the "(" that it closes, or completes
// the evaluation when it is the "=" that meets the bottom mark.
int32_t evaluate_in(std::string_view typed, int32_t* op_room, int32_t* val_room, std::string& out) {
    IntStack ops, vals;
    stack_init(ops, op_room, stack_room(typed.size()));
    stack_init(vals, val_room, stack_room(typed.size()));
    const char* p = typed.data();
    const char* const end = p + typed.size();
    stack_push(ops, kEnd);
    if (p != end && *p == '-') stack_push(vals, 0);  // "-5" is read as "0-5"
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
            stack_push(vals, static_cast<int32_t>(value));
            continue;
        }
        if (!is_operator(c)) return error3(out);
        // The stacked operator: there is always one, as the bottom "=" stays.
        Symbol t = static_cast<Symbol>(ops.top[-1]);
        while (kRelation[t][c] == '>') {
            if (!apply_stacked(ops, vals, out)) return error3(out);
            t = static_cast<Symbol>(ops.top[-1]);
        }
        switch (kRelation[t][c]) {
        case '<':
            stack_push(ops, c);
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
        if (c == kOpen && p != end && *p == '-') stack_push(vals, 0);  // "(-3" is read as "(0-3"
    }
}

}  // namespace

int32_t evaluate_expression(std::string_view typed, std::string& out) {
    if (typed.size() <= kFrameExpression) {
        int32_t op_room[stack_room(kFrameExpression)], val_room[stack_room(kFrameExpression)];
        return evaluate_in(typed, op_room, val_room, out);
    }
    // A longer one: one block for both stacks.
    std::size_t room = stack_room(typed.size());
    if (room > SIZE_MAX / (2 * sizeof(int32_t))) return 0;
    auto* storage = static_cast<int32_t*>(std::malloc(2 * room * sizeof(int32_t)));
    if (!storage) return 0;
    int32_t value = evaluate_in(typed, storage, storage + room, out);
    std::free(storage);
    return value;
}

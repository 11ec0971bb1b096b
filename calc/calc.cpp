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

bool stack_push(IntStack& s, int32_t value) {
    if (!s.base) return false;
    if (s.top - s.base == s.capacity) {
        if (s.capacity > INT_MAX - kStackGrowth) return false;
        int grown = s.capacity + kStackGrowth;
        void* p = std::realloc(s.base, static_cast<std::size_t>(grown) * sizeof(int32_t));
        if (!p) return false;
        s.base = static_cast<int32_t*>(p);
        s.top = s.base + s.capacity;
        s.capacity = grown;
    }
    *s.top++ = value;
    return true;
}

bool stack_pop(IntStack& s, int32_t& out) {
    if (s.top == s.base) return false;
    out = *--s.top;
    return true;
}

bool stack_peek(const IntStack& s, int32_t& out) {
    if (s.top == s.base) return false;
    out = s.top[-1];
    return true;
}

void stack_free(IntStack& s) {
    std::free(s.base);
    s.base = s.top = nullptr;
    s.capacity = 0;
}

// ---- Operators -----------------------------------------------------------

bool is_operator(char c) {
    switch (c) {
    case '%': case '(': case ')': case '*': case '+': case '-': case '/': case '=':
        return true;
    default:
        return false;
    }
}

// The relation row by column:
//
//   t \ c   +  -  *  /  %  (  )  =
//     +     >  >  <  <  <  <  >  >
//     -     >  >  <  <  <  <  >  >
//     *     >  >  >  >  >  <  >  >
//     /     >  >  >  >  >  <  >  >
//     %     >  >  <  <  <  <  >  >
//     (     <  <  <  <  <  <  =  !
//     =     <  <  <  <  <  <  !  =
//
// A stacked "%" is not applied before an incoming "*", "/" or "%": what
// follows a "%" up to the next "+", "-", ")" or "=" forms its right operand.
namespace {

// The relation by classes of the stacked and the incoming character, as
// the rule of each column reads: an incoming "*", "/" or "%" applies a
// stacked "*" or "/" and pushes over anything else; an incoming "+" or "-"
// pushes over "(" and "=" and applies anything else; "(" always pushes; ")"
// pairs with "(", is an error over "=", applies anything else; "=" is an
// error over "(", pairs with "=", applies anything else. 'E' is an error,
// '!' with "ERROR2\n"; a character that is no operator gives '!' alone.
enum StackedClass { kTimesOrDivide, kOpenStacked, kBottomStacked, kOtherStacked };
enum IncomingClass { kTimesDivideModulo, kPlusOrMinus, kOpenIncoming, kClose, kEnd, kNoOperator };
constexpr char kRelation[4][6] = {
    {'>', '>', '<', '>', '>', '!'},  // "*", "/"
    {'<', '<', '<', '=', 'E', '!'},  // "("
    {'<', '<', '<', 'E', '=', '!'},  // "="
    {'<', '>', '<', '>', '>', '!'},  // "+", "-", "%" and any other byte
};

constexpr auto kStackedClass = [] {
    std::array<unsigned char, 256> classes{};
    classes.fill(kOtherStacked);
    classes['*'] = classes['/'] = kTimesOrDivide;
    classes['('] = kOpenStacked;
    classes['='] = kBottomStacked;
    return classes;
}();

constexpr auto kIncomingClass = [] {
    std::array<unsigned char, 256> classes{};
    classes.fill(kNoOperator);
    classes['*'] = classes['/'] = classes['%'] = kTimesDivideModulo;
    classes['+'] = classes['-'] = kPlusOrMinus;
    classes['('] = kOpenIncoming;
    classes[')'] = kClose;
    classes['='] = kEnd;
    return classes;
}();

// Out of line: the evaluator takes compare_ops in at each operator.
[[gnu::noinline, gnu::cold]] char error2(std::string& out) {
    out += "ERROR2\n";
    return '!';
}

}  // namespace

char compare_ops(char t, char c, std::string& out) {
    char r = kRelation[kStackedClass[static_cast<unsigned char>(t)]][kIncomingClass[static_cast<unsigned char>(c)]];
    return r == 'E' ? error2(out) : r;
}

int32_t apply_op(int32_t left, char op, int32_t right, std::string& out) {
    // "+", "-" and "*" are done in unsigned arithmetic, which wraps.
    uint32_t l = static_cast<uint32_t>(left), r = static_cast<uint32_t>(right);
    switch (op) {
    case '+': return static_cast<int32_t>(l + r);
    case '-': return static_cast<int32_t>(l - r);
    case '*': return static_cast<int32_t>(l * r);
    case '/':
    case '%':
        if (right == 0) {
            out += "ERROR!\n";
            return 0;
        }
        // The one quotient that does not fit: INT_MIN / -1 wraps to INT_MIN.
        if (left == INT32_MIN && right == -1) return op == '/' ? INT32_MIN : 0;
        return op == '/' ? left / right : left % right;
    default:
        return 0;
    }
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

constexpr int kEndOfText = -1;  // the current "character" past the last one

// Reads typed as the pre-processed text reads: the "0" that
// preprocess_expression puts before a leading "-" and behind each "(" that a
// "-" follows comes in its place, without the text being built.
struct Reader {
    std::string_view typed;
    std::size_t pos = 0;
    bool zero_next = !typed.empty() && typed[0] == '-';
    int next() {
        if (zero_next) {
            zero_next = false;
            return '0';
        }
        if (pos >= typed.size()) return kEndOfText;
        char c = typed[pos++];
        zero_next = c == '(' && pos < typed.size() && typed[pos] == '-';
        return static_cast<unsigned char>(c);
    }
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Applies the stacked operator to the two topmost operands. False when there
// are not two operands: an operator at the start, before "=" or ")", or right
// after another operator. (The push cannot fail: two values were just taken.)
bool apply_stacked(IntStack& ops, IntStack& vals, std::string& out) {
    int32_t op = 0, right = 0, left = 0;
    stack_pop(ops, op);
    if (!stack_pop(vals, right)) return false;
    if (!stack_pop(vals, left)) return false;
    return stack_push(vals, apply_op(left, static_cast<char>(op), right, out));
}

}  // namespace

int32_t evaluate_on(std::string_view typed, IntStack& ops, IntStack& vals, std::string& out) {
    Reader in{typed};
    if (!stack_push(ops, '=')) return 0;
    int c = in.next();
    for (;;) {
        int32_t t = '=';
        stack_peek(ops, t);
        if (c == '=' && t == '=') {
            // Complete. The top operand is the value; any below it are dropped.
            int32_t value = 0;
            if (!stack_peek(vals, value)) {
                out += "ERROR3\n";
                return 0;
            }
            return value;
        }
        if (c != kEndOfText && is_operator(static_cast<char>(c))) {
            switch (compare_ops(static_cast<char>(t), static_cast<char>(c), out)) {
            case '<':
                if (!stack_push(ops, c)) return 0;
                c = in.next();
                break;
            case '=':
                stack_pop(ops, t);
                c = in.next();
                break;
            case '>':
                if (!apply_stacked(ops, vals, out)) {
                    out += "ERROR3\n";
                    return 0;
                }
                break;
            default:
                return 0;
            }
        } else if (is_digit(c)) {
            // Read whole, however long; the value wraps modulo 2^32.
            uint32_t value = 0;
            while (is_digit(c)) {
                value = value * 10u + static_cast<uint32_t>(c - '0');
                c = in.next();
            }
            if (!stack_push(vals, static_cast<int32_t>(value))) return 0;
        } else {
            out += "ERROR3\n";
            return 0;
        }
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

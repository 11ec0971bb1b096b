// The calculator: IntStack, the precedence relation, the arithmetic, and whole
// expressions as the console shows them (error lines, then the value).
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "calc/calc.h"

namespace {

// What the calculate command shows for typed: the error lines, then the value.
std::string shown(const std::string& typed) {
    std::string out;
    int32_t value = evaluate_expression(typed, out);
    return out + std::to_string(value) + "\n";
}

std::string nested(int depth, const std::string& inner) {
    return std::string(depth, '(') + inner + std::string(depth, ')') + "=";
}

}  // namespace

TEST(IntStack, StartsEmptyWithTenAndGrowsByTwoKeepingOrder) {
    IntStack s;
    ASSERT_TRUE(stack_init(s));
    EXPECT_EQ(s.capacity, 10);
    EXPECT_EQ(s.top, s.base);

    int32_t out = 77;
    EXPECT_FALSE(stack_pop(s, out));
    EXPECT_FALSE(stack_peek(s, out));
    EXPECT_EQ(out, 77);

    for (int i = 0; i < 25; i++) {
        ASSERT_TRUE(stack_push(s, i * 3));
        int expected = i < 10 ? 10 : 10 + 2 * ((i - 10) / 2 + 1);
        EXPECT_EQ(s.capacity, expected) << "after push " << i + 1;
        EXPECT_LE(s.top - s.base, s.capacity);
    }
    EXPECT_EQ(s.capacity, 26);
    ASSERT_TRUE(stack_peek(s, out));
    EXPECT_EQ(out, 72);
    EXPECT_EQ(s.top - s.base, 25);
    for (int i = 24; i >= 0; i--) {
        ASSERT_TRUE(stack_pop(s, out));
        EXPECT_EQ(out, i * 3);
    }
    EXPECT_FALSE(stack_pop(s, out));
    stack_free(s);
    EXPECT_EQ(s.base, nullptr);
}

TEST(Calculator, OperatorCharactersAreExactlyTheEight) {
    for (int b = 0; b < 256; b++) {
        char c = static_cast<char>(b);
        bool expected = std::string("%()*+-/=").find(c) != std::string::npos && b != 0;
        EXPECT_EQ(is_operator(c), expected) << "byte " << b;
    }
}

TEST(Calculator, PrecedenceRelationCellByCell) {
    // Rows: the stacked operator; columns: the incoming one, in "+-*/%()=" order.
    // '.' marks the cell of the two bottom marks, which the evaluator never asks.
    const std::string cols = "+-*/%()=";
    const struct { char t; const char* row; } table[] = {
        {'+', ">><<<<>>"},
        {'-', ">><<<<>>"},
        {'*', ">>>>><>>"},
        {'/', ">>>>><>>"},
        {'%', ">><<<<>>"},
        {'(', "<<<<<<=!"},
        {'=', "<<<<<<!."},
    };
    for (const auto& r : table) {
        for (std::size_t i = 0; i < cols.size(); i++) {
            if (r.row[i] == '.') continue;
            std::string out;
            char got = compare_ops(r.t, cols[i], out);
            EXPECT_EQ(got, r.row[i]) << r.t << " against " << cols[i];
            EXPECT_EQ(out, r.row[i] == '!' ? "ERROR2\n" : "") << r.t << " against " << cols[i];
        }
    }
}

// Every pair of bytes against the rule of each incoming operator: a stacked
// byte that is no operator is taken as "+" is; an incoming one gives '!'
// without a line.
TEST(Calculator, PrecedenceRelationForEveryPairOfBytes) {
    auto rule = [](char t, char c) {
        switch (c) {
        case '*': case '/': case '%': return (t == '*' || t == '/') ? '>' : '<';
        case '+': case '-': return (t == '(' || t == '=') ? '<' : '>';
        case '(': return '<';
        case ')': return t == '(' ? '=' : t == '=' ? 'E' : '>';
        case '=': return t == '(' ? 'E' : t == '=' ? '=' : '>';
        default: return '!';
        }
    };
    for (int tb = 0; tb < 256; tb++) {
        for (int cb = 0; cb < 256; cb++) {
            char t = static_cast<char>(tb), c = static_cast<char>(cb);
            std::string out;
            char want = rule(t, c);
            ASSERT_EQ(compare_ops(t, c, out), want == 'E' ? '!' : want) << tb << " against " << cb;
            ASSERT_EQ(out, want == 'E' ? "ERROR2\n" : "") << tb << " against " << cb;
        }
    }
}

TEST(Calculator, ArithmeticWrapsAndNeverTraps) {
    const struct { int32_t left; char op; int32_t right; int32_t value; const char* out; } cases[] = {
        {INT32_MAX, '+', 1, INT32_MIN, ""},
        {INT32_MIN, '-', 1, INT32_MAX, ""},
        {INT32_MAX, '*', 2, -2, ""},
        {65536, '*', 65536, 0, ""},
        {INT32_MIN, '*', -1, INT32_MIN, ""},
        {-7, '/', 2, -3, ""},
        {-7, '%', 2, -1, ""},
        {7, '%', -2, 1, ""},
        {INT32_MIN, '/', -1, INT32_MIN, ""},
        {INT32_MIN, '%', -1, 0, ""},
        {5, '/', 0, 0, "ERROR!\n"},
        {5, '%', 0, 0, "ERROR!\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(apply_op(c.left, c.op, c.right, out), c.value) << c.left << c.op << c.right;
        EXPECT_EQ(out, c.out) << c.left << c.op << c.right;
    }
}

TEST(Calculator, MinusAtTheStartOrAfterAnOpeningParenthesisSubtractsFromZero) {
    const struct { const char* typed; const char* text; } cases[] = {
        {"-5+2=", "0-5+2="},
        {"2*(-3)=", "2*(0-3)="},
        {"-(-3)=", "0-(0-3)="},
        {"((-1))=", "((0-1))="},
        {"(-", "(0-"},
        {"1-(2-3)=", "1-(2-3)="},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(preprocess_expression(c.typed), c.text) << c.typed;
}

// The evaluator reads the typed text as its pre-processed form: the same
// lines and value as for that text itself (on which the pre-processing
// changes nothing more), for the minus rules at every place and for random
// texts of the operator characters, digits and a stray byte.
TEST(Calculator, EvaluatesTheTypedTextAsItsPreprocessedForm) {
    std::vector<std::string> texts = {"-", "-=", "--1=", "-(-(-1))=", "(-", "(-)", "(-=", "((-5)-(-5))=", "-5-(-5)=",
                                      "7-(", "(", "-(", "1-(-2)*(-3)=", "(--2)="};
    std::mt19937 rng(5);
    const std::string alphabet = "0123456789+-*/%()=x";
    for (int i = 0; i < 20000; i++) {
        std::string t(rng() % 14, ' ');
        for (char& c : t) c = rng() % 3 == 0 ? "-(="[rng() % 3] : alphabet[rng() % alphabet.size()];
        texts.push_back(t);
    }
    for (const std::string& typed : texts) {
        std::string as_typed, as_preprocessed;
        int32_t value = evaluate_expression(typed, as_typed);
        ASSERT_EQ(value, evaluate_expression(preprocess_expression(typed), as_preprocessed)) << typed;
        ASSERT_EQ(as_typed, as_preprocessed) << typed;
    }
}

namespace {

// The evaluation loop written as plainly as it can be: the pre-processed text
// read a character at a time, growable stacks, the relation and arithmetic of
// compare_ops and apply_op. A missing operand, or no value at the end, stops
// with "ERROR3\n".
int32_t reference_evaluation(std::string_view typed, std::string& out) {
    const std::string text = preprocess_expression(typed);
    const int kEndOfText = -1;
    std::size_t at = 0;
    auto next = [&]() -> int { return at < text.size() ? static_cast<unsigned char>(text[at++]) : kEndOfText; };
    std::vector<int32_t> ops = {'='}, vals;
    int c = next();
    for (;;) {
        char t = static_cast<char>(ops.back());
        if (c == '=' && t == '=') {
            if (vals.empty()) break;
            return vals.back();
        }
        if (c != kEndOfText && is_operator(static_cast<char>(c))) {
            char r = compare_ops(t, static_cast<char>(c), out);
            if (r == '!') return 0;
            if (r == '>') {
                if (vals.size() < 2) break;
                int32_t right = vals.back();
                vals.pop_back();
                vals.back() = apply_op(vals.back(), t, right, out);
                ops.pop_back();
                continue;
            }
            if (r == '<') ops.push_back(c);
            else ops.pop_back();
            c = next();
        } else if (c >= '0' && c <= '9') {
            uint32_t value = 0;
            for (; c >= '0' && c <= '9'; c = next()) value = value * 10u + static_cast<uint32_t>(c - '0');
            vals.push_back(static_cast<int32_t>(value));
        } else {
            break;
        }
    }
    out += "ERROR3\n";
    return 0;
}

}  // namespace

// The evaluator, which reads the typed text once and puts the zeros of the
// minus signs on its stack itself, against that plain loop: the minus rules at
// every place, and random texts of the operator characters, digits and stray
// bytes, some long enough that the stacks grow.
TEST(Calculator, EvaluatesAsThePlainLoopOverThePreprocessedText) {
    std::vector<std::string> texts = {"-", "-=", "--1=", "-(-(-1))=", "(-", "(-)", "(-=", "((-5)-(-5))=", "-5-(-5)=",
                                      "7-(", "(", "-(", "1-(-2)*(-3)=", "(--2)=", "2*-3=", "1/0+2%0-5/0="};
    std::mt19937 rng(5);
    const std::string alphabet = "0123456789+-*/%()=x\xC4";
    for (int i = 0; i < 20000; i++) {
        std::string t(i % 50 ? rng() % 14 : 100 + rng() % 40, ' ');
        for (char& c : t) c = rng() % 3 == 0 ? "-(="[rng() % 3] : alphabet[rng() % alphabet.size()];
        texts.push_back(t);
    }
    for (const std::string& typed : texts) {
        std::string lines, reference_lines;
        int32_t value = evaluate_expression(typed, lines);
        ASSERT_EQ(value, reference_evaluation(typed, reference_lines)) << typed;
        ASSERT_EQ(lines, reference_lines) << typed;
    }
}

TEST(Calculator, ExpressionsShowTheirLinesAndValue) {
    const struct { std::string typed; const char* shown; } cases[] = {
        // Precedence, grouping, the minus rules.
        {"1+2*3=", "7\n"},
        {"(1+2)*3=", "9\n"},
        {"-5+2=", "-3\n"},
        {"2*(-3)=", "-6\n"},
        {"-(-3)=", "3\n"},
        {"10-4-3=", "3\n"},
        {"100/10/5=", "2\n"},
        {"7/2=", "3\n"},
        {"(-7)/2=", "-3\n"},
        {"-7/2=", "-3\n"},
        {"(-7)%2=", "-1\n"},
        {"6*7=", "42\n"},
        // "%": an incoming one applies a stacked "*" first; a stacked one waits.
        {"2*7%4=", "2\n"},
        {"7%4*2=", "7\n"},
        {"7%3*2=", "1\n"},
        {"100%7%3=", "0\n"},
        {"1+7%4*2-1=", "7\n"},
        // The end: text after the completing "=" is not read; the top value wins.
        {"1+2=3", "3\n"},
        {"1+2=x", "3\n"},
        {"2(3)=", "3\n"},
        // Numbers wrap modulo 2^32 as they are read; the sums wrap too.
        {"2147483647+1=", "-2147483648\n"},
        {"4294967296=", "0\n"},
        {"4294967297=", "1\n"},
        {"18446744073709551617=", "1\n"},
        {"0000000000000000000000000000042=", "42\n"},
        {"(-2147483647-1)/(-1)=", "-2147483648\n"},
        {"(-2147483647-1)%(-1)=", "0\n"},
        // Eleven nested parentheses: twelve operators stacked.
        {nested(11, "5"), "5\n"},
        {nested(40, "-8"), "-8\n"},
        // Characters that are not part of an expression, and a missing "=".
        {"12", "ERROR3\n0\n"},
        {"3", "ERROR3\n0\n"},
        {"1.5=", "ERROR3\n0\n"},
        {"2a=", "ERROR3\n0\n"},
        {"1+\xC4\xE3=", "ERROR3\n0\n"},
        {std::string("1\0=", 3), "ERROR3\n0\n"},
        {"((", "ERROR3\n0\n"},
        {"", "ERROR3\n0\n"},
        // Parentheses that do not match.
        {"(1+2=", "ERROR2\n0\n"},
        {"1+2)=", "ERROR2\n0\n"},
        {")=", "ERROR2\n0\n"},
        {"(=", "ERROR2\n0\n"},
        // Division by 0: a line per operation, 0 in its place, the rest goes on.
        {"5/0+1=", "ERROR!\n1\n"},
        {"5%0=", "ERROR!\n0\n"},
        {"1/0+2%0+3=", "ERROR!\nERROR!\n3\n"},
        {"1/0+x=", "ERROR!\nERROR3\n0\n"},
        {"(1/0=", "ERROR!\nERROR2\n0\n"},
        // A missing operand stops with ERROR3, never with a stale value.
        {"+1=", "ERROR3\n0\n"},
        {"*2=", "ERROR3\n0\n"},
        {"/2=", "ERROR3\n0\n"},
        {"%2=", "ERROR3\n0\n"},
        {"1+=", "ERROR3\n0\n"},
        {"(1+)=", "ERROR3\n0\n"},
        {"2*-3=", "ERROR3\n0\n"},
        {"2*3+*4=", "ERROR3\n0\n"},
        {"-=", "ERROR3\n0\n"},
        {"=", "ERROR3\n0\n"},
        {"()=", "ERROR3\n0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.typed), c.shown) << "typed: " << c.typed;
}

TEST(Calculator, LongExpressionsAreReadWhole) {
    std::string sum;
    for (int i = 0; i < 500; i++) sum += "1+";
    sum += "1=";
    EXPECT_EQ(shown(sum), "501\n");
    EXPECT_EQ(shown(std::string(300, '0') + "9="), "9\n");
    EXPECT_EQ(shown("-" + std::string(250, '0') + "3*(-2)="), "6\n");
}

TEST(Calculator, OperatorStackGrowsFromTenByTwo) {
    const struct { int depth; int capacity; } cases[] = {{9, 10}, {11, 12}, {12, 14}};
    for (const auto& c : cases) {
        IntStack ops, vals;
        ASSERT_EQ(stack_init(ops), 1);
        ASSERT_EQ(stack_init(vals), 1);
        std::string out;
        EXPECT_EQ(evaluate_on(nested(c.depth, "5"), ops, vals, out), 5);
        EXPECT_EQ(out, "");
        EXPECT_EQ(ops.capacity, c.capacity) << c.depth << " parentheses";
        stack_free(ops);
        stack_free(vals);
    }
}

// Texts that fill the stacks as far as texts of their length can, on either
// side of their growth from 10 (a stack that grew wrong fails under the
// sanitizers).
TEST(Calculator, StacksHoldTheFullestTextsAsTheyGrow) {
    auto times = [](const std::string& piece, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; i++) text += piece;
        return text;
    };
    for (std::size_t n : {9, 10, 11, 12, 13, 3000}) {
        // An operator for every character, and a 0 for every minus sign.
        EXPECT_EQ(shown(times("(", n)), "ERROR3\n0\n") << n;
        EXPECT_EQ(shown(times("(", n - 1) + "="), "ERROR2\n0\n") << n;
        EXPECT_EQ(shown(times("(-", n / 2)), "ERROR3\n0\n") << n;
        EXPECT_EQ(shown(times("-(", n / 2)), "ERROR3\n0\n") << n;
        // Operands that pile up, and operators that wait for the last one.
        std::size_t k = (n - 2) / 3;
        EXPECT_EQ(shown(times("1(", k) + "2" + times(")", k) + "="), "2\n") << n;
        k = (n - 2) / 4;
        EXPECT_EQ(shown(times("1-(", k) + "1" + times(")", k) + "="), k % 2 ? "0\n" : "1\n") << n;
    }
}

// The input reader's contract: words and characters come from the current
// line, key reads from the bytes behind it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "os/console.h"
#include "support.h"

namespace {

std::string next_word(Console& con) {
    std::string w;
    return read_word(con, w) ? w : "<end>";
}

TEST(Console, WordsSkipEveryDelimiterAndTheLastWordNeedsNoLineBreak) {
    Console con;
    console_open_memory(con, " \t halt\r\n\v\fdir  cd\tp\\q\nlast");
    for (const char* expected : {"halt", "dir", "cd", "p\\q", "last", "<end>", "<end>"})
        EXPECT_EQ(next_word(con), expected);
}

TEST(Console, CharactersComeFromTheLineOneByOne) {
    Console con;
    console_open_memory(con, "yes\nab");
    char c = 0;
    std::string got;
    while (read_char(con, c)) got.push_back(c);
    EXPECT_EQ(got, "yes\nab");
    EXPECT_EQ(read_char(con, c), 0);
}

TEST(Console, KeysTakeTheBytesBehindTheCurrentLine) {
    // The user name stands on a line with more words; the password follows on
    // lines of their own; the rest of the first line stays for the word reader.
    Console con;
    console_open_memory(con, "admin dir\nab\r\n\r\nc\rx");
    EXPECT_EQ(next_word(con), "admin");
    std::string keys;
    for (int i = 0; i < 7; i++) keys.push_back(static_cast<char>(read_key(con)));
    EXPECT_EQ(keys, std::string("ab\r\rc\rx"));
    EXPECT_EQ(read_key(con), kKeyEnd);
    EXPECT_EQ(next_word(con), "dir");
    EXPECT_EQ(next_word(con), "<end>");
}

TEST(Console, EachWordKnowsTheInputLineItStandsOn) {
    // Line breaks count wherever they are taken: by a word read, by a
    // character read, or by key reads behind the current line (a password),
    // which leave the rest of that line to the word reader.
    Console con;
    console_open_memory(con, "create a\n\n  dir\nadmin rest\nsecret\r\nx\r\n\nwrite f\nab\ncd#halt\n");
    struct Step {
        const char* word;
        long line;
    } before_keys[] = {{"create", 1}, {"a", 1}, {"dir", 3}, {"admin", 4}};
    for (const Step& s : before_keys) {
        EXPECT_EQ(next_word(con), s.word);
        EXPECT_EQ(con.line_number, s.line) << s.word;
    }
    while (read_key(con) != kKeyEnter) {}
    while (read_key(con) != kKeyEnter) {}
    EXPECT_EQ(next_word(con), "rest");
    EXPECT_EQ(con.line_number, 4);
    EXPECT_EQ(next_word(con), "write");
    EXPECT_EQ(con.line_number, 8);
    std::string text;
    EXPECT_EQ(next_word(con), "f");
    EXPECT_EQ(read_until(con, '#', text, 100), ReadUntilResult::kFound);
    EXPECT_EQ(next_word(con), "halt");
    EXPECT_EQ(con.line_number, 10);
}

TEST(Console, ABlankLineIsOnePause) {
    Console con;
    console_open_memory(con, "y\n\nhalt\n");
    char c = 0;
    ASSERT_EQ(read_char(con, c), 1);
    EXPECT_EQ(read_key(con), kKeyEnter);
    EXPECT_EQ(next_word(con), "halt");
}

TEST(Console, AWordMayStandOnALaterLine) {
    Console con;
    console_open_memory(con, "cd\n\n\n   p\n");
    EXPECT_EQ(next_word(con), "cd");
    EXPECT_EQ(next_word(con), "p");
}

TEST(Console, ReadsFromADescriptorAcrossChunkBoundaries) {
    // A line far longer than one read of the descriptor, then a key.
    TempDir dir;
    std::string long_word(300000, 'w');
    write_file(dir.file("in"), long_word + " tail\nk\nnext");
    Console con;
    console_open_memory(con, "");
    con.in_done = false;
    con.in_fd = open(dir.file("in").c_str(), O_RDONLY);
    ASSERT_GE(con.in_fd, 0);
    EXPECT_EQ(next_word(con), long_word);
    EXPECT_EQ(read_key(con), 'k');
    EXPECT_EQ(read_key(con), kKeyEnter);
    EXPECT_EQ(next_word(con), "tail");
    EXPECT_EQ(next_word(con), "next");
    EXPECT_EQ(next_word(con), "<end>");
    close(con.in_fd);
}

TEST(Console, AViewedWordStandsInTheInputOrIsGatheredWhenItRunsOnPastIt) {
    // The first word is held whole and viewed where it stands; the second
    // runs on past one read of the descriptor and is put together. The kept
    // length holds for both.
    TempDir dir;
    const std::string long_word(200000, 'w');
    write_file(dir.file("in"), "dir " + long_word + " tail\n");
    Console con;
    console_open_memory(con, "");
    con.in_done = false;
    con.in_fd = open(dir.file("in").c_str(), O_RDONLY);
    ASSERT_GE(con.in_fd, 0);
    std::string gathered;
    std::string_view word;
    ASSERT_TRUE(read_word_view(con, gathered, word, 2));
    EXPECT_EQ(word, "di");
    EXPECT_TRUE(word.data() >= con.in.data() && word.data() < con.in.data() + con.in.size());
    ASSERT_TRUE(read_word_view(con, gathered, word, 150000));
    EXPECT_EQ(word.data(), gathered.data());
    EXPECT_TRUE(word == long_word.substr(0, 150000));
    ASSERT_TRUE(read_word_view(con, gathered, word));
    EXPECT_EQ(word, "tail");
    EXPECT_FALSE(read_word_view(con, gathered, word));
    EXPECT_EQ(word, "");
    close(con.in_fd);
}

TEST(Console, ReadUntilTakesWhatCharacterReadsWouldThroughLines) {
    struct Case {
        std::size_t keep;
        ReadUntilResult result;
        const char* text;
    } cases[] = {
        {100, ReadUntilResult::kFound, " rest\n\nmore\nab"},
        {14, ReadUntilResult::kFound, " rest\n\nmore\nab"},
        {3, ReadUntilResult::kTooLong, " re"},
        {0, ReadUntilResult::kTooLong, ""},
    };
    for (const Case& c : cases) {
        // The key read takes a byte behind the current line; the text goes on
        // with the current line's rest, then the line after that byte.
        Console con;
        console_open_memory(con, "name rest\nk\nmore\nab#dir#");
        EXPECT_EQ(next_word(con), "name");
        EXPECT_EQ(read_key(con), 'k');
        std::string text = "old";
        EXPECT_EQ(read_until(con, '#', text, c.keep), c.result) << c.keep;
        EXPECT_EQ(text, c.text) << c.keep;
        EXPECT_EQ(next_word(con), "dir#") << c.keep;
    }
    Console con;
    console_open_memory(con, "no end\n");
    std::string text;
    EXPECT_EQ(read_until(con, '#', text, 100), ReadUntilResult::kInputEnded);
}

TEST(Console, LongInputFromADescriptorIsHeldOnlyAsFarAsItMatters) {
    // A word longer than any name keeps its first kWordKept bytes; the rest of
    // a line that a key read looks past, its first kLineHeld bytes. The input
    // buffer taken at the start is never grown.
    TempDir dir;
    const std::string word(3 * kWordKept, 'w');
    const std::string rest(3 * kLineHeld, 'r');
    const std::string keys(3 * kLineHeld, 'k');
    write_file(dir.file("in"), word + " x\nname " + rest + "\n" + keys + "\nnext");
    Console con;
    console_open_memory(con, "");
    con.in_done = false;
    con.in_fd = open(dir.file("in").c_str(), O_RDONLY);
    ASSERT_GE(con.in_fd, 0);
    ASSERT_TRUE(console_take_buffers(con));
    const std::size_t capacity = con.in.capacity();
    EXPECT_TRUE(next_word(con) == word.substr(0, kWordKept));
    EXPECT_EQ(next_word(con), "x");
    EXPECT_EQ(next_word(con), "name");
    std::size_t got = 0;
    while (read_key(con) == 'k') got++;
    EXPECT_EQ(got, keys.size());
    EXPECT_TRUE(next_word(con) == rest.substr(0, kLineHeld - 1));  // the blank before it is held too
    EXPECT_EQ(next_word(con), "next");
    EXPECT_EQ(con.in.capacity(), capacity);
    close(con.in_fd);
}

TEST(Console, OutputOfAnInMemoryConsoleStaysInIt) {
    Console con;
    console_open_memory(con, "");
    put(con, "Root:");
    put_gbk(con, "\xCE\xC4");  // not a terminal: GBK bytes as they stand
    clear_screen(con);         // not a terminal: nothing
    flush(con);
    EXPECT_EQ(con.out, "Root:\xCE\xC4");
}

// Output to a descriptor is held below kOutputHigh bytes: texts on either
// side of that size, and runs of short ones across it, come out whole and in
// order, and a text of kOutputHigh or more is written as it stands.
TEST(Console, OutputToADescriptorIsWrittenInBatchesBelowTheHighMark) {
    TempDir dir;
    Console con;
    console_open_memory(con, "");
    con.out_fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(con.out_fd, 0);
    std::string expected;
    auto say = [&](const std::string& text) {
        put(con, text);
        expected += text;
        EXPECT_LT(con.out.size(), kOutputHigh) << "after a text of " << text.size();
    };
    for (std::size_t n : {kOutputHigh - 1, std::size_t{1}, kOutputHigh, std::size_t{0}, kOutputHigh + 5,
                          kOutputHigh - 2, std::size_t{2}, std::size_t{3}})
        say(std::string(n, static_cast<char>('a' + expected.size() % 26)));
    for (int i = 0; i < 20000; i++) say("Root:>" + std::to_string(i));
    EXPECT_EQ(read_file(dir.file("out")).size() + con.out.size(), expected.size());
    flush(con);
    EXPECT_EQ(con.out, "");
    EXPECT_EQ(read_file(dir.file("out")), expected);
    close(con.out_fd);
}

TEST(Console, ConvertsGbkForATerminalThatShowsUtf8) {
    std::string utf8;
    ASSERT_EQ(convert_charset("\xCE\xC4\xBC\xFE", "GBK", "UTF-8", utf8), 1);
    EXPECT_EQ(utf8, "\xE6\x96\x87\xE4\xBB\xB6");  // 文件
    std::string ascii;
    EXPECT_EQ(convert_charset("\xCE\xC4", "GBK", "ASCII", ascii), 0);
}

}  // namespace

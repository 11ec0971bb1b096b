// The informational and wipe commands, run on an in-memory console: the GBK
// texts of help and about, time, calculate, and the wipe of format and y.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "os/console.h"
#include "shell/commands.h"
#include "shell/texts.h"
#include "support.h"

namespace {

// The texts as they read, in UTF-8; the stored GBK lines must be exactly these.
const char* const kHelpUtf8[kHelpLineCount] = {
    "\t\t 退出文件系统   halt\n",
    "\t\t 创建文件       create 文件名\n",
    "\t\t 打开文件       open 文件名\n",
    "\t\t 关闭文件       close 文件名\n",
    "\t\t 写文件         write 文件名\n",
    "\t\t 读文件         read  文件名\n",
    "\t\t 删除文件       del 文件名\n",
    "\t\t 创建子目录     mkdir 目录名\n",
    "\t\t 删除子目录     rmdir 目录名\n",
    "\t\t 更改当前目录   cd 目录名\n",
    "\t\t 显示当前目录   dir\n",
    "\t\t 计算表达式     calculate\n",
    "\t\t 查看当前时间   time\n",
    "\t\t 修改账户密码   chpasswd\n",
    "\t\t 格式化系统     format\n",
    "\t\t 查看帮助       help\n",
    "\t\t 关于本系统     about\n",
};

const char* const kAboutUtf8[kAboutLineCount] = {
    "\tKorvel是一个小型的虚拟操作系统，能实现简单的系统主要操作。\n\n",
    "\t(1)文件系统功模块：能进行简单的文件管理。\n",
    "\t(2)算术表达式运算模块：能进行一般的算术表达式运算。\n",
    "\t(3)机器系统时间查看模块: 能对系统当前时间进行详细查看。\n\n",
    "\t\t\t\t\tKorvel [版本：1.0.0]\n",
};

// The tests compare whole outputs, so the 80 dashes or stars and the single line break are part of
// what help and about must print.
const std::string kDashLine = std::string(80, '-') + "\n";
const std::string kStarLine = std::string(80, '*') + "\n";

// The array reaches this function as a bare pointer, so n must not exceed the number of lines
// behind it.
std::string joined(const char* const* lines, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += lines[i];
    return s;
}

// A shell over an in-memory console and a fresh image, with the fixed clock.
struct InfoCommands : ::testing::Test {
    Console con;
    Shell sh;

    void SetUp() override { start(""); }

    // May be called again within a test to type new input. The calculate cases rely on the output
    // being empty after each call.
    void start(const std::string& input) {
        console_open_memory(con, input);
        sh.con = &con;
        // The image is built once per fixture, so a later start keeps the same disk and session
        // state.
        if (!sh.fs.image.disk) fresh_fs(sh.fs);
    }
};

// The wipe removes files of the working directory: run it in a directory of
// its own and come back after.
struct WipeCommands : InfoCommands {
    // TearDown runs before the members are destroyed, so the process has left this directory by
    // the time dir goes.
    TempDir dir;
    std::filesystem::path was;

    // The old directory must be remembered before the change, and the three files written after
    // it, because their names are relative. Their content is a placeholder: the wipe tests look at
    // presence alone.
    void SetUp() override {
        InfoCommands::SetUp();
        was = std::filesystem::current_path();
        std::filesystem::current_path(dir.path);
        for (const char* f : {"disk.dat", "date1.dat", "date2.dat"}) write_file(f, "x");
    }
    void TearDown() override {
        std::filesystem::current_path(was);
        InfoCommands::TearDown();
    }
    // The name is relative, so the answer concerns the fixture's directory while a wipe test runs.
    static bool present(const char* f) { return std::filesystem::exists(f); }
};

}  // namespace

TEST(Texts, StoredGbkBytesAreTheTextsConverted) {
    for (int i = 0; i < kHelpLineCount; i++) {
        std::string gbk;
        ASSERT_EQ(convert_charset(kHelpUtf8[i], "UTF-8", "GBK", gbk), 1);
        EXPECT_EQ(gbk, kHelpLines[i]) << "help line " << i + 1;
    }
    for (int i = 0; i < kAboutLineCount; i++) {
        std::string gbk;
        ASSERT_EQ(convert_charset(kAboutUtf8[i], "UTF-8", "GBK", gbk), 1);
        EXPECT_EQ(gbk, kAboutLines[i]) << "about line " << i + 1;
    }
    // Two characters pinned by hand, so a converter that passed bytes through
    // unchanged would not go unnoticed.
    EXPECT_EQ(std::string(kHelpLines[0]).substr(3, 4), "\xCD\xCB\xB3\xF6");          // 退出
    // Offset 13 skips five tabs and the eight bytes of "Korvel ["; the next six bytes are three
    // two-byte characters. In the line before, offset 3 skips two tabs and a blank.
    EXPECT_EQ(std::string(kAboutLines[4]).substr(13, 6), "\xB0\xE6\xB1\xBE\xA3\xBA");  // 版本：
}

// Measures the label and its padding together. The loop steps two bytes at a time because the
// second byte of a GBK character can be below 0x80 and would otherwise end the label early.
TEST(Texts, HelpLabelsFillFifteenColumns) {
    for (int i = 0; i < kHelpLineCount; i++) {
        std::string line = kHelpLines[i];
        ASSERT_EQ(line.substr(0, 3), "\t\t ") << "help line " << i + 1;
        // In GBK each Chinese character is two bytes and takes two columns.
        std::size_t end = line.find_first_not_of(' ', 3);
        while (end < line.size() && static_cast<unsigned char>(line[end]) >= 0x80) end += 2;
        // For the first entry the label runs from 3 to 15 (six characters, twelve bytes), three
        // blanks follow, and the command starts at 18: 18 - 3 = 15.
        end = line.find_first_not_of(' ', end);
        EXPECT_EQ(end - 3, 15u) << "help line " << i + 1;
    }
}

TEST_F(InfoCommands, HelpPrintsTheRulesAroundTheSeventeenEntries) {
    EXPECT_EQ(handle_help(sh), HandlerResult::kPromptNext);
    EXPECT_EQ(con.out, kDashLine + joined(kHelpLines, kHelpLineCount) + kDashLine);
    // Seventeen entries with one line break each, plus the two rules.
    EXPECT_EQ(std::count(con.out.begin(), con.out.end(), '\n'), 19);
    // An entry for y would end this way; help must not list it.
    EXPECT_EQ(con.out.find(" y\n"), std::string::npos);

    // A terminal that shows UTF-8 gets the same text in UTF-8.
    con.out.clear();
    // Both settings are needed for this half: the stored GBK is no longer passed through, and
    // UTF-8 is the charset to convert to.
    con.gbk_as_is = false;
    con.out_charset = "UTF-8";
    handle_help(sh);
    EXPECT_EQ(con.out, kDashLine + joined(kHelpUtf8, kHelpLineCount) + kDashLine);
}

TEST_F(InfoCommands, AboutPrintsTheRulesAroundItsLines) {
    EXPECT_EQ(handle_about(sh), HandlerResult::kPromptNext);
    EXPECT_EQ(con.out, kStarLine + joined(kAboutLines, kAboutLineCount) + kStarLine);

    con.out.clear();
    con.gbk_as_is = false;
    con.out_charset = "UTF-8";
    handle_about(sh);
    EXPECT_EQ(con.out, kStarLine + joined(kAboutUtf8, kAboutLineCount) + kStarLine);
}

// With the fixed clock the exact text is known, so it is compared whole.
TEST_F(InfoCommands, TimePrintsTwentyFourCharactersAndALineBreak) {
    EXPECT_EQ(handle_time(sh), HandlerResult::kPromptNext);
    EXPECT_EQ(con.out, std::string(kFixedTime) + "\n");

    con.out.clear();
    sh.fs.clock = nullptr;  // the local clock
    handle_time(sh);
    // The current time cannot be known beforehand, so the shape is checked. The day has a leading
    // zero rather than a blank, and the seconds may reach 60 for a leap second.
    EXPECT_TRUE(std::regex_match(con.out, std::regex(
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n")))
        << con.out;
}

TEST_F(InfoCommands, CalculateAsksThenShowsLinesAndValue) {
    const char kAsk[] = "Please input the arithmetical expression('='for end)\n";
    // Shown is an error line, if there is one, and then the value. 5/0+1 reports its error yet
    // still ends with 1, while the two malformed expressions end with 0. Leading blanks and line
    // breaks are skipped.
    const struct { const char* input; const char* shown; } cases[] = {
        {" 6*7=", "42\n"},
        {"\n\n  5/0+1=\n", "ERROR!\n1\n"},
        {"1+2)=", "ERROR2\n0\n"},
        {"=", "ERROR3\n0\n"},
    };
    for (const auto& c : cases) {
        start(c.input);
        EXPECT_EQ(handle_calculate(sh), HandlerResult::kPromptNext) << c.input;
        EXPECT_EQ(con.out, std::string(kAsk) + c.shown) << c.input;
    }

    // Only one word is the expression; the rest stays for the command loop.
    start("3 + 4 =\n");
    handle_calculate(sh);
    // The word taken is "3", which has no '=' to end it, hence ERROR3 and 0; "+" is then the next
    // word read.
    EXPECT_EQ(con.out, std::string(kAsk) + "ERROR3\n0\n");
    std::string next;
    ASSERT_EQ(read_word(con, next), 1);
    EXPECT_EQ(next, "+");

    // Blank input holds no word, so the question is printed, no value follows, and the result
    // tells the command loop that input is over.
    start("  \n");
    EXPECT_EQ(handle_calculate(sh), HandlerResult::kInputEnded);
    EXPECT_EQ(con.out, kAsk);
}

TEST_F(WipeCommands, FormatOnlyArmsAndYWipesWithoutSaving) {
    EXPECT_EQ(handle_format(sh), HandlerResult::kNoPromptNext);
    EXPECT_EQ(con.out, kFormatWarning);
    EXPECT_EQ(sh.format_armed, 1);
    EXPECT_TRUE(present("disk.dat") && present("date1.dat") && present("date2.dat"));

    // A second format warns again and leaves the flag at 1: it neither confirms the wipe nor
    // counts up.
    EXPECT_EQ(handle_format(sh), HandlerResult::kNoPromptNext);
    EXPECT_EQ(con.out, std::string(kFormatWarning) + kFormatWarning);
    EXPECT_EQ(sh.format_armed, 1);

    con.out.clear();
    // A status other than 0, so that the reset done by y can be seen.
    sh.exit_status = 7;
    EXPECT_EQ(handle_y(sh), HandlerResult::kEndProgram);
    EXPECT_EQ(con.out, "Successfully format! \nPress any key to exit system");
    EXPECT_EQ(sh.exit_status, 0);
    // The image in memory is dropped along with the files, which shows that the wipe did not save
    // it back.
    EXPECT_EQ(sh.fs.image.disk, nullptr);
    EXPECT_FALSE(present("disk.dat") || present("date1.dat") || present("date2.dat"));
}

// The fixture never arms the wipe, so y must print nothing and leave both the image and the files
// in place.
TEST_F(WipeCommands, YUnarmedDoesNothing) {
    EXPECT_EQ(handle_y(sh), HandlerResult::kPromptNext);
    EXPECT_EQ(con.out, "");
    EXPECT_NE(sh.fs.image.disk, nullptr);
    EXPECT_TRUE(present("disk.dat") && present("date1.dat") && present("date2.dat"));
}

TEST_F(WipeCommands, WipeGoesOnWhenFilesAreAlreadyGone) {
    // Only date1.dat is left; it must still be removed, and the message stays the same.
    std::filesystem::remove("disk.dat");
    std::filesystem::remove("date2.dat");
    // Set directly instead of through handle_format, which would add its warning to the output
    // compared below.
    sh.format_armed = 1;
    EXPECT_EQ(handle_y(sh), HandlerResult::kEndProgram);
    EXPECT_EQ(con.out, "Successfully format! \nPress any key to exit system");
    EXPECT_FALSE(present("date1.dat"));
}

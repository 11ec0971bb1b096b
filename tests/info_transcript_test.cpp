// help, about, time, calculate, format and y through the korvel binary, after
// a first run in a directory of its own.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "shell/texts.h"
#include "support.h"

namespace {

const std::string kStarLine = std::string(80, '*') + "\n";
const std::string kDashLine = std::string(80, '-') + "\n";
const std::string kAsk = "Please input the arithmetical expression('='for end)\n";
const std::string kWiped = "Successfully format! \nPress any key to exit system";

// What the run printed from the first prompt on.
std::string session(const RunResult& r) {
    // Cuts off the banner and the first-run dialogue. Without a prompt the whole output is kept
    // behind a marker, so a failed comparison shows what happened.
    std::size_t at = r.out.find("Root:>");
    return at == std::string::npos ? "(no prompt) " + r.out : r.out.substr(at);
}

// A file without bytes counts as absent too.
bool present(const TempDir& d, const char* f) { return !read_file(d.file(f)).empty(); }

}  // namespace

TEST(InfoTranscript, HelpAboutAndTime) {
    TempDir d;
    // Commands are read word by word, so one line can hold several, each followed by its own
    // prompt.
    RunResult r = run_korvel(d.path, std::string(kFirstRun) + "help about time halt\n\n");
    EXPECT_EQ(r.status, 0);

    std::string help, about;
    for (const char* line : kHelpLines) help += line;
    for (const char* line : kAboutLines) about += line;
    // Everything up to the third prompt is fixed and compared exactly, with help and about in
    // their stored GBK bytes; the time after it varies and is matched by shape.
    std::string before_time = "Root:>" + kDashLine + help + kDashLine + "Root:>" + kStarLine +
                              about + kStarLine + "Root:>";
    std::string s = session(r);
    // Must stop the test on failure: the substr calls below would throw if the output were shorter
    // than this prefix.
    ASSERT_EQ(s.substr(0, before_time.size()), before_time);
    // The match covers the whole rest, so nothing may follow the halt text. kHalted is read as
    // part of the pattern here, not as literal text.
    EXPECT_TRUE(std::regex_match(s.substr(before_time.size()), std::regex(
        "[A-Z][a-z]{2} [A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n"
        "Root:>" + kHalted)))
        << s.substr(before_time.size());
}

TEST(InfoTranscript, Calculate) {
    TempDir d;
    RunResult r = run_korvel(d.path, std::string(kFirstRun) +
                                         "calculate 6*7=\n"
                                         "calculate\n\n  5/0+1=\n"
                                         "calculate 3 + 4 =\n"
                                         "calculate (1+2= calculate -(-3)=\n"
                                         "halt\n\n");
    EXPECT_EQ(r.status, 0);
    // In "3 + 4 =" the expression is "3" alone; "+", "4" and "=" then reach the command loop as
    // three wrong commands. "(1+2=" lacks its closing bracket and gives ERROR2, and -(-3) gives 3.
    EXPECT_EQ(session(r), "Root:>" + kAsk + "42\n" +
                              "Root:>" + kAsk + "ERROR!\n1\n" +
                              "Root:>" + kAsk + "ERROR3\n0\n" +
                              "Root:>" + kCommandWrong + "Root:>" + kCommandWrong +
                              "Root:>" + kCommandWrong +
                              "Root:>" + kAsk + "ERROR2\n0\n" +
                              "Root:>" + kAsk + "3\n" +
                              "Root:>" + kHalted);
}

TEST(InfoTranscript, OnlyTheWordRightAfterFormatConfirmsTheWipeThenFirstRunAgain) {
    // n answers the question: it is no command, and the wipe is disarmed, so
    // a later y does nothing; so does any command that answers it.
    TempDir d;
    RunResult r = run_korvel(d.path, std::string(kFirstRun) + "format n calculate 1+1= y\nformat\ncalculate 2+2=\ny\n"
                                                              "format y\n\n");
    EXPECT_EQ(r.status, 0);
    // No prompt follows a format warning, so the answer's output comes right after it. A doubled
    // "Root:>" is a disarmed y, which prints nothing before the next prompt. The second calculate
    // shows that a valid command also disarms the wipe.
    EXPECT_EQ(session(r), "Root:>" + kFormatWarning + kCommandWrong + "Root:>" + kAsk + "2\n" +
                              "Root:>Root:>" + kFormatWarning + kAsk + "4\nRoot:>Root:>" + kFormatWarning +
                              kWiped);
    EXPECT_FALSE(present(d, "disk.dat"));
    EXPECT_FALSE(present(d, "date1.dat"));
    EXPECT_FALSE(present(d, "date2.dat"));

    // The next start offers the first run again; "n" ends it with nothing written.
    r = run_korvel(d.path, "n\n");
    // Compared whole rather than through session, since this run ends before any prompt.
    EXPECT_EQ(r.out, kBanner + "You have not format,do you want format?(y/n)");
    EXPECT_FALSE(present(d, "disk.dat"));
}

TEST(InfoTranscript, YAloneOnlyPromptsAndFormatTwiceThenYWipesAtOnce) {
    TempDir d;
    // The second format answers the first yet keeps the wipe armed, unlike other commands. The y
    // then ends the program, so the halt typed after it is never carried out and its text is
    // absent from the output.
    RunResult r = run_korvel(d.path, std::string(kFirstRun) + "y\nformat format y\nhalt\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(session(r), "Root:>Root:>" + kFormatWarning + kFormatWarning + kWiped);
    EXPECT_FALSE(present(d, "disk.dat"));
    EXPECT_FALSE(present(d, "date1.dat"));
    EXPECT_FALSE(present(d, "date2.dat"));
}

// The file and directory commands end to end: the korvel binary on a piped
// script, its standard output compared byte for byte.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fs/layout.h"
#include "support.h"

namespace {

// The tests take this text as the end of the greeting, so it must match the program's output byte
// for byte, line breaks included.
const char kHelpHint[] = "\nIf you want to get help,please input command <help>.\n\n";

// What the session printed after the greeting: the first prompt, the
// commands' output, and the halt texts.
std::string after_greeting(const RunResult& r) {
    // The first match counts, so a later repeat of the hint in the session would stay in the
    // compared text.
    std::size_t at = r.out.find(kHelpHint);
    // Without the hint the whole output comes back behind a marker, so the comparison in the
    // calling test fails and its message shows what was printed instead.
    if (at == std::string::npos) return "(no greeting) " + r.out;
    // sizeof counts the closing NUL of the array; the - 1 makes the result start right behind the
    // hint's last line break, at the first prompt.
    return r.out.substr(at + sizeof kHelpHint - 1);
}

// Runs commands after a first run (or a sign-in, on an existing image) and halt.
std::string session(const TempDir& dir, const std::string& commands, const char* start = kFirstRun) {
    // The three pieces are joined as they stand, so commands must end with a line break or a
    // closed write, or halt would run into the last word. A write left without its '#' would take
    // halt as content.
    RunResult r = run_korvel(dir.path, start + commands + "halt\n\n");
    // A bad exit status is reported together with the error output but does not stop the test, so
    // the caller still compares what was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return after_greeting(r);
}

// Times of creation depend on the clock of the run.
std::string mask_times(const std::string& s) {
    // The pattern takes times such as "Mon Jan 05 10:20:30 2024": the day of the month needs two
    // digits, and one padded with a blank would stay unmasked and fail the comparison. Being
    // static, the expression is built once for all calls.
    static const std::regex time_text("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    return std::regex_replace(s, time_text, "<time>");
}

// Runs mkdir, rmdir, cd and dir through their successes and refusals in one session, so each
// answer depends on the commands before it. Files and directories share one set of names: mkdir f
// is refused because a file f exists.
TEST(FsTranscript, DirectoryCommands) {
    TempDir dir;
    // p can be removed only once it is empty: the first rmdir p is refused because of q, and the
    // second succeeds after q is gone. The last line holds two commands, since a blank separates
    // them as well as a line break does, and so gives two listings.
    std::string out = session(dir,
                              "mkdir p\nmkdir p\nmkdir a\\b\nmkdir .\nmkdir ..\nmkdir abcdefghi\n"
                              "mkdir abcdefghijklmnopqrstuvwxyz\ncreate f\nmkdir f\n"
                              "rmdir zz\nrmdir .\nrmdir f\ncd p\nmkdir q\ncd ..\nrmdir p\n"
                              "dir\ncd p\nrmdir q\ncd ..\nrmdir p\ndir dir\n");
    // The listing while both p and f exist. The entries "." and ".." carry no time and are left
    // out of the totals, which gives one file and one directory.
    const std::string listing_two =
        "\t\t\t\t.\t\t<DIR>\t\n"
        "\t\t\t\t..\t\t<DIR>\t\n"
        "<time>\tp\t\t<DIR>\t\n"
        "<time>\tf\t0\t\t\n"
        "\n\t\t  total file number:\t1\n"
        "\t\ttotal direct number:\t1\n";
    // The listing after p is removed: its row is gone and the directory total falls to 0, while f
    // keeps its row.
    const std::string listing_one =
        "\t\t\t\t.\t\t<DIR>\t\n"
        "\t\t\t\t..\t\t<DIR>\t\n"
        "<time>\tf\t0\t\t\n"
        "\n\t\t  total file number:\t1\n"
        "\t\ttotal direct number:\t0\n";
    // A successful cd prints nothing, so two prompts stand side by side, as in "Root:>Root:\p>".
    // The other texts are compared with their exact spelling and blanks, which differ between
    // commands even for similar refusals.
    EXPECT_EQ(mask_times(out),
              "Root:>Successfully make dircet! \n"
              "Root:>Error:\n The name is already in the direct ! \n"
              "Root:>Error:\n \\ can not in the name of a direct ! \n"
              "Root:>Error: \n '..' or '.' can not as the name of the direct!\n"
              "Root:>Error: \n '..' or '.' can not as the name of the direct!\n"
              "Root:>Error:\n The length of name is to long! \n"
              "Root:>Error:\n The length of name is to long! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Error:\n The name is already in the direct ! \n"
              "Root:>Error:\n The direct is not exist! \n"
              "Root:>Error:\n The direct is not exist! \n"
              "Root:>Error:\n The remove is not direct ! \n"
              "Root:>Root:\\p>Successfully make dircet! \n"
              "Root:\\p>Root:>Error:\nThe direct has son direct ,please first remove the son dircct!\n"
              "Root:>" + listing_two +
              "Root:>Root:\\p>Successfully remove dircet! \n"
              "Root:\\p>Root:>Successfully remove dircet! \n"
              "Root:>" + listing_one + "Root:>" + listing_one + "Root:>" + kHalted);
}

// A directory has room for 15 named entries beside "." and "..". The names d0 to d14 fill it, and
// the sixteenth is refused for a directory and for a file alike.
TEST(FsTranscript, AFullDirectory) {
    TempDir dir;
    std::string commands;
    for (int i = 0; i < 15; i++) commands += "mkdir d" + std::to_string(i) + "\n";
    // x is short and not yet in use, so a full directory is the one reason left for both refusals.
    std::string out = session(dir, commands + "mkdir x\ncreate x\n");
    std::string expected;
    for (int i = 0; i < 15; i++) expected += "Root:>Successfully make dircet! \n";
    EXPECT_EQ(out, expected +
                       "Root:>Error:\n The direct item is already full ! \n"
                       "Root:>Error: \n The direct item is already full !\n"
                       "Root:>" + kHalted);
}

// Follows a file through create, open, close and del, then reaches the limit of five open files.
// An open file cannot be deleted, and a directory can be neither opened nor deleted with del.
TEST(FsTranscript, FileCommands) {
    TempDir dir;
    // f is closed and deleted before the second half, so it takes none of the five places. a, b,
    // c, e and g fill them; opening h is refused, and so is create x, although it opens nothing.
    // The last close runs inside d and still finds a, which lies in the root, so closing does not
    // depend on the current directory.
    std::string out = session(dir,
                              "create f\ncreate f\ncreate abcdefghi\ncreate abcdefghijklmnopqrstuvwxyz0123\n"
                              "open zz\nopen f\nopen f\nmkdir d\nopen d\ndel d\ndel f\n"
                              "close f\nclose f\ndel f\ndel f\n"
                              "create a\ncreate b\ncreate c\ncreate e\ncreate g\ncreate h\n"
                              "open a\nopen b\nopen c\nopen e\nopen g\nopen h\ncreate x\n"
                              "cd d\nclose a\n");
    EXPECT_EQ(out,
              "Root:>Successfully create a file! \n"
              "Root:>Error: \n The name is already in the direct !\n"
              "Root:>Error: \n The length is too long !\n"
              "Root:>Error: \n The length is too long !\n"
              "Root:>Error: \n The open file not existed! \n"
              "Root:>Successfully opened! \n"
              "Root:>Error: \n The file have already opened! \n"
              "Root:>Successfully make dircet! \n"
              "Root:>Error: \n It is a direct,can not open for read or write! \n"
              "Root:>Error:\n The delete is not file ! \n"
              "Root:>Error:\n The file is opened,please first close it ! \n"
              "Root:>Successfully closed! \n"
              "Root:>Error:\n The file is not opened ! \n"
              "Root:>Successfully delete! \n"
              "Root:>Error:\n The file not exit! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Successfully opened! \n"
              "Root:>Successfully opened! \n"
              "Root:>Successfully opened! \n"
              "Root:>Successfully opened! \n"
              "Root:>Successfully opened! \n"
              "Root:>Error: \n The number of open file is too much! \n"
              "Root:>Error: \n The number of openfile is too much !\n"
              "Root:>Root:\\d>Successfully closed! \n"
              "Root:\\d>" + kHalted);
}

// Content begins right behind the file name and ends before '#', so the line break or blank after
// the name is stored too. What follows '#' on the same line is read as the next command.
TEST(FsTranscript, WriteAndRead) {
    TempDir dir;
    // The first write is refused before any content is read, so the open f behind it runs as a
    // command. The accepted writes then append "\nhello" (6 bytes) and " more text" (10 bytes),
    // which gives the size 16 in both listings.
    std::string out = session(dir,
                              "create f\ncreate closed\nwrite f\nopen f\nwrite f\nhello#\n"
                              "read f\nwrite f more text#dir\nread f\n"
                              "read closed\nread zz\nwrite closed\nwrite zz\ndir\n");
    // The line break after "The content is :" is the stored first byte of f and no part of the
    // message. The second read shows both writes joined, since a write continues at the end of the
    // earlier one.
    EXPECT_EQ(mask_times(out),
              "Root:>Successfully create a file! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Error:\n The  file is not opened! \n"
              "Root:>Successfully opened! \n"
              "Root:>Please input the file content(input '#' to end):\n"
              "Successfully write! \n"
              "Root:>Successfully read! \n The content is :\nhello\t\n"
              "Root:>Please input the file content(input '#' to end):\n"
              "Successfully write! \n"
              "Root:>"  // the dir behind the '#'
              "\t\t\t\t.\t\t<DIR>\t\n"
              "\t\t\t\t..\t\t<DIR>\t\n"
              "<time>\tf\t16\t\t\n"
              "<time>\tclosed\t0\t\t\n"
              "\n\t\t  total file number:\t2\n"
              "\t\ttotal direct number:\t0\n"
              "Root:>Successfully read! \n The content is :\nhello more text\t\n"
              "Root:>Error:\n The file is not opened!\t\n"
              "Root:>Error:\n The file is not exsited!\t\n"
              "Root:>Error:\n The  file is not opened! \n"
              "Root:>Error:\n The file is not existed! \n"
              "Root:>"  // the dir after the refused write runs as a command
              "\t\t\t\t.\t\t<DIR>\t\n"
              "\t\t\t\t..\t\t<DIR>\t\n"
              "<time>\tf\t16\t\t\n"
              "<time>\tclosed\t0\t\t\n"
              "\n\t\t  total file number:\t2\n"
              "\t\ttotal direct number:\t0\n"
              "Root:>" + kHalted);
}

// A write of the same name open in another directory is refused; the file
// of the other directory keeps its content.
TEST(FsTranscript, TheSameNameOpenInAnotherDirectory) {
    TempDir dir;
    // Only the f of the root is open when sub gets its own f. After the refused write, read f runs
    // as a command and is refused as well. Back in the root, f can be read without a new open, so
    // changing the directory closes nothing.
    std::string out = session(dir,
                              "mkdir sub\ncreate f\nopen f\nwrite f\nroot#\ncd sub\ncreate f\n"
                              "write f\nread f\ncd ..\nread f\n");
    EXPECT_EQ(out,
              "Root:>Successfully make dircet! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Successfully opened! \n"
              "Root:>Please input the file content(input '#' to end):\nSuccessfully write! \n"
              "Root:>Root:\\sub>Successfully create a file! \n"
              "Root:\\sub>Error:\n The  file is not opened! \n"
              "Root:\\sub>Error:\n The file is not opened!\t\n"
              "Root:\\sub>Root:>Successfully read! \n The content is :\nroot\t\n"
              "Root:>" + kHalted);
}

// A refused cd leaves the prompt as it was, so each prompt shows where the next relative path
// starts.
TEST(FsTranscript, CdMessagesAndThePathInThePrompt) {
    TempDir dir;
    std::string out = session(dir,
                              "mkdir p\ncreate f\ncd p\nmkdir q\ncd\n\\p\\q\ncd ..\ncd ..\ncd ..\n"
                              "cd p\\\\q\ncd f\ncd zz\ncd f\\q\ncd \\\\\ncd p\\q\\\ncd \\\n"
                              "cd pppppppppppppppppppp\ncd p\\..\ncd ..\ncd \\p\\q\\..\\..\n");
    // After cd p\.. the prompt reads "Root:\p\.." although the current directory is the root, and
    // the next cd .. leaves that text alone. The last path is refused because ".." may stand only
    // as its last component.
    EXPECT_EQ(out,
              "Root:>Successfully make dircet! \n"
              "Root:>Successfully create a file! \n"
              "Root:>Root:\\p>Successfully make dircet! \n"
              "Root:\\p>Root:\\p\\q>Root:\\p>Root:>Root:>"
              "Error:\nThe '\\' is too much !\n"
              "Root:>Error:\nThe opened is not direct!\n"
              "Root:>Error:\n The path no correct!\n"
              "Root:>Error:\nThe opened is not direct!\n"
              "Root:>Error:\nThe '\\' is too much !\n"
              "Root:>Root:\\p\\q>Root:>"
              "Error:\n The path no correct!\n"
              "Root:>Root:\\p\\..>Root:\\p\\..>Error:\n The path no correct!\n"
              "Root:\\p\\..>" + kHalted);
}

// Argument words are not cut at any length: a path of 19 characters is
// followed whole, and long names get the refusals of their commands.
TEST(FsTranscript, LongArgumentWordsReachTheCommandsWhole) {
    TempDir dir;
    // The current directory at the end is empty, so a 16-character name cut to its first 8 would
    // let mkdir succeed; the refusal shows that the whole word arrived.
    std::string out = session(dir,
                              "mkdir abcdefgh\ncd abcdefgh\nmkdir abcdefgh\ncd \\\n"
                              "cd \\abcdefgh\\abcdefgh\\\nmkdir abcdefghabcdefgh\n"
                              "rmdir abcdefghabcdefgh\nwrite abcdefghabcdefgh\n");
    EXPECT_EQ(out,
              "Root:>Successfully make dircet! \n"
              "Root:>Root:\\abcdefgh>Successfully make dircet! \n"
              "Root:\\abcdefgh>Root:>Root:\\abcdefgh\\abcdefgh>"
              "Error:\n The length of name is to long! \n"
              "Root:\\abcdefgh\\abcdefgh>Error:\n The direct is not exist! \n"
              "Root:\\abcdefgh\\abcdefgh>Error:\n The file is not existed! \n"
              "Root:\\abcdefgh\\abcdefgh>" + kHalted);
}

// A name word holding a NUL byte names nothing: it is not cut at the NUL.
TEST(FsTranscript, AWordWithANulByteNamesNothing) {
    TempDir dir;
    // The length 5 is needed: without it the string would end at the NUL and hold just "ab".
    std::string nul_word = std::string("ab\0cd", 5);
    // ab exists and is open, so a word cut at the NUL would give other answers: create would find
    // the name in use, open would find it already open, read would succeed and del would ask for a
    // close first.
    std::string out = session(dir, "create ab\nopen ab\ncreate " + nul_word + "\nopen " + nul_word +
                                       "\nread " + nul_word + "\ndel " + nul_word + "\n");
    EXPECT_EQ(out,
              "Root:>Successfully create a file! \n"
              "Root:>Successfully opened! \n"
              "Root:>Error: \n The length is too long !\n"
              "Root:>Error: \n The open file not existed! \n"
              "Root:>Error:\n The file is not exsited!\t\n"
              "Root:>Error:\n The file not exit! \n"
              "Root:>" + kHalted);
}

// Content lives in the image from halt to the next start; the position of a
// file opened again is its stored size.
TEST(FsTranscript, ContentSurvivesHaltAndANewStart) {
    TempDir dir;
    std::string text(200000, 'k');  // longer than any fixed buffer for content
    for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = '\n';
    // The blank after the name is the first byte of the content, so f holds 200,001 bytes. The
    // line breaks inside the text do not end it; only '#' does.
    session(dir, "create f\nopen f\nwrite f " + text + "#\n");
    // f has to be opened again and the open succeeds, so the list of open files does not outlive
    // halt. The second write adds "\nmore" behind the stored text instead of starting at the
    // front.
    std::string out = session(dir, "open f\nread f\nwrite f\nmore#\nread f\n", kSignIn);
    EXPECT_EQ(out,
              "Root:>Successfully opened! \n"
              "Root:>Successfully read! \n The content is : " + text + "\t\n"
              "Root:>Please input the file content(input '#' to end):\nSuccessfully write! \n"
              "Root:>Successfully read! \n The content is : " + text + "\nmore\t\n"
              "Root:>" + kHalted);
}

// One write of the whole free disk (10,401,792 bytes), then every command
// that needs a block is refused, and a read gives the content back.
TEST(FsTranscript, AWriteThatFillsTheDisk) {
    TempDir dir;
    // This is every byte from the first data block to the end of the image, so the block f already
    // got from create has to hold content as well.
    const std::size_t all = std::size_t(kBlockCount - kFirstDataBlock) * kBlockSize;
    std::string text(all - 1, 'w');  // the line break after the name is the first byte
    for (std::size_t i = 4096; i < text.size(); i += 4096) text[i] = '\n';
    // The second write takes its text up to '#' before it is refused, so x is not run as a command
    // and mkdir d follows directly.
    std::string out = session(dir, "create f\nopen f\nwrite f\n" + text +
                                       "#write f\nx#mkdir d\ncreate g\nread f\n");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of some 10 MB; the
    // first 400 characters are shown instead. The last read also proves that the refused write
    // left f unchanged.
    EXPECT_TRUE(out ==
                "Root:>Successfully create a file! \n"
                "Root:>Successfully opened! \n"
                "Root:>Please input the file content(input '#' to end):\nSuccessfully write! \n"
                "Root:>Please input the file content(input '#' to end):\n"
                "Error:\n The disk size is not enough! \n"
                "Root:>Error: \n The disk space is full!\n"
                "Root:>Error: \n The disk space is full!\n"
                "Root:>Successfully read! \n The content is :\n" + text + "\t\n"
                "Root:>" + kHalted)
        << out.substr(0, 400);
}

// A text longer than the disk is not held beyond what the disk could take,
// but its first NUL byte still ends it there.
TEST(FsTranscript, ATextLongerThanTheDiskIsStoredUpToItsFirstNul) {
    TempDir dir;
    // One byte more than all blocks of the image together, so it cannot fit even without counting
    // the blocks in use.
    const std::string beyond(std::size_t(kBlockCount) * kBlockSize + 1, 'z');
    // The first write stores just "\nab", the 3 bytes before the NUL, and succeeds despite its
    // length. The second holds no NUL, so its full length counts and it is refused, and the read
    // still shows ab alone.
    std::string out = session(dir, "create f\nopen f\nwrite f\nab" + std::string(1, '\0') + beyond +
                                       "#write f " + beyond + "#read f\n");
    EXPECT_TRUE(out ==
                "Root:>Successfully create a file! \n"
                "Root:>Successfully opened! \n"
                "Root:>Please input the file content(input '#' to end):\nSuccessfully write! \n"
                "Root:>Please input the file content(input '#' to end):\n"
                "Error:\n The disk size is not enough! \n"
                "Root:>Successfully read! \n The content is :\nab\t\n"
                "Root:>" + kHalted)
        << out.substr(0, 400);
}

// Content counts only once its '#' has been read: when the input ends first, the program stops
// with a failure status and the image stays as it was.
TEST(FsTranscript, InputEndingInsideAWriteAppendsNothing) {
    TempDir dir;
    session(dir, "create f\nopen f\nwrite f\nkept#\n");
    std::string image = read_file(dir.file("disk.dat"));
    // session cannot be used here, since it would append halt to the open content and expect exit
    // status 0.
    RunResult r = run_korvel(dir.path, std::string(kSignIn) + "open f\nwrite f\nlost");
    EXPECT_NE(r.status, 0);
    // The whole image is compared, so neither the sign-in, the open nor the broken write may
    // change a byte of it. EXPECT_TRUE keeps the binary data out of a failure message.
    EXPECT_TRUE(read_file(dir.file("disk.dat")) == image);
    // A further start shows that the image is still usable and that f holds the first text alone.
    std::string out = session(dir, "open f\nread f\n", kSignIn);
    EXPECT_EQ(out,
              "Root:>Successfully opened! \n"
              "Root:>Successfully read! \n The content is :\nkept\t\n"
              "Root:>" + kHalted);
}

}  // namespace

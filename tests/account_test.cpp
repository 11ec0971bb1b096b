// The account files, their scrambling, the dialogue and the sign-in check,
// each run over an in-memory console in a directory of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "account/account.h"
#include "os/console.h"
#include "os/storage.h"
#include "support.h"

namespace {

// Fixture that gives each test a fresh directory and console. The account code opens date1.dat and
// date2.dat by relative name, so the working directory of the process decides which account a test
// sees.
class Account : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test writes account files into
    // whatever directory the process was started in.
    void SetUp() override { ASSERT_EQ(chdir(dir.path.c_str()), 0); }
    void TearDown() override {
        // Disarms the injected file failure even when a test returned early on a failed ASSERT;
        // the setting belongs to the process and would otherwise reach the next test.
        file_fail_operation(0, false);
        // Leaves the directory before the dir member is destroyed.
        chdir("/");
    }

    // Runs fn over a console fed with input; returns its result, output in out.
    template <typename Fn>
    int run(const std::string& input, Fn fn) {
        // Reopening also drops the output of the run before, so con.out holds the text of the
        // latest run alone.
        console_open_memory(con, input);
        return code(fn(con));
    }

    // Builds the expected content of an account file: the text, then zero bytes up to kRecordSize,
    // so "admin" is followed by 45 zeros. The text must not be longer than a record, or the result
    // grows past it.
    std::string record(const std::string& text) {
        std::string r(kRecordSize, '\0');
        r.replace(0, text.size(), text);
        return r;
    }

    TempDir dir;
    Console con;
};

TEST_F(Account, ScramblingIsAnXorWithThePosition) {
    UserRecord rec{};
    std::memcpy(rec.text, "abc", 3);
    scramble_password(rec);
    // Worked out: 61^0 = 61, 62^1 = 63, 63^2 = 61 in hex. The fourth byte stays 0 instead of
    // becoming 0^3 = 3, so the zeros behind the text are left alone. The explicit length 4 brings
    // that byte into the comparison.
    EXPECT_EQ(std::string(rec.text, 4), std::string("\x61\x63\x61\x00", 4));
    unscramble_password(rec);
    EXPECT_STREQ(rec.text, "abc");
}

TEST_F(Account, CreateUserWritesTwoRecordsOfFiftyBytesReadableByTheOwnerOnly) {
    ASSERT_EQ(run("admin\nabc\nabc\n", create_user), 1);
    // The typed name does not appear in the output, while the password leaves one star per
    // character and a line break.
    EXPECT_EQ(con.out,
              "Please input the user name you want.\nuser:Please input the password.\npassword:***\n"
              "please input the password again.\npassword:***\n");
    EXPECT_EQ(read_file("date1.dat"), record("admin"));
    EXPECT_EQ(read_file("date2.dat"), record("\x61\x63\x61"));
    struct stat st;
    ASSERT_EQ(stat("date1.dat", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Account, TheDialogueAsksAgainUntilBothTextsAreRight) {
    // One character over the limit: 49 characters and the closing zero fill a record of 50 bytes.
    std::string long_text(50, 'n');
    // Four rounds: passwords that differ in case, a name too long, a password too long, then root
    // with an empty password, which is accepted. Each round starts again at the name, and the
    // lengths are judged after both passwords were typed.
    std::string input = "a\npw\npW\n" + long_text + "\npw\npw\nb\n" + long_text + "\n" + long_text +
                        "\nroot\n\n\n";
    ASSERT_EQ(run(input, create_user), 1);
    const std::string pass =
        "Please input the user name you want.\nuser:Please input the password.\npassword:";
    std::string again = "please input the password again.\npassword:";
    EXPECT_EQ(con.out, pass + "**\n" + again + "**\nPassword input error!\n" +
                       pass + "**\n" + again + "**\n"
                       "Error:\n The user name is too long (at most 49 characters)!\n" +
                       pass + std::string(50, '*') + "\n" + again + std::string(50, '*') + "\n" +
                       "Error:\n The password is too long (at most 49 characters)!\n" +
                       pass + "\n" + again + "\n");
    EXPECT_EQ(read_file("date1.dat"), record("root"));
    EXPECT_EQ(read_file("date2.dat"), record(""));  // the empty password: fifty zero bytes
}

TEST_F(Account, SignInComparesWholeTextsOnly) {
    ASSERT_EQ(run("admin\nsecret\nsecret\n", create_user), 1);
    struct Case {
        const char* input;
        int result;
    } cases[] = {
        {"admin\nsecret\n", 1},  {"admin\nsecre\n", 0},  {"admin\nsecrets\n", 0},
        {"Admin\nsecret\n", 0},  {"admi\nsecret\n", 0},  {"admin\n\n", 0},
    };
    // Each call makes a single attempt: a second question after a wrong pair would run out of
    // input and give -2 instead of 0.
    for (const Case& c : cases) EXPECT_EQ(run(c.input, check_user), c.result) << c.input;
    EXPECT_EQ(run("admin\n", check_user), -2);  // the input ended inside the password
}

TEST_F(Account, APasswordWithAByteEqualToItsPositionSignsInWhenTypedWhole) {
    // Byte 1 is the code 1, stored as a zero byte.
    std::string pw = std::string("a") + '\x01' + "bc";
    ASSERT_EQ(run("u\n" + pw + "\n" + pw + "\n", create_user), 1);
    EXPECT_EQ(read_file("date2.dat")[1], '\0');
    EXPECT_EQ(run("u\n" + pw + "\n", check_user), 1);
    // The stored record has a zero at index 1, so a comparison ending at the first zero byte would
    // accept "a" alone.
    EXPECT_EQ(run("u\na\n", check_user), 0);
}

TEST_F(Account, DamagedAccountFilesAreRefusedTries) {
    ASSERT_EQ(run("admin\nsecret\nsecret\n", create_user), 1);
    std::string good_name = read_file("date1.dat");
    write_file("date1.dat", "admin");  // shorter than a record
    EXPECT_EQ(run("admin\nsecret\n", check_user), 0);
    write_file("date1.dat", std::string(kRecordSize, 'a'));  // no zero byte
    // The typed name equals all the stored bytes, yet it is refused, because a record without a
    // closing zero is not a valid text.
    EXPECT_EQ(run(std::string(kRecordSize, 'a') + "\nsecret\n", check_user), 0);
    // Puts the good name back so that the missing password file is the sole cause of the -1.
    // Unreadable content counts as a failed try (0), a missing file as an error of its own.
    write_file("date1.dat", good_name);
    unlink("date2.dat");
    EXPECT_EQ(run("admin\nsecret\n", check_user), -1);
    EXPECT_EQ(con.out, "");  // asks nothing
}

TEST_F(Account, ChangingThePassword) {
    ASSERT_EQ(run("admin\nsecret\nsecret\n", create_user), 1);
    EXPECT_EQ(run("admin\nwrong\n", change_password), 3);  // refused
    EXPECT_EQ(con.out,
              "Please input current user and password \nuser:password:*****\n"
              "User name or password error!\nERRPR:can not change the user and password\n");
    // The first two lines sign in with the current account; the other three answer the same
    // questions as create_user.
    EXPECT_EQ(run("admin\nsecret\nroot\nx\nx\n", change_password), 1);
    EXPECT_NE(con.out.find("password:*\nSuccessfully change the user name or password!\n"),
              std::string::npos);
    EXPECT_EQ(run("root\nx\n", check_user), 1);
}

TEST_F(Account, AFailedSaveLeavesBothFilesAsTheyWere) {
    ASSERT_EQ(run("admin\nsecret\nsecret\n", create_user), 1);
    const std::string name = read_file("date1.dat"), password = read_file("date2.dat");
    // Restarts the count, so that file_operation_count below covers just the next run. That run
    // types the same answers as the runs in the loop, which makes its count the right upper bound
    // for n.
    file_fail_operation(0, false);
    ASSERT_EQ(run("root\nnew\nnew\n", create_user), 1);
    long operations = file_operation_count();
    ASSERT_EQ(run("admin\nsecret\nsecret\n", create_user), 1);  // back to the first account
    for (bool persistent : {false, true}) {
        // Fails the save at its first operation, then its second, up to the last. Every position
        // must return 0 and leave the old name and password together, since a new name beside an
        // old password would lock the user out.
        for (long n = 1; n <= operations; n++) {
            file_fail_operation(n, persistent);
            EXPECT_EQ(run("root\nnew\nnew\n", create_user), 0) << n;
            // Disarmed before the files are read back, so the checks run with no failure pending.
            file_fail_operation(0, false);
            EXPECT_EQ(read_file("date1.dat"), name) << n;
            EXPECT_EQ(read_file("date2.dat"), password) << n;
        }
    }
    EXPECT_EQ(count_entries(dir.path), 2);  // no temporary file left behind
}

}  // namespace

// The user account: two 50-byte files, date1.dat with the user name and
// date2.dat with the password scrambled, the dialogue that creates or
// replaces them, the sign-in check and the chpasswd command.
#pragma once

#include <string>

struct Console;

constexpr int kRecordSize = 50;       // bytes of a UserRecord and of each account file
constexpr int kRecordTextMax = 49;    // longest user name or password

// A text of at most 49 bytes, a zero byte, zero bytes up to byte 49.
struct UserRecord {
    char text[kRecordSize];
};
static_assert(sizeof(UserRecord) == kRecordSize);

// The account files, in the working directory.
inline constexpr char kNameFileName[] = "date1.dat";
inline constexpr char kPasswordFileName[] = "date2.dat";

// Puts the account files back in step after a crash during their
// replacement: both old or both new. Called at start, before they are used.
// False when a marker there was not one Korvel writes: it was ignored, and
// no account file was touched on its word.
bool recover_account_files();

// XOR of each byte before the terminating zero with its position (0 to 49).
void scramble_password(UserRecord& rec);
// Undoes it up to the first zero byte of the stored record.
void unscramble_password(UserRecord& rec);

// Reads keys without echo up to Enter, showing one "*" per key and a line
// break at the end. The text ends at the first zero key; it may be of any
// length (callers refuse what does not fit a record): a text longer than a
// record is held as its first 50 bytes and a 64-bit digest of the whole: still
// too long, and told apart from any other such text. False, with nothing
// shown after the stars, when the input ends before Enter, or when Ctrl-C
// cancelled the read (os/console: console_set_cancellable); the dialogues
// then give their kInputEnded and console_take_stop says it was a cancel.
bool read_masked(Console& con, std::string& password);

enum class CreateUserResult : int {
    kCannotWrite = 0,   // an account file cannot be written
    kCreated = 1,
    kInputEnded = 2,    // standard input ended in the dialogue
};

enum class CheckUserResult : int {
    kRefused = 0,       // the name or the password does not match
    kAccepted = 1,
    kUnreadable = -1,   // an account file cannot be read; nothing was asked
    kInputEnded = -2,   // standard input ended in the dialogue
};

enum class ChangePasswordResult : int {
    kChanged = 1,       // each outcome's line was printed
    kInputEnded = 2,
    kRefused = 3,       // the current user name or password did not match (or could not be read)
    kNotWritten = 4,    // an account file could not be written
};

// Asks for a user name and the password twice, again and again until the two
// passwords agree and both texts fit, then replaces both files together.
CreateUserResult create_user(Console& con);

// Asks for the user name and password and compares them with the files.
CheckUserResult check_user(Console& con);

// The chpasswd command: check_user, then create_user when accepted.
ChangePasswordResult change_password(Console& con);

#include "account/account.h"

#include <cstdint>
#include <cstring>

#include "os/console.h"
#include "os/storage.h"

namespace {

constexpr unsigned kAccountMode = 0600;

// FNV-1a, 64 bits: tells apart two typed texts too long to hold.
constexpr uint64_t kDigestStart = 14695981039346656037ull;
constexpr uint64_t kDigestPrime = 1099511628211ull;

// The text up to its first zero byte, as the C-string readers of the files see it.
std::string until_zero(const std::string& s) { return s.substr(0, std::strlen(s.c_str())); }

UserRecord record_of(const std::string& text) {
    UserRecord rec{};
    std::memcpy(rec.text, text.data(), text.size());
    return rec;
}

// A stored record is usable when the file held all 50 bytes and its text ends.
bool read_record(const char* path, UserRecord& rec, bool* usable) {
    std::size_t got = 0;
    if (!file_read_prefix(path, rec.text, sizeof rec.text, &got)) return false;
    *usable = got == sizeof rec.text && std::memchr(rec.text, 0, sizeof rec.text) != nullptr;
    return true;
}

}  // namespace

bool recover_account_files() {
    return file_recover_pair(kNameFileName, kPasswordFileName) == RecoverPairResult::kOk;
}

void scramble_password(UserRecord& rec) {
    std::size_t n = strnlen(rec.text, sizeof rec.text);
    for (std::size_t i = 0; i < n; i++) rec.text[i] = static_cast<char>(rec.text[i] ^ static_cast<char>(i));
}

void unscramble_password(UserRecord& rec) {
    for (std::size_t i = 0; i < sizeof rec.text && rec.text[i] != 0; i++)
        rec.text[i] = static_cast<char>(rec.text[i] ^ static_cast<char>(i));
}

namespace {

// The keys of a masked read up to Enter; false when the input ends or
// Ctrl-C cancels the read.
bool read_masked_keys(Console& con, std::string& password) {
    password.clear();
    std::size_t length = 0;
    uint64_t digest = kDigestStart;
    bool ended = false;  // a zero key ends the text; the keys after it only show a "*"
    for (int key = read_key(con); key != kKeyEnter; key = read_key(con)) {
        if (key == kKeyEnd) return false;
        if (key == kKeyInterrupted) {  // Ctrl-C: the dialogue is cancelled
            password.clear();
            return false;
        }
        put(con, "*");
        if (ended || key == 0) {
            ended = true;
            continue;
        }
        if (password.size() < kRecordSize) password.push_back(static_cast<char>(key));
        digest = (digest ^ static_cast<unsigned char>(key)) * kDigestPrime;
        length++;
    }
    put(con, "\n");
    if (length > kRecordSize) password.append(reinterpret_cast<const char*>(&digest), sizeof digest);
    return true;
}

}  // namespace

bool read_masked(Console& con, std::string& password) {
    hold_key_mode(con);
    bool whole = read_masked_keys(con, password);
    release_key_mode(con);
    return whole;
}

CreateUserResult create_user(Console& con) {
    std::string name, first, second;
    for (;;) {
        put(con, "Please input the user name you want.\n");
        put(con, "user:");
        // Kept to a record's size: a name that long is refused whatever follows.
        if (!read_word(con, name, kRecordSize)) return CreateUserResult::kInputEnded;
        name = until_zero(name);
        put(con, "Please input the password.\n");
        put(con, "password:");
        if (!read_masked(con, first)) return CreateUserResult::kInputEnded;
        put(con, "please input the password again.\n");
        put(con, "password:");
        if (!read_masked(con, second)) return CreateUserResult::kInputEnded;
        if (name.size() > kRecordTextMax) {
            put(con, "Error:\n The user name is too long (at most 49 characters)!\n");
        } else if (first != second) {
            put(con, "Password input error!\n");
        } else if (first.size() > kRecordTextMax) {
            put(con, "Error:\n The password is too long (at most 49 characters)!\n");
        } else {
            break;
        }
    }
    UserRecord name_rec = record_of(name);
    UserRecord password_rec = record_of(first);
    scramble_password(password_rec);
    ReplaceResult r = file_replace_pair(kNameFileName, name_rec.text, sizeof name_rec.text,
                                        kPasswordFileName, password_rec.text, sizeof password_rec.text,
                                        kAccountMode);
    return r == ReplaceResult::kOk ? CreateUserResult::kCreated : CreateUserResult::kCannotWrite;
}

// The typed password is scrambled and compared with the whole stored record,
// so that a byte equal to its position (stored as zero) still has to be typed.
CheckUserResult check_user(Console& con) {
    UserRecord stored_name{}, stored_password{};
    bool name_usable = false, password_usable = false;
    if (!read_record(kNameFileName, stored_name, &name_usable)) return CheckUserResult::kUnreadable;
    if (!read_record(kPasswordFileName, stored_password, &password_usable))
        return CheckUserResult::kUnreadable;
    std::string name, password;
    put(con, "user:");
    if (!read_word(con, name, kRecordSize)) return CheckUserResult::kInputEnded;
    name = until_zero(name);
    put(con, "password:");
    if (!read_masked(con, password)) return CheckUserResult::kInputEnded;
    if (!name_usable || !password_usable) return CheckUserResult::kRefused;
    if (name.size() > kRecordTextMax || password.size() > kRecordTextMax) return CheckUserResult::kRefused;
    UserRecord typed = record_of(password);
    scramble_password(typed);
    bool name_ok = name == stored_name.text;
    bool password_ok = std::memcmp(typed.text, stored_password.text, sizeof typed.text) == 0;
    return name_ok && password_ok ? CheckUserResult::kAccepted : CheckUserResult::kRefused;
}

ChangePasswordResult change_password(Console& con) {
    put(con, "Please input current user and password \n");
    CheckUserResult checked = check_user(con);
    if (checked == CheckUserResult::kInputEnded) return ChangePasswordResult::kInputEnded;
    if (checked != CheckUserResult::kAccepted) {
        put(con, "User name or password error!\n");
        put(con, "ERRPR:can not change the user and password\n");
        return ChangePasswordResult::kRefused;
    }
    CreateUserResult created = create_user(con);
    if (created == CreateUserResult::kInputEnded) return ChangePasswordResult::kInputEnded;
    if (created != CreateUserResult::kCreated) return ChangePasswordResult::kNotWritten;
    put(con, "Successfully change the user name or password!\n");
    return ChangePasswordResult::kChanged;
}

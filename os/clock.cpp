/*
 * Converts between seconds and a fixed-width time text, and supplies nonces, the reproducible
 * output time and a sleep. Every conversion to text ends in format_time_text, fed from struct tm
 * fields with 1900 added to the year; parse_time_text goes the other way through mktime. Only
 * local_time_text keeps state, a cached text for each thread.
 */
#include "os/clock.h"

#include <sys/random.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// weekday and month count from 0 (Sunday, January) as in struct tm, but year is the full year.
void format_time_text(int weekday, int month, int day, int hour, int minute, int second,
                      int year, char out[25]) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Clamping keeps the table indexes in bounds and each number within its width; a leap second
    // of 60 is written as 59.
    auto clamp = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
    // "Www Mmm dd hh:mm:ss yyyy", written by hand: a listing shows one per
    // entry, and a formatted print costs many times this.
    auto digits = [](char* at, int v, int width) {
        // Fills from the right, so 7 in width 2 becomes "07".
        for (int i = width - 1; i >= 0; i--, v /= 10) at[i] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(out, kDays[clamp(weekday, 0, 6)], 3);
    out[3] = ' ';
    std::memcpy(out + 4, kMonths[clamp(month, 0, 11)], 3);
    out[7] = ' ';
    digits(out + 8, clamp(day, 1, 31), 2);
    out[10] = ' ';
    digits(out + 11, clamp(hour, 0, 23), 2);
    out[13] = ':';
    digits(out + 14, clamp(minute, 0, 59), 2);
    out[16] = ':';
    digits(out + 17, clamp(second, 0, 59), 2);
    out[19] = ' ';
    digits(out + 20, clamp(year, 0, 9999), 4);
    out[24] = '\0';
}

void local_time_text(char out[25]) {
    // A session makes many entries within one second: the text of the last
    // second asked for is kept, and only a new second is broken down again.
    thread_local time_t last = -1;
    thread_local char last_text[25];
    time_t now = time(nullptr);
    // The second test forces a conversion while last is still -1, even if time() itself returns -1
    // and last_text is empty.
    if (now != last || last == -1) {
        struct tm t {};
        localtime_r(&now, &t);
        format_time_text(t.tm_wday, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                         t.tm_year + 1900, last_text);
        last = now;
    }
    std::memcpy(out, last_text, sizeof last_text);
}

unsigned long long random_nonce() {
    unsigned long long n = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting for the kernel's pool; a failed or
    // short read falls through to the clock.
    if (getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<unsigned long long>(ts.tv_sec) << 32) ^ static_cast<unsigned long long>(ts.tv_nsec) ^
           (static_cast<unsigned long long>(getpid()) << 20);
}

namespace {

// The time text of seconds, broken down by localtime_r or gmtime_r.
void time_text_by(struct tm* (*split)(const time_t*, struct tm*), long long seconds, char out[25]) {
    time_t when = static_cast<time_t>(seconds);
    struct tm t {};
    // A year too large for struct tm makes the split return null; the zeroed fields then print as
    // "Sun Jan 01 00:00:00 1900".
    if (!split(&when, &t)) t = tm{};
    format_time_text(t.tm_wday, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900, out);
}

}  // namespace

void time_text_at(long long seconds, char out[25]) { time_text_by(localtime_r, seconds, out); }

void utc_time_text_at(long long seconds, char out[25]) { time_text_by(gmtime_r, seconds, out); }

SourceDate source_date_epoch(long long* seconds) {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (!text) return SourceDate::kUnset;
    constexpr long long kMost = 253402300799LL;  // Fri Dec 31 23:59:59 9999, UTC
    long long n = 0;
    // A variable that is set but empty is malformed, not unset.
    if (*text == '\0') return SourceDate::kMalformed;
    for (const char* c = text; *c; c++) {
        if (*c < '0' || *c > '9') return SourceDate::kMalformed;
        n = n * 10 + (*c - '0');
        // Checked after each digit, so n is at most kMost before the next multiplication and
        // cannot overflow, however long the text.
        if (n > kMost) return SourceDate::kMalformed;
    }
    *seconds = n;
    return SourceDate::kSet;
}

bool parse_time_text(const char* text, long long* seconds) {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char field[25];
    // Copies 24 bytes whatever they hold, so text must have that many readable.
    std::memcpy(field, text, 24);
    field[24] = '\0';
    char month[4] = {};
    int day = 0, hour = 0, minute = 0, second = 0, year = 0, used = 0;
    // The skipped weekday is neither checked nor counted among the six conversions; used must be
    // 24, so the pattern has to consume the whole field.
    if (std::sscanf(field, "%*3c %3c %2d %2d:%2d:%2d %4d%n", month, &day, &hour, &minute, &second, &year,
                    &used) != 6 || used != 24)
        return false;
    const char* m = std::strstr(kMonths, month);
    // Only offsets divisible by 3 are month starts: "Mar" at 6 gives month 2, while "anF" at 1 is
    // refused.
    if (!m || (m - kMonths) % 3 != 0) return false;
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>((m - kMonths) / 3);
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;  // as the local rules had it then
    time_t when = mktime(&t);
    if (when == static_cast<time_t>(-1)) return false;
    *seconds = static_cast<long long>(when);
    return true;
}

void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // When a signal interrupts it, nanosleep stores the remaining time in t, so the loop waits
    // only for the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

#include "os/clock.h"

#include <sys/random.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>

void format_time_text(int weekday, int month, int day, int hour, int minute, int second,
                      int year, char out[25]) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto clamp = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
    std::snprintf(out, 25, "%s %s %02d %02d:%02d:%02d %04d", kDays[clamp(weekday, 0, 6)],
                  kMonths[clamp(month, 0, 11)], clamp(day, 1, 31), clamp(hour, 0, 23),
                  clamp(minute, 0, 59), clamp(second, 0, 59), clamp(year, 0, 9999));
}

void local_time_text(char out[25]) {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    format_time_text(t.tm_wday, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     t.tm_year + 1900, out);
}

unsigned long long random_nonce() {
    unsigned long long n = 0;
    if (getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<unsigned long long>(ts.tv_sec) << 32) ^ static_cast<unsigned long long>(ts.tv_nsec) ^
           (static_cast<unsigned long long>(getpid()) << 20);
}

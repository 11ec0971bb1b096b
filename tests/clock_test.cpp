// Time texts read back as times: what the mount shows as a file's times.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "os/clock.h"

namespace {

TEST(ClockText, ATimeTextReadsBackAsTheLocalTimeItWasWrittenFor) {
    struct tm t {};
    t.tm_year = 2010 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 3;
    t.tm_isdst = -1;
    long long expected = static_cast<long long>(mktime(&t));
    long long seconds = 0;
    ASSERT_TRUE(parse_time_text("Fri Mar 05 09:07:03 2010", &seconds));
    EXPECT_EQ(seconds, expected);
    char text[25];
    time_text_at(expected, text);
    EXPECT_STREQ(text, "Fri Mar 05 09:07:03 2010");

    for (long long when : {0LL, 86399LL, 1700000000LL, 4102444799LL}) {
        time_text_at(when, text);
        ASSERT_TRUE(parse_time_text(text, &seconds)) << text;
        EXPECT_EQ(seconds, when) << text;
    }
}

// The clock's text is the local time of the second it is asked in, across
// the turn of a second too (the text of the last second is kept).
TEST(ClockText, TheLocalTimeTextFollowsTheClock) {
    time_t start = time(nullptr);
    for (int n = 0; n < 300; n++) {
        time_t before = time(nullptr);
        char text[25];
        local_time_text(text);
        time_t after = time(nullptr);
        char at_before[25], at_after[25];
        time_text_at(before, at_before);
        time_text_at(after, at_after);
        EXPECT_TRUE(std::strcmp(text, at_before) == 0 || std::strcmp(text, at_after) == 0) << text;
        if (before > start + 1) break;  // two turns of a second seen
        sleep_ms(10);
    }
}

TEST(ClockText, EveryFieldIsPaddedToItsWidthAndHeldToItsRange) {
    struct Case {
        int weekday, month, day, hour, minute, second, year;
        const char* text;
    } cases[] = {
        {0, 0, 1, 0, 0, 0, 0, "Sun Jan 01 00:00:00 0000"},
        {6, 11, 31, 23, 59, 59, 9999, "Sat Dec 31 23:59:59 9999"},
        {-1, -5, 0, -2, -3, -4, -1900, "Sun Jan 01 00:00:00 0000"},
        {9, 12, 40, 24, 60, 61, 123456, "Sat Dec 31 23:59:59 9999"},
        {3, 6, 9, 8, 7, 6, 987, "Wed Jul 09 08:07:06 0987"},
    };
    for (const Case& c : cases) {
        char text[25];
        std::memset(text, '?', sizeof text);
        format_time_text(c.weekday, c.month, c.day, c.hour, c.minute, c.second, c.year, text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(ClockText, TextsThatAreNoTimeAreRefused) {
    const char* cases[] = {
        "",                           // an empty entry's time
        "Fri Foo 05 09:07:03 2010",   // no month
        "Fri ar  05 09:07:03 2010",   // not a whole month name
        "Fri Mar 05 09:07:03 20",     // short
        "Fri Mar 05 09-07-03 2010",
        "garbage garbage garbage!",
    };
    for (const char* c : cases) {
        char field[25] = {};
        std::string(c).copy(field, 24);
        long long seconds = 0;
        EXPECT_FALSE(parse_time_text(field, &seconds)) << c;
    }
}

}  // namespace

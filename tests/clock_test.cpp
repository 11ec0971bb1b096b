// Time texts read back as times: what the mount shows as a file's times.
#include <gtest/gtest.h>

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

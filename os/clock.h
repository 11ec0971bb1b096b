// The local clock.
#pragma once

// Fills out with the local time as 24 characters, "Fri Mar 05 09:07:03 2010",
// and a NUL. English names, the day of the month always two digits.
void local_time_text(char out[25]);

// Formats the given broken-down time the same way.
void format_time_text(int weekday, int month, int day, int hour, int minute, int second,
                      int year, char out[25]);

// 64 bits that differ from one call, and one process, to the next: the
// kernel's random source, or the clock and the process id without it.
unsigned long long random_nonce();

// The local time `seconds` after the epoch as such a text.
void time_text_at(long long seconds, char out[25]);

// Reads a text of that form (the first 24 characters of text) as a local
// time; false when it is not one.
bool parse_time_text(const char* text, long long* seconds);

// The UTC time `seconds` after the epoch as such a text: the same text in
// every time zone.
void utc_time_text_at(long long seconds, char out[25]);

// SOURCE_DATE_EPOCH, the time reproducible outputs are to carry.
enum class SourceDate : int {
    kUnset = 0,
    kSet = 1,
    kMalformed = -1,   // set, but not a count of seconds from 0 to 253402300799 (the end of 9999)
};
SourceDate source_date_epoch(long long* seconds);

// Waits ms milliseconds (korvel-img trace --follow, between looks at a file).
void sleep_ms(int ms);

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

// Fixed texts of the shell. The Chinese ones of the help list and the about
// screen are stored as GBK (code page 936) bytes; put_gbk shows them on a
// terminal of another charset.
#pragma once

// 80 "*" and a line break: above and below the banner and the about screen.
extern const char kStarRule[];
// 80 "-" and a line break: above and below the help list.
extern const char kDashRule[];

constexpr int kHelpLineCount = 17;
constexpr int kAboutLineCount = 5;

// The entries of the help list, between its two dash rules. The label and the
// blanks behind it fill 15 columns, so the command words line up.
extern const char* const kHelpLines[kHelpLineCount];

// The lines of the about screen, between its two star rules.
extern const char* const kAboutLines[kAboutLineCount];

// The same in English, for terminals whose messages locale is not Chinese.
// The labels fill 24 columns, so the command words line up.
extern const char* const kHelpLinesEnglish[kHelpLineCount];
extern const char* const kAboutLinesEnglish[kAboutLineCount];


// What korvel --help prints (and, on a wrong option, writes to standard error).
extern const char kUsage[];

// The commands that touch neither directories nor files: calculate, time,
// help, about, and the wipe (format arms it, y carries it out).
#include <charconv>
#include <string>
#include <string_view>

#include "account/account.h"
#include "calc/calc.h"
#include "os/console.h"
#include "os/storage.h"
#include "shell/commands.h"
#include "shell/texts.h"

namespace {

constexpr std::size_t kExpressionKept = 1 << 16;

// English on a terminal that does not ask for Chinese (os/console).
template <int N>
void put_lines(Console& con, const char* const (&chinese)[N], const char* const (&english)[N]) {
    for (int i = 0; i < N; i++) {
        if (con.english_texts) put(con, english[i]);
        else put_gbk(con, chinese[i]);
    }
}

void print_help(Console& con) {
    put(con, kDashRule);
    put_lines(con, kHelpLines, kHelpLinesEnglish);
    put(con, kDashRule);
}

void print_about(Console& con) {
    put(con, kStarRule);
    put_lines(con, kAboutLines, kAboutLinesEnglish);
    put(con, kStarRule);
}

}  // namespace

// The expression is one word; it may stand on the line of the command word.
// Its first 64 KiB are evaluated, which keeps the stacks small. It is read
// into the argument word's buffer, taken once for the session (calculate has
// no argument, so neither the trace nor -e shows that word).
HandlerResult handle_calculate(Shell& sh) {
    put(*sh.con, "Please input the arithmetical expression('='for end)\n");
    std::string& typed = sh.argument_word;
    if (!read_word(*sh.con, typed, kExpressionKept)) return HandlerResult::kInputEnded;
    std::string lines;
    int32_t value = evaluate_expression(typed, lines);
    put(*sh.con, lines);
    char shown[16];  // "%d" and a line break
    char* end = std::to_chars(shown, shown + sizeof shown - 1, value).ptr;
    *end++ = '\n';
    put(*sh.con, std::string_view(shown, static_cast<std::size_t>(end - shown)));
    sh.refused = !lines.empty();  // the evaluator writes error lines only
    return HandlerResult::kPromptNext;
}

HandlerResult handle_time(Shell& sh) {
    time_text(sh.fs);
    put(*sh.con, sh.fs.time_text);
    put(*sh.con, "\n");
    return HandlerResult::kPromptNext;
}

HandlerResult handle_help(Shell& sh) {
    print_help(*sh.con);
    return HandlerResult::kPromptNext;
}

HandlerResult handle_about(Shell& sh) {
    print_about(*sh.con);
    return HandlerResult::kPromptNext;
}

// Only arms the wipe and prints no prompt: the command loop reads the next
// command word, and only the command y wipes.
HandlerResult handle_format(Shell& sh) {
    put(*sh.con,
        "WARNING!\n"
        "If you format the system,all the user date you hava save will distroy.\n"
        "After format,the syatem will be a new one without any user date.\n"
        "After format,the system will turn off and exit!\n"
        "Be careful to do the next step!.\n"
        "Are sure to format?(y/n)");
    sh.format_armed = true;
    sh.outcome = "asks: Are sure to format?(y/n)";
    return HandlerResult::kNoPromptNext;
}

// Removes the image and both account files and ends without saving, so the
// next start takes the first-run path. A file that cannot be removed is
// passed over. Unarmed, y does nothing.
HandlerResult handle_y(Shell& sh) {
    if (!sh.format_armed) return HandlerResult::kPromptNext;
    int folder = folder_lock(kImageFileName);  // no start sees the files half removed
    file_remove(kImageFileName);
    file_remove(kNameFileName);
    put(*sh.con, "Successfully format! \n");
    file_remove(kPasswordFileName);
    file_close(folder);
    close_disk(sh.disk);
    sh.fs.image = Image{};  // given back unsaved
    sh.outcome = "Successfully format!";
    sh.end_reason = "format: disk.dat and the account were removed";
    put(*sh.con, "Press any key to exit system");
    wait_for_key(*sh.con);
    sh.exit_status = 0;
    return HandlerResult::kEndProgram;
}

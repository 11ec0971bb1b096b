// Signals that end the program: the note on standard error, the signal
// itself as the cause of death, and a save that is never cut short.
#include <gtest/gtest.h>
#include <signal.h>

#include "os/signals.h"

namespace {

TEST(EndingSignals, WaitForTheCriticalSectionAndSayWhetherTheImageWasSaved) {
    struct Case {
        bool saved;
        const char* note;
    } cases[] = {
        {true, "^the save goes on\nkorvel: ended by signal 15; the image was saved\n$"},
        {false, "^the save goes on\nkorvel: ended by signal 15; the image was not saved\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                signals_install(-1);
                begin_critical();
                raise(SIGTERM);  // held until the section ends
                fputs("the save goes on\n", stderr);
                end_critical(c.saved);
                _exit(0);  // not reached
            },
            ::testing::KilledBySignal(SIGTERM), c.note);
    }
}

TEST(EndingSignals, OutsideACriticalSectionEndAtOnce) {
    EXPECT_EXIT(
        {
            signals_install(-1);
            raise(SIGHUP);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "^korvel: ended by signal 1; the image was not saved\n$");
}

TEST(EndingSignals, AnInterruptThatCancelsIsOnlyNoted) {
    EXPECT_EXIT(
        {
            signals_install(-1);
            signals_set_interrupt_cancels(true);
            raise(SIGINT);
            bool once = signals_take_interrupt() && !signals_take_interrupt();
            _exit(once ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "^$");
    EXPECT_EXIT(
        {
            signals_install(-1);
            raise(SIGINT);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "^korvel: ended by signal 2; the image was not saved\n$");
}

}  // namespace

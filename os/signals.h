// Signals: how the program stops, ends or is interrupted.
//
// A signal that ends the program (SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGINT
// unless it cancels, SIGPIPE while a key is read from the terminal) puts the
// terminal back the way it was, writes one line to standard error,
//     korvel: ended by signal N; the image was not saved
// and ends the program by that same signal. Inside a critical section (the
// save) the signal waits for the section to end; the line then says whether
// the image was saved. A stop (SIGTSTP, SIGTTIN, SIGTTOU) puts the terminal
// back for the time of the stop, and the mode the program had set comes back
// when it is continued. SIGPIPE is otherwise ignored (a closed stdout must not
// end a session before halt can save), and so is SIGXFSZ (a file size limit
// makes a save fail, not the program end).
//
// Where SIGINT cancels (at a terminal, from the command loop on), it only
// marks the read in progress as interrupted: the reads of os/console give up
// and signals_take_interrupt() says why.
#pragma once

struct termios;

// Installs the handlers. tty_fd is standard input when it is a terminal, else -1.
void signals_install(int tty_fd);

// While the terminal is in a mode of the program's own: `base` is the mode to
// put back on a stop or an ending, `active` the one to put back after a stop
// (nullptr: take the mode the terminal has when the stop comes).
void signals_terminal_changed(const struct termios* base, const struct termios* active, bool key_read);
void signals_terminal_active(const struct termios* active);
void signals_terminal_restored();

// SIGINT cancels the read in progress instead of ending the program.
void signals_set_interrupt_cancels(bool cancels);

// True once after each SIGINT taken as a cancel.
bool signals_take_interrupt();

// True once after the program was continued from a stop (a line editor
// redraws its line then).
bool signals_take_continued();

// Waits until fd can be read; false when a signal came first, or an
// interrupt or a continue is already waiting to be taken (the check and the
// wait are one step, so that no signal slips in between).
bool signals_wait_readable(int fd);

// Reads up to n bytes from the terminal fd so that no interrupt is missed:
// waits as signals_wait_readable does, then reads through a non-blocking
// descriptor of the same terminal, so that input the terminal dropped in the
// meantime (Ctrl-C drops what was typed) sends it back to waiting instead of
// blocking. Gives the count, 0 at the end, or -1 with errno EINTR when a
// signal came first.
long signals_read_terminal(int fd, void* buf, unsigned long n);

// A critical section: a signal that would end the program waits until
// end_critical, which ends the program then, saying whether the image was saved.
// Sections nest.
void begin_critical();
void end_critical(bool image_saved);

// Ends the program as the signal sig would (terminal back, the line on
// standard error, the signal raised): for a terminal that is found closed.
[[noreturn]] void end_by_signal(int sig);

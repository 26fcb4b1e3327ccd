// The program's console and standard streams. On Windows the station is a GUI program: it has a
// console only when started from one, and a start failure must still reach the operator.
#pragma once

#include <string_view>

namespace pn::app {

// Made first in main, before logging: the log's sink takes the standard-error handle it finds.
// Windows: attaches to the console of the process that started the program, if there is one,
// and points standard output and error at it where the program was not started with them (a
// redirection keeps its file or pipe); sets the console's output code page to UTF-8 (the old one
// comes back on destruction). Ctrl+C and Ctrl+Break in that console are passed over, as they are
// meant for the command in its foreground; its close asks the window to close, and the process
// then ends once shutdown_done is called, or after four fifths of the time that Windows gives a
// program after its console's close (the hung-program time-out, 5 s by default): 4 s by default.
// Elsewhere it does nothing.
class Console final {
  public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    Console(Console&&) = delete;
    Console& operator=(Console&&) = delete;

    // Called once the window's shutdown is done (a fob being provisioned is finished), with the
    // status main returns. Returns when no close of the console waits for it; otherwise that
    // close's handler ends the process with `status`, and this call does not return.
    void shutdown_done(int status) const;

  private:
    unsigned int old_output_code_page_ = 0;  // 0: not changed
};

// True once the console asked the program to end. The window then closes as by its close
// button, so a fob being provisioned is finished first.
bool console_close_requested();

// Writes the line "Error: {what}" to standard error. Where no one would read that (no
// console, standard error not redirected), also shows the same text in a message box.
void report_start_failure(std::string_view title, std::string_view what);

}  // namespace pn::app

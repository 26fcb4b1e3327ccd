// The program's console and standard streams. On Windows the station is a GUI program: it has a
// console only when started from one, and a start failure must still reach the operator.
#pragma once

#include <string_view>

namespace pn::app {

// Made first in main, before logging: the log's sink takes the standard-error handle it finds.
// Windows: attaches to the console of the process that started the program, if there is one,
// and points standard output and error at it unless they were redirected; sets the console's
// output code page to UTF-8 (the old one comes back on destruction); turns a Ctrl+C, Ctrl+Break
// or close of that console into a close request. Elsewhere it does nothing.
class Console final {
  public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    Console(Console&&) = delete;
    Console& operator=(Console&&) = delete;

  private:
    unsigned int old_output_code_page_ = 0;  // 0: not changed
};

// True once the console asked the program to end. The window then closes as by its close
// button, so a fob being provisioned is finished first.
bool console_close_requested();

// Writes "Error: {what}" and a line feed to standard error. Where no one would read that (no
// console, standard error not redirected), also shows the same text in a message box.
void report_start_failure(std::string_view title, std::string_view what);

}  // namespace pn::app

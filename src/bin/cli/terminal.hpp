// How vorda-cli talks to the person at the terminal: questions, secrets read
// from standard input, progress lines and the browser opener.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bin/cli/result.hpp"
#include "lib/error.hpp"
#include "lib/progress.hpp"

namespace vorda {

// Writes text to standard output / standard error. Control characters other
// than line feed and tab become U+FFFD on the way, so no escape sequence
// reaches the terminal, whichever text it came in.
void cli_out(std::string_view text);
void cli_err(std::string_view text);

// Text from outside (names, paths, messages read from files and servers, the
// user's own arguments) as vorda-cli shows it inside its lines: every control
// character but tab, line breaks included, becomes U+FFFD, and bidirectional
// controls (which could show a name reversed or run it into the rest of the
// line) are left out. Only for printing: files, logs and the MCP answers keep
// the text as it is.
std::string shown(std::string_view outside);

// As `shown`, but line breaks stay (a carriage return before a line feed
// goes).
std::string shown_lines(std::string_view outside);
// An error chain translated (tr_chain) for the terminal: every link as
// `shown` gives it, except a forge's HTTP answer at its end, whose lines (the
// status line and the server's own text below it) stay lines.
std::string shown_error_chain(const Error& error);

// Ends a count line left open by the progress printer (writes "\n" to
// standard error when one was pending).
void end_pending_progress_line();

// Test seam: whether standard input is a terminal.
using TerminalCheck = std::function<bool()>;
void set_stdin_terminal_check(TerminalCheck check);
bool stdin_is_terminal();

// true/false for the answer; -y answers yes without asking. Without a
// terminal it fails instead of waiting.
CliResult<bool> ask_yes_no(bool yes, std::string_view question);
// A no becomes CancelledByUser "Cancelled.".
CliStatus confirm_or_cancel(bool yes, std::string_view question);
// One trimmed line of standard input; `what` names it in the prompt and errors.
CliResult<std::string> read_secret_from_stdin(std::string_view what);

// Answer words: y, yes, i, igen (any case, blanks around) mean yes.
bool is_yes_answer(std::string_view line);

// The progress printer: one per library operation (or command run), safe to
// call from several threads. Count lines are throttled to one per 500 ms.
class CliProgress {
public:
    CliProgress();
    void operator()(const ProgressEvent& ev);

private:
    struct State {
        std::mutex mutex;
        std::chrono::steady_clock::time_point last;
    };
    std::shared_ptr<State> state_;
};

// A ProgressCallback over a fresh printer.
ProgressCallback print_cli_progress();

// The callable the browser login receives: prints the address and tries to
// open it in the default browser.
void open_login_page_in_browser(const std::string& address);

// While it lives, the first Ctrl-C or SIGTERM sets the cancel flag instead of
// ending the program, so that an operation that builds a folder (a snapshot,
// a restore's undo snapshot, a profile copy or import) stops at its next
// check and takes its unfinished folder away before the program ends; a
// second signal ends it at once, as usual. Held around every such operation.
class InterruptCancels {
public:
    explicit InterruptCancels(const CancelFlag& cancel);
    InterruptCancels(const InterruptCancels&) = delete;
    InterruptCancels& operator=(const InterruptCancels&) = delete;
    ~InterruptCancels();

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

}  // namespace vorda

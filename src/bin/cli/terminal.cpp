#include "bin/cli/terminal.hpp"

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "remote/remote.hpp"

extern char** environ;

namespace vorda {

namespace {

// The one writer of the terminal: every text for standard output and
// standard error goes out under its mutex, so texts of several threads never
// mix, and a count line left open (written without its line end, to be
// rewritten in place) is ended before anything else is written.
struct TerminalWriter {
    std::mutex mutex;
    bool pending_line = false;
};

TerminalWriter& terminal() {
    static TerminalWriter writer;
    return writer;
}

// The caller holds terminal().mutex.
void end_pending_locked() {
    if (!terminal().pending_line) return;
    terminal().pending_line = false;
    (void)vorda::write_all(STDERR_FILENO, "\n");
}

void write_out_locked(std::string_view safe) {
    end_pending_locked();
    std::fwrite(safe.data(), 1, safe.size(), stdout);
    std::fflush(stdout);
}

void write_err_locked(std::string_view safe) {
    end_pending_locked();
    (void)vorda::write_all(STDERR_FILENO, safe);
}

TerminalCheck& terminal_check() {
    static TerminalCheck check;
    return check;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// C0 controls and DEL as single bytes, C1 controls (U+0080 to U+009F) in
// their UTF-8 form; each becomes U+FFFD unless it is in `keep`.
std::string replace_controls(std::string_view text, std::string_view keep) {
    auto is_control_at = [&](size_t i, size_t& len) {
        auto c = static_cast<unsigned char>(text[i]);
        len = 1;
        if (c < 0x20 || c == 0x7F) return keep.find(static_cast<char>(c)) == std::string_view::npos;
        if (c == 0xC2 && i + 1 < text.size()) {
            auto d = static_cast<unsigned char>(text[i + 1]);
            len = 2;
            return d >= 0x80 && d <= 0x9F;
        }
        return false;
    };
    size_t len = 1, i = 0;
    while (i < text.size() && !is_control_at(i, len)) i += len;
    if (i == text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    out.reserve(text.size() + 8);
    while (i < text.size()) {
        if (is_control_at(i, len)) out += kReplacement;
        else out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// Reads one line (up to and including "\n") from standard input, unbuffered
// so nothing beyond the line is consumed.
Result<std::string> read_stdin_line(bool& at_end) {
    std::string line;
    at_end = false;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) {
            at_end = line.empty();
            return line;
        }
        line.push_back(c);
        if (c == '\n') return line;
    }
}

// Switches terminal echo off for as long as it lives, so a typed secret does
// not stay readable on the screen; restores the previous settings.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        (void)vorda::write_all(STDERR_FILENO, "\n");  // the typed line end was not echoed
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

void cli_out(std::string_view text) {
    std::string safe = replace_controls(text, "\n\t");
    std::lock_guard<std::mutex> lock(terminal().mutex);
    write_out_locked(safe);
}

void cli_err(std::string_view text) {
    std::string safe = replace_controls(text, "\n\t");
    std::lock_guard<std::mutex> lock(terminal().mutex);
    write_err_locked(safe);
}

namespace {

// Bidirectional controls could turn outside text around on the terminal.
std::string without_bidi_controls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        Utf8Char c = decode_utf8_at(text, i);
        if (!(c.cp && is_bidi_control(*c.cp))) out.append(text, i, c.len);
        i += c.len;
    }
    return out;
}

}  // namespace

std::string shown(std::string_view outside) { return without_bidi_controls(replace_controls(outside, "\t")); }

std::string shown_lines(std::string_view outside) {
    std::string text;
    text.reserve(outside.size());
    for (size_t i = 0; i < outside.size(); ++i) {
        if (outside[i] == '\r' && i + 1 < outside.size() && outside[i + 1] == '\n') continue;
        text.push_back(outside[i]);
    }
    return without_bidi_controls(replace_controls(text, "\n\t"));
}

std::string shown_error_chain(const Error& error) {
    // A forge HTTP error has no cause: when the chain holds one, it is the last link.
    const bool http_answer_last = find_http_status_in_chain(error).has_value();
    std::string out;
    for (const Error* e = &error; e; e = e->cause()) {
        if (!out.empty()) out += ": ";
        std::string text(tr(e->message()));
        out += http_answer_last && !e->cause() ? shown_lines(text) : shown(text);
    }
    return out;
}

void end_pending_progress_line() {
    std::lock_guard<std::mutex> lock(terminal().mutex);
    end_pending_locked();
}

void set_stdin_terminal_check(TerminalCheck check) { terminal_check() = std::move(check); }

bool stdin_is_terminal() {
    if (terminal_check()) return terminal_check()();
    return ::isatty(STDIN_FILENO) == 1;
}

bool is_yes_answer(std::string_view line) {
    std::string a = ascii_lower(trim_unicode(line));
    // "I"/"IGEN" lower-case to "i"/"igen" in ASCII, which is all they hold.
    return a == "y" || a == "yes" || a == "i" || a == "igen";
}

CliResult<bool> ask_yes_no(bool yes, std::string_view question) {
    if (yes) return true;
    if (!stdin_is_terminal()) {
        return plain_error(fmt::format("{} {}", question, tr("– no terminal to ask on; if you are sure, run it again with -y.")));
    }
    std::string prompt = replace_controls(fmt::format("{} {}", question, tr("[y/N]")), "\n\t");
    {
        std::lock_guard<std::mutex> lock(terminal().mutex);
        end_pending_locked();
        std::fwrite(prompt.data(), 1, prompt.size(), stdout);
        if (std::fflush(stdout) != 0) return Error::from_errno(errno);
    }
    bool at_end = false;
    auto line = read_stdin_line(at_end);
    if (!line.ok()) return std::move(line).error();
    if (at_end) return false;
    return is_yes_answer(line.value());
}

CliStatus confirm_or_cancel(bool yes, std::string_view question) {
    auto answer = ask_yes_no(yes, question);
    if (!answer.ok()) return std::move(answer).error();
    if (!answer.value()) return cancelled_by_user(std::string(tr("Cancelled.")));
    return {};
}

CliResult<std::string> read_secret_from_stdin(std::string_view what) {
    // Echo goes off before the prompt, so nothing typed after it shows.
    std::optional<EchoOff> echo_off;
    if (stdin_is_terminal()) echo_off.emplace();
    if (stdin_is_terminal()) {
        std::string prompt = replace_controls(fmt::format("{} {}", what, tr("(from standard input): ")), "\n\t");
        std::lock_guard<std::mutex> lock(terminal().mutex);
        end_pending_locked();
        std::fwrite(prompt.data(), 1, prompt.size(), stderr);
        if (std::fflush(stderr) != 0) return Error::from_errno(errno);
    }
    bool at_end = false;
    auto line = read_stdin_line(at_end);
    echo_off.reset();
    if (!line.ok()) return std::move(line).error().context(std::string(tr("Cannot read standard input")));
    if (!is_valid_utf8(line.value())) {
        return Error("stream did not contain valid UTF-8").context(std::string(tr("Cannot read standard input")));
    }
    std::string secret(trim_unicode(line.value()));
    if (secret.empty()) {
        return plain_error(fill_placeholder(tr("Empty {what}: give it on standard input."), "{what}", what));
    }
    return secret;
}

CliProgress::CliProgress() : state_(std::make_shared<State>()) {
    state_->last = monotonic_now();
}

void CliProgress::operator()(const ProgressEvent& ev) {
    if (const auto* step = std::get_if<ProgressStep>(&ev)) {
        log_line(step->text);
        cli_err(fmt::format("\n== {}\n", shown(step->text)));
        return;
    }
    if (const auto* msg = std::get_if<ProgressMessage>(&ev)) {
        log_line(msg->text);
        cli_err(fmt::format("   {}\n", shown(msg->text)));
        return;
    }
    // The point of no return is the window's to show; the steps already say it here.
    if (std::holds_alternative<ProgressNoReturn>(ev)) return;
    const auto& count = std::get<ProgressCount>(ev);
    // Held while writing too, so the counts of one printer reach the line in
    // the order the throttle let them through.
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto now = monotonic_now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - state_->last).count();
    bool final_count = count.done == count.total;
    if (!final_count && elapsed <= 500) return;
    state_->last = now;
    std::string line;
    if (count.total <= 10000) {
        line = fmt::format("\r   {}/{}      ", count.done, count.total);
    } else {
        line = fmt::format("\r   {} / {}      ", format_size(count.done), format_size(count.total));
    }
    std::lock_guard<std::mutex> out(terminal().mutex);
    // Written as is: the carriage return that rewrites the count is ours.
    (void)vorda::write_all(STDERR_FILENO, line);
    terminal().pending_line = !final_count;
    if (final_count) (void)vorda::write_all(STDERR_FILENO, "\n");
}

ProgressCallback print_cli_progress() {
    CliProgress printer;
    return [printer](ProgressEvent ev) mutable { printer(ev); };
}

void open_login_page_in_browser(const std::string& address) {
    cli_out(fmt::format("{}\n{}\n", tr("If it did not open by itself, open this address:"), shown(address)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        cli_err(fmt::format("{}: {}: {}\n", tr("Warning"), tr("the browser cannot be started"), std::strerror(rc)));
        return;
    }
    // Reap the opener without holding up the login, which waits for the browser.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

namespace {

std::atomic<bool>* g_interrupt_cancel = nullptr;

extern "C" void cancel_on_interrupt(int) {
    if (std::atomic<bool>* flag = g_interrupt_cancel) flag->store(true);
}

}  // namespace

InterruptCancels::InterruptCancels(const CancelFlag& cancel) {
    g_interrupt_cancel = cancel.get();
    struct sigaction sa {};
    sa.sa_handler = cancel_on_interrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
}

InterruptCancels::~InterruptCancels() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_interrupt_cancel = nullptr;
}

}  // namespace vorda

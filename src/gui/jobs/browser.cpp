#include "gui/jobs/browser.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "gui/mods/mod_rows.hpp"
#include "lib/applog.hpp"
#include "lib/autostart.hpp"
#include "lib/text.hpp"

namespace vorda {

void wait_for_child(ChildProcess child) { (void)wait_child(child); }

namespace {

// The address itself must start with the scheme: is_web_address ignores
// blanks anywhere, and "h ttps://…" would reach the opener as a file name.
bool starts_with_web_scheme(std::string_view address) {
    std::string lower = ascii_lower(address.substr(0, 8));
    return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
}

}  // namespace

Status open_in_browser(std::string_view url) {
    std::string address(trim_unicode(url));
    if (!is_web_address(address) || !starts_with_web_scheme(address))
        return format_error("Not a web address: {}", url);
    SpawnOptions opts;
    // A bare name: spawn looks it up in the absolute PATH entries only.
    opts.program = "xdg-open";
    opts.args.push_back(std::move(address));
    opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = StdioMode::Null;
    auto child = spawn(opts);
    if (!child.ok()) return std::move(child).error().context("Cannot launch: xdg-open");
    try {
        std::thread(wait_for_child, std::move(child).value()).detach();
    } catch (const std::system_error& e) {
        // The browser runs; without a waiter the opener is reaped when this program ends.
        log_line(fmt::format("Cannot start a thread: {}", e.what()));
    }
    return {};
}

void open_login_page(const ProgressCallback& progress, const LoginPageRecord& record, const std::string& address) {
    Status opened = open_in_browser(address);
    if (!opened.ok()) send_message(progress, fmt::format("Could not open the browser ({}).", opened.error().full()));
    if (record) record(address, opened.ok());
    send_message(progress, fmt::format("If the browser didn't open, open this by hand: {}", address));
}

}  // namespace vorda

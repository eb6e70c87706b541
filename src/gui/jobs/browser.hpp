// Opening web addresses in the user's browser. Only http and https addresses
// are opened, each as the one argument of xdg-open (never through a shell),
// with the opener's output on the null device; every started opener is
// reaped by a waiter thread so it leaves no zombie.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/process.hpp"
#include "lib/progress.hpp"

namespace vorda {

// Starts the browser on a web address (surrounding blanks dropped); anything
// else is refused with "Not a web address: {}". Returns once the opener runs.
Status open_in_browser(std::string_view url);

// Body of a thread that reaps a started child: closes its input, waits for
// it (the outcome is ignored) and closes its outputs.
void wait_for_child(ChildProcess child);

// Receives the login page's address and whether the browser started for it.
using LoginPageRecord = std::function<void(const std::string& address, bool opened)>;

// The browser login's receiver of the login page address: opens it, tells the
// log when the browser could not be started, records the address for the
// login panel and always logs the line that offers opening it by hand. The
// two log lines are English whatever the UI language.
void open_login_page(const ProgressCallback& progress, const LoginPageRecord& record, const std::string& address);

}  // namespace vorda

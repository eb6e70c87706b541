// Opening an address from a README or a package record in the user's web
// browser. Only web addresses are ever opened: a file: address or a custom
// scheme from outside text is shown, never started.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace vorda {

// Starts the browser on a web address; refuses anything else.
Status open_web_address(std::string_view url);

// Test seam: records the addresses instead of starting a browser.
void set_web_opener_for_testing(std::function<void(const std::string&)> opener);

}  // namespace vorda

// State of the Debug page.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pull/verify.hpp"

namespace vorda {

// The log view: a log's label with its last lines, or the error text.
struct DebugLogTail {
    std::string label;
    std::vector<std::string> lines;
    std::optional<std::string> error;
};

struct DebugPageState {
    // The profile the page shows; a refresh asks for the system information again.
    std::optional<std::string> profile_id;
    bool refresh = false;
    std::optional<DebugLogTail> log_tail;
    std::optional<VerifyReport> verify;
};

}  // namespace vorda

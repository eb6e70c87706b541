// State of the Debug page: the profile it shows, the last system
// information with the reading that runs, the log view, the last integrity
// report and the open confirmations. A change of profile resets it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/debug/debug_info.hpp"
#include "gui/shell/path_prompt.hpp"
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
    std::optional<DebugSystemInfo> info;
    std::optional<std::chrono::steady_clock::time_point> info_started;
    uint64_t info_request = 0;
    bool info_loading = false;
    bool info_failed = false;
    bool confirm_reinstall = false;
    bool confirm_repair = false;
    PathPromptState export_prompt;
    PathPromptState save_prompt;
    std::filesystem::path save_source;  // the log that "Save as…" copies while its path is typed
};

// Back to the empty state for another profile.
void reset_debug_page(DebugPageState& page, const std::string& profile_id);

}  // namespace vorda

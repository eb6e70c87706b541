// State of the History page: one page of published versions, their cached
// details and the rollback waiting for confirmation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/history/history_logic.hpp"
#include "gui/publish/publish_state.hpp"
#include "remote/remote.hpp"

namespace vorda {

struct HistoryLoginCache {
    std::string server;
    std::optional<std::filesystem::file_time_type> time;
    std::optional<std::string> login;
};

struct HistoryPageState {
    std::vector<HistoryEntry> entries;
    LoginPanelState login_panel;
    std::optional<std::string> profile_key;
    std::optional<std::string> list_login;
    std::optional<std::string> error;
    std::optional<HistoryEntry> pending_rollback;
    std::optional<HistoryLoginCache> login_cache;
    bool loading = false;
    uint32_t requested_page = 0;
    std::map<std::string, VersionDetailsState> details;
    std::set<std::string> open_versions;
    uint64_t generation = 0;
    uint32_t loaded_page = 0;
    bool has_more = false;
    bool confirm_open = false;
};

}  // namespace vorda

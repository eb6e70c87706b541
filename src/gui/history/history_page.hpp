// The History page: the published versions of the selected profile's
// modpack, each version's changes, and the owner's rollback.
#pragma once

#include <string>

#include "gui/history/history_state.hpp"

namespace vorda {

struct AppState;
struct Jobs;

void draw_history_page(HistoryPageState& page, AppState& s, Jobs& jobs);

// Points the page at the profile and drops everything it held.
void reset_history_page(HistoryPageState& page, const std::string& profile_id);
// The shown profile's link names another modpack: the list and what was
// loaded for it go, the login being typed stays.
void reset_history_list(HistoryPageState& page);

// The list task's answer: applied only for the page's generation and page.
void apply_history_page_result(HistoryPageState& page, uint64_t generation, uint32_t page_number,
                               Result<HistorySlice> outcome);
void apply_history_version_result(HistoryPageState& page, uint64_t generation, const std::string& sha,
                                  Result<VersionDetails> outcome);

}  // namespace vorda

// State of the Mods page, of its mod details panel and of its configuration-
// file editor. Plain data: the page, its list and the results of its jobs
// write it on the GUI thread; only check_progress is shared with a job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cfgfiles/cfgfiles.hpp"
#include "config/modref.hpp"
#include "gui/mods/markdown_doc.hpp"
#include "gui/mods/mod_rows.hpp"
#include "gui/shell/path_prompt.hpp"
#include "mods/mods.hpp"
#include "ts/records.hpp"

namespace vorda {

// What a "Discard" answer to the unsaved-changes question goes on to do.
enum class DiscardThen { Close, OpenFile, Reload };

struct ConfigEditorState {
    ModRef mod_ref;
    std::string path;
    std::string display_path;
    std::string saved_text;
    std::string edited_text;
    std::string search;
    std::optional<std::string> error;
    std::optional<std::string> notice;
    bool is_json = false;
    bool raw_view = false;
    bool confirm_discard = false;
    DiscardThen discard_then = DiscardThen::Close;
    size_t discard_file = 0;  // the file tab to open after Discard (OpenFile)
};

// Progress of the running update check, written by its job.
struct CheckProgress {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
};

// A README: not loaded yet, its cleaned text, or the error's full text.
struct ReadmeLoading {};
struct ReadmeError {
    std::string text;
};
using ReadmeState = std::variant<ReadmeLoading, std::string, ReadmeError>;

// A value whose every change goes through edit(), which counts it; what is
// worked out from the value keeps the count it was worked out at.
template <typename T>
class Counted {
public:
    const T& get() const { return value_; }
    T& edit() {
        ++changes_;
        return value_;
    }
    uint64_t changes() const { return changes_; }

private:
    T value_{};
    uint64_t changes_ = 0;
};

// The list's filtered and sorted row positions with the inputs they were
// worked out from; equal inputs reuse them.
// What the rows and their derived facts were built from: the rows' build
// number and the change counts of the newest versions and of the holds.
struct RowInputs {
    uint64_t rows_build = 0;
    uint64_t latest_changes = 0;
    uint64_t held_changes = 0;
    bool operator==(const RowInputs&) const = default;
};

struct ShownRows {
    RowInputs inputs;
    std::string needle;
    bool only_updates = false;
    bool only_problems = false;
    ModSortOrder sort = ModSortOrder::Name;
    std::vector<size_t> positions;
};

// The totals line over the rows, with the inputs it was counted from.
struct ShownTotals {
    RowInputs inputs;
    ModTotals totals;
};

struct ModsPageState {
    std::optional<std::string> profile_key;
    std::optional<uint64_t> last_frame;
    std::optional<std::chrono::steady_clock::time_point> seen_change;
    bool rescan = false;
    std::optional<std::vector<InstalledMod>> scan;
    std::optional<std::string> scan_error;
    uint64_t scan_generation = 0;
    std::optional<std::vector<ConfigFileEntry>> config_files;
    // The plugins the installed mods' assemblies declare, from the last scan.
    std::shared_ptr<const PluginIndex> plugin_index;
    std::optional<size_t> config_file_index;
    std::optional<ConfigEditorState> config_editor;
    Counted<std::set<std::string>> held;
    std::vector<ModRow> rows;
    std::optional<RowsKey> rows_key;
    uint64_t rows_build = 0;  // counts the rebuilds of rows
    // Lower-cased texts of the rows, kept from one rebuild to the next.
    FoldCache folded;
    std::optional<ShownRows> shown;
    std::optional<ShownTotals> totals;
    ListSource list_source = ListSource::Installed;
    std::optional<std::string> pack_version;
    bool gale_found = false;
    bool quiet_check = false;
    Counted<std::map<std::string, std::string>> latest_versions;
    std::optional<std::string> check_error;
    std::optional<std::chrono::steady_clock::time_point> last_check;
    std::shared_ptr<CheckProgress> check_progress = std::make_shared<CheckProgress>();
    uint64_t check_failed = 0;
    std::string filter;
    bool only_updates = false;
    bool only_problems = false;
    ModSortOrder sort = ModSortOrder::Name;
    std::optional<ModRef> details_mod;
    std::optional<PackageDetail> details;
    std::optional<std::vector<VersionInfo>> versions;
    std::optional<std::string> details_error;
    std::optional<std::string> versions_error;
    std::optional<std::string> readme_for;
    ReadmeState readme = ReadmeLoading{};
    MarkdownView readme_view;
    // The changelog shown: the installed version's, or after an update check
    // what the newest version changed since the installed one; "" when
    // Thunderstore has none.
    std::optional<std::string> changelog_for;
    ReadmeState changelog = ReadmeLoading{};
    MarkdownView changelog_view;
    PathPromptState install_file_prompt;
    std::optional<std::string> version_choice;
    // A mod whose details the page opens once its list exists (crash banner).
    std::optional<ModRef> pending_open;
    std::optional<ModRef> pending_remove;
    bool remove_dialog_open = false;
};

inline RowInputs row_inputs(const ModsPageState& page) {
    return RowInputs{page.rows_build, page.latest_versions.changes(), page.held.changes()};
}

}  // namespace vorda

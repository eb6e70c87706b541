// The History page's decisions that need no window: section titles, the
// installed mark, the texts of errors and rollbacks, and which version
// details result still belongs to the page.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/error.hpp"
#include "manifest/manifest.hpp"
#include "push/history.hpp"
#include "remote/remote.hpp"

namespace vorda {

// The cached details of one version, by commit id.
struct DetailsLoading {};
struct DetailsLoaded {
    std::shared_ptr<const VersionDetails> details;
};
struct DetailsFailed {
    std::string text;
};
using VersionDetailsState = std::variant<DetailsLoading, DetailsLoaded, DetailsFailed>;

// The first line of a commit message (one trailing "\r" removed), trimmed.
std::string history_first_line(std::string_view message);

struct HistoryTitle {
    std::string title;
    bool shortened = false;
};
// The section title: the first line, cut to 43 characters and "…" from 45 on.
HistoryTitle history_title(std::string_view message);

// Whether the entry is the profile's installed version: by the loaded
// manifest's version, else by the commit message's first line.
bool history_entry_installed(const HistoryEntry& e, const std::optional<std::string>& installed_version,
                             const VersionDetailsState* details);

// The first 8 bytes of a commit id, or the whole id when shorter or when the
// cut would split a character.
std::string short_commit_id(std::string_view sha);

// The text shown for a failed load (the owner's private-modpack hint in place
// of the reader's message).
std::string history_error_text(std::string_view error_text, bool owner, bool login_found);

// The translated status after a successful rollback.
std::string rollback_done_message(const Manifest& m);
// True when a message of the chain is exactly the same-version refusal.
bool is_same_version_error(const Error& e);

// A details result is applied only for the page's generation while the
// commit still waits in the Loading state.
bool accepts_version_result(const std::map<std::string, VersionDetailsState>& details, uint64_t page_generation,
                            uint64_t result_generation, const std::string& sha);

}  // namespace vorda

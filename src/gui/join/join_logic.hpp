// The Join page's records and decisions that need no window: the invite
// preview, the join targets, the link a join stores, the preset profile name
// and the confirmation asked before writing into an existing profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "gale/gale.hpp"
#include "manifest/manifest.hpp"

namespace vorda {

// What the invite's modpack holds now, summed up from its latest manifest.
struct InvitePreview {
    std::string pack;
    std::string version;
    std::string message;
    std::optional<std::string> author;
    std::optional<std::string> description;  // none also when blank
    uint64_t files = 0;
    uint64_t total_size = 0;  // saturating
    uint64_t mods = 0;
    bool operator==(const InvitePreview&) const = default;
};
InvitePreview summarize_join_preview(const Manifest& m);

struct PreviewPending {
    bool operator==(const PreviewPending&) const = default;
};
struct PreviewFailed {
    std::string message;  // the outermost message
    std::string full;     // with its causes
    bool operator==(const PreviewFailed&) const = default;
};
struct PreviewEmpty {
    bool operator==(const PreviewEmpty&) const = default;
};
using PreviewSlot = std::variant<PreviewPending, PreviewFailed, PreviewEmpty, InvitePreview>;

enum class JoinTarget : uint8_t { NewProfile = 0, GaleCopy = 1, ExistingProfile = 2 };

// The chosen existing destination: none, a configured profile, or the folder
// of a Gale profile that is not a profile yet.
struct ExistingTarget {
    enum class Kind { None, ProfileId, GaleFolder };
    Kind kind = Kind::None;
    std::string profile_id;
    std::filesystem::path folder;

    static ExistingTarget none() { return {}; }
    static ExistingTarget profile(std::string id) { return {Kind::ProfileId, std::move(id), {}}; }
    static ExistingTarget gale_folder(std::filesystem::path f) { return {Kind::GaleFolder, {}, std::move(f)}; }
    // Same kind; ids exactly, folders as paths.
    bool same_as(const ExistingTarget& o) const;
};

// The two remotes name one modpack: server (normalised, lower-cased), owner
// and repo (ASCII case ignored).
bool same_modpack(const RemoteConfig& a, const RemoteConfig& b);

// A profile name that no profile uses (trimmed, ASCII case ignored): the
// wanted name, else "{name} (n)" from n = 2, always within the name length
// limit.
std::string free_profile_name(std::string_view wanted, const std::vector<Profile>& profiles);

// The pack's name for the link and the messages: the preview's when not blank, else the repo.
std::string join_pack_name(const PreviewSlot& preview, const RemoteConfig& invite);
// The subscriber link that every join stores.
Link join_link(const RemoteConfig& invite, const std::string& pack_name);

// Gale profiles whose folder exists, in list order.
std::vector<const GaleProfile*> existing_gale_profiles(const std::optional<std::vector<GaleProfile>>& gale);
// The Gale profile with this folder (bytes first, then as paths).
const GaleProfile* find_gale_by_folder(const std::optional<std::vector<GaleProfile>>& gale,
                                       const std::filesystem::path& folder);
// The entries of the "Existing profile" choice: every profile, then Gale
// profiles that are not profiles yet.
std::vector<ExistingTarget> existing_target_entries(const AppConfig& config,
                                                    const std::optional<std::vector<GaleProfile>>& gale);
// The untranslated label of an entry; empty when it names nothing known.
std::string existing_target_label(const AppConfig& config, const std::optional<std::vector<GaleProfile>>& gale,
                                  const ExistingTarget& entry);
// "{name} ({n} mod)", with " – active in Gale" for Gale's active profile.
std::string gale_choice_label(const GaleProfile& g);

struct JoinConfirmation {
    std::string title;
    std::string message;
    std::string confirm;
};
// The question to ask before the join, or none when it can go ahead.
std::optional<JoinConfirmation> join_confirmation(JoinTarget target, const ExistingTarget& existing,
                                                  const AppConfig& config,
                                                  const std::optional<std::vector<GaleProfile>>& gale,
                                                  const RemoteConfig& invite);

// Takes over the invite's OAuth client id for its server when the
// configuration has none; true when it did.
bool adopt_pack_client_id(AppConfig& config, const RemoteConfig& remote);

}  // namespace vorda

/*
 * Works out what joining a modpack from an invite involves: the preview figures, a free profile
 * name, the existing profiles that can be the target, the question to ask first and the link to
 * store. The functions keep no state and work on the config and Gale list passed in; only
 * adopt_pack_client_id changes its argument. A missing Gale list counts as an empty one. Target
 * entries hold just an id or a folder, so the label and the confirmation look the profile up again
 * and must cope with one that is gone.
 */
#include "gui/join/join_logic.hpp"

#include <limits>

#include "auth/credentials.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "profiles/profile_copy.hpp"
#include "profiles/profiles.hpp"
#include "gui/update/update_logic.hpp"

namespace vorda {

namespace {

// Names that differ only in ASCII case or outer white space clash: " My Pack" and "my pack" count
// as the same name.
bool names_clash(std::string_view a, std::string_view b) {
    return ascii_lower(trim_unicode(a)) == ascii_lower(trim_unicode(b));
}

bool clashes_with_any(std::string_view name, const std::vector<Profile>& profiles) {
    for (const auto& p : profiles)
        if (names_clash(name, p.name)) return true;
    return false;
}

// The first `n` characters, without trailing white space.
std::string cut_name(std::string_view s, size_t n) { return std::string(trim_end_unicode(truncate_chars(s, n))); }

}  // namespace

InvitePreview summarize_join_preview(const Manifest& m) {
    InvitePreview p;
    p.pack = m.pack;
    p.version = m.version;
    p.message = m.message;
    p.author = m.author;
    // A blank description stays unset, so a reader of the preview needs only one test for "no
    // description".
    if (m.description && !trim_unicode(*m.description).empty()) p.description = m.description;
    p.files = m.files.size();
    // The sum stops at the largest uint64_t instead of wrapping round to a small, misleading
    // total. The test subtracts rather than adds, so it cannot overflow itself.
    for (const auto& f : m.files)
        p.total_size = f.size > std::numeric_limits<uint64_t>::max() - p.total_size
                           ? std::numeric_limits<uint64_t>::max()
                           : p.total_size + f.size;
    p.mods = m.mods.size();
    return p;
}

bool ExistingTarget::same_as(const ExistingTarget& o) const {
    // For a kind other than ProfileId and GaleFolder the kind alone decides, since nothing further
    // is compared.
    if (kind != o.kind) return false;
    if (kind == Kind::ProfileId) return profile_id == o.profile_id;
    if (kind == Kind::GaleFolder) return folder == o.folder || same_path(folder, o.folder);
    return true;
}

// Only server, owner and repo identify a modpack; a different client_id does not make it another
// one.
bool same_modpack(const RemoteConfig& a, const RemoteConfig& b) {
    return to_lower_unicode(normalize_server_address(a.server)) == to_lower_unicode(normalize_server_address(b.server)) &&
           ascii_lower(a.owner) == ascii_lower(b.owner) && ascii_lower(a.repo) == ascii_lower(b.repo);
}

std::string free_profile_name(std::string_view wanted, const std::vector<Profile>& profiles) {
    // A stored name keeps at most kMaxProfileNameChars characters, so the
    // preset is cut to leave room for its " (n)" suffix.
    std::string clean(trim_unicode(remove_control_chars(wanted)));
    std::string first =
        char_count(clean) <= kMaxProfileNameChars ? std::string(wanted) : cut_name(clean, kMaxProfileNameChars);
    if (!clashes_with_any(first, profiles)) return first;
    // The base is cut again for each number because the suffix grows, from 4 characters in " (2)"
    // to 5 in " (10)". With "Pack" and "pack (2)" taken, the result is "Pack (3)". The list is
    // finite and each number gives a new candidate, so the loop ends.
    for (uint64_t n = 2;; ++n) {
        std::string suffix = " (" + std::to_string(n) + ")";
        std::string candidate = cut_name(clean, kMaxProfileNameChars - char_count(suffix)) + suffix;
        if (!clashes_with_any(candidate, profiles)) return candidate;
    }
}

// Falls back to the repo name while the slot holds no preview, or when the manifest's pack name is
// blank.
std::string join_pack_name(const PreviewSlot& preview, const RemoteConfig& invite) {
    if (const auto* p = std::get_if<InvitePreview>(&preview))
        if (!trim_unicode(p->pack).empty()) return p->pack;
    return invite.repo;
}

Link join_link(const RemoteConfig& invite, const std::string& pack_name) {
    Link l;
    l.remote = invite;
    l.remote.server = normalize_server_address(invite.server);
    l.role = Role::Subscriber;
    l.pack = pack_name;
    return l;
}

// The pointers refer into the caller's list and dangle once that list is changed or destroyed.
std::vector<const GaleProfile*> existing_gale_profiles(const std::optional<std::vector<GaleProfile>>& gale) {
    std::vector<const GaleProfile*> out;
    if (!gale) return out;
    for (const auto& g : *gale)
        if (!g.folder_missing) out.push_back(&g);
    return out;
}

const GaleProfile* find_gale_by_folder(const std::optional<std::vector<GaleProfile>>& gale,
                                       const std::filesystem::path& folder) {
    if (!gale) return nullptr;
    // The whole list is searched for an equal path first, so an exact match wins over an earlier
    // entry that matches only through same_path.
    for (const auto& g : *gale)
        if (g.path == folder) return &g;
    for (const auto& g : *gale)
        if (same_path(g.path, folder)) return &g;
    return nullptr;
}

std::vector<ExistingTarget> existing_target_entries(const AppConfig& config,
                                                    const std::optional<std::vector<GaleProfile>>& gale) {
    std::vector<ExistingTarget> out;
    for (const auto& p : config.profiles) out.push_back(ExistingTarget::profile(p.id));
    if (!gale) return out;
    for (const auto& g : *gale) {
        if (g.folder_missing) continue;
        // A Gale folder that a configured profile already uses is left out, so it is offered once,
        // under its profile id.
        bool configured = false;
        for (const auto& p : config.profiles)
            if (p.path == g.path || same_path(p.path, g.path)) configured = true;
        if (!configured) out.push_back(ExistingTarget::gale_folder(g.path));
    }
    return out;
}

// Returns an empty string when the entry's profile or Gale folder can no longer be found.
std::string existing_target_label(const AppConfig& config, const std::optional<std::vector<GaleProfile>>& gale,
                                  const ExistingTarget& entry) {
    if (entry.kind == ExistingTarget::Kind::ProfileId) {
        const Profile* p = config.find_profile(entry.profile_id);
        if (!p) return {};
        std::string state = !p->link ? "not linked" : p->link->role == Role::Owner ? "own modpack" : "feliratkozva";
        return p->name + " (" + (p->kind.is_gale() ? "Gale, " : "") + state + ")";
    }
    if (entry.kind == ExistingTarget::Kind::GaleFolder) {
        if (const GaleProfile* g = find_gale_by_folder(gale, entry.folder))
            return g->name + " (Gale profile, not in VORDA yet)";
    }
    return {};
}

std::string gale_choice_label(const GaleProfile& g) {
    std::string s = g.name + " (" + std::to_string(g.mods.size()) + " mod)";
    if (g.active_in_gale) s += " – active in Gale";
    return s;
}

// An empty result means the join needs no question. Joining into anything but an existing profile
// never asks, and neither does a profile id that the config no longer holds.
std::optional<JoinConfirmation> join_confirmation(JoinTarget target, const ExistingTarget& existing,
                                                  const AppConfig& config,
                                                  const std::optional<std::vector<GaleProfile>>& gale,
                                                  const RemoteConfig& invite) {
    if (target != JoinTarget::ExistingProfile) return std::nullopt;
    const std::string gale_title(tr("Write into the Gale profile"));
    const std::string gale_confirm(tr("Allow writing"));
    if (existing.kind == ExistingTarget::Kind::GaleFolder) {
        const GaleProfile* g = find_gale_by_folder(gale, existing.folder);
        std::string msg(tr("The update directly rewrites the files of the \"{}\" Gale profile. Gale won't see the "
                           "changes in its own list.\n\nSafer: \"Copy of an existing Gale profile (fast)\" makes its "
                           "own copy."));
        // The placeholder is looked up rather than assumed, because a translated text may lack it.
        // A folder that is not in the Gale list is shown by its path.
        auto pos = msg.find("{}");
        if (pos != std::string::npos) msg.replace(pos, 2, g ? g->name : path_display(existing.folder));
        if (g && g->synced_from && g->pull_before_launch)
            msg += "\n\nGale may overwrite this profile on launch (synced from: " + *g->synced_from + ").";
        return JoinConfirmation{gale_title, msg, gale_confirm};
    }
    if (existing.kind != ExistingTarget::Kind::ProfileId) return std::nullopt;
    const Profile* p = config.find_profile(existing.profile_id);
    if (!p) return std::nullopt;
    // One profile can raise two questions, about writing into Gale and about its link. They are
    // joined into one dialog with a blank line between them, and the Gale title and button win
    // when both apply.
    std::vector<std::string> messages;
    bool gale_question = false;
    if (is_read_only(*p)) {
        messages.push_back(gale_write_warning_text(gale, *p));
        gale_question = true;
    }
    // An owned profile is asked about even when the invite names the same modpack, because joining
    // changes its role. A subscription to that same modpack raises no link question.
    if (p->link && p->link->role == Role::Owner)
        messages.push_back(fill_placeholder(tr("This is your own modpack ({repo}). Turn it into a subscription? The "
                                               "next update overwrites your unpublished local changes."),
                                            "{repo}", remote_label(p->link->remote)));
    else if (p->link && !same_modpack(p->link->remote, invite))
        messages.push_back(fill_placeholder(
            fill_placeholder(tr("The profile \"{name}\" was linked to the modpack {repo}. Replace it?"), "{name}",
                             p->name),
            "{repo}", remote_label(p->link->remote)));
    if (messages.empty()) return std::nullopt;
    std::string msg;
    for (size_t i = 0; i < messages.size(); ++i) msg += (i ? "\n\n" : "") + messages[i];
    if (gale_question) return JoinConfirmation{gale_title, msg, gale_confirm};
    return JoinConfirmation{std::string(tr("Join")), msg, std::string(tr("Join"))};
}

// Fills a gap only: a client id the config already yields for this server is kept. The entry is
// keyed by the normalized address, the same form join_link stores. True means the config was
// changed; nothing is saved here.
bool adopt_pack_client_id(AppConfig& config, const RemoteConfig& remote) {
    if (!remote.client_id || trim_unicode(*remote.client_id).empty()) return false;
    std::string address = normalize_server_address(remote.server);
    if (server_client_id(config, address)) return false;
    config.servers[address].client_id = remote.client_id;
    return true;
}

}  // namespace vorda

/*
 * Computes what the Publish page shows and compares, from the configuration, a profile and the
 * list of Gale profiles, without drawing or storing anything. The page fills its fields from
 * publish_defaults and keeps the result of publish_setup_link beside them, so that a later
 * difference tells it to fill them again. The other functions build labels and links or pick out
 * the owner link.
 */
#include "gui/publish/publish_logic.hpp"

#include "lib/text.hpp"
#include "profiles/profile_copy.hpp"
#include "remote/remote.hpp"

namespace vorda {

PublishDefaults publish_defaults(const AppConfig& config, const Profile& profile) {
    PublishDefaults d;
    if (profile.link) {
        d.server = profile.link->remote.server;
    } else {
        // An unlinked profile borrows a likely server: that of the first owner profile, else the
        // first configured server, else that of the first linked profile. With none of these the
        // server stays empty.
        const Profile* owner_profile = nullptr;
        const Profile* any_linked = nullptr;
        for (const auto& p : config.profiles) {
            if (!p.link) continue;
            if (!any_linked) any_linked = &p;
            if (!owner_profile && p.link->role == Role::Owner) owner_profile = &p;
        }
        if (owner_profile) d.server = owner_profile->link->remote.server;
        else if (!config.servers.empty()) d.server = config.servers.begin()->first;
        else if (any_linked) d.server = any_linked->link->remote.server;
    }
    if (profile.link && profile.link->pack && !trim_unicode(*profile.link->pack).empty())
        d.pack_name = *profile.link->pack;
    else
        d.pack_name = profile.name;
    if (profile.link && profile.link->description) d.description = *profile.link->description;
    if (profile.link) {
        d.owner = profile.link->remote.owner;
        d.repo = profile.link->remote.repo;
        d.create_new = false;
    } else {
        // Uses the pack name chosen above, so this must come after it.
        d.repo = repo_name_from_pack_name(d.pack_name);
        d.create_new = true;
    }
    return d;
}

std::optional<Link> publish_setup_link(const Profile& profile) { return publish_setup_link(profile.link); }

// The link comes by value, so the resets touch only this copy.
std::optional<Link> publish_setup_link(std::optional<Link> l) {
    if (l) {
        l->installed_version.reset();
        l->owner_ignore.clear();
    }
    return l;
}

// The pointer leads into the given profile and is valid only as long as that profile and its link
// are.
const Link* owner_link(const Profile& profile) {
    return profile.link && profile.link->role == Role::Owner ? &*profile.link : nullptr;
}

std::string repo_label(const RemoteConfig& r) { return trim_trailing_slashes(r.server) + "/" + r.owner + "/" + r.repo; }

std::string fill_in_order(std::string text, const std::vector<std::string>& values) {
    size_t from = 0;
    for (const auto& v : values) {
        size_t pos = text.find("{}", from);
        if (pos == std::string::npos) break;
        text.replace(pos, 2, v);
        // The search goes on after the inserted value, so a "{}" inside a value is not filled.
        // "a{}b{}" with the values "{}" and "x" gives "a{}bx".
        from = pos + v.size();
    }
    return text;
}

std::optional<std::string> publish_gale_sync_source(const std::optional<std::vector<GaleProfile>>& gale,
                                                    const Profile& profile) {
    if (!gale || !profile.kind.is_gale()) return std::nullopt;
    for (const auto& g : *gale) {
        // The first match decides: if it isn't synced or doesn't pull before launch, later entries
        // are not tried.
        bool match = (g.from_database && g.id == profile.kind.gale_id) || same_path(g.path, profile.path);
        if (!match) continue;
        if (g.synced_from && g.pull_before_launch) return g.synced_from;
        return std::nullopt;
    }
    return std::nullopt;
}

TokenPage token_page_for(std::string_view server, bool gitlab) {
    std::string base = trim_trailing_slashes(server);
    if (gitlab) return {base + "/-/user_settings/personal_access_tokens", "Access tokens", "(scopes: api)"};
    return {base + "/user/settings/applications", "Settings / Applications",
            "(scopes: repository and package write, user and organization read/write)"};
}

}  // namespace vorda

// The Publish page's decisions that need no window: the fields a profile's
// page starts with, the owner link, the push review's files line and the
// forge's token page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "gale/gale.hpp"

namespace vorda {

// The fields of the repository form for a profile, as the page is set up.
struct PublishDefaults {
    std::string server;
    std::string pack_name;
    std::string description;
    std::string owner;
    std::string repo;
    bool create_new = false;
};
PublishDefaults publish_defaults(const AppConfig& config, const Profile& profile);
// What of the profile's link the page's fields come from: the link without its
// installed version and ignore list, which change without touching them.
std::optional<Link> publish_setup_link(const Profile& profile);
std::optional<Link> publish_setup_link(std::optional<Link> link);

// The profile's link when its role is owner.
const Link* owner_link(const Profile& profile);

// "{server without trailing /}/{owner}/{repo}".
std::string repo_label(const RemoteConfig& r);

// Replaces each "{}" in turn by the next value; values without a "{}" left are dropped.
std::string fill_in_order(std::string text, const std::vector<std::string>& values);

// The Gale profile that matches a Gale-kind profile (by Gale id when read from
// Gale's database, else by folder), when Gale syncs it and pulls before launch.
std::optional<std::string> publish_gale_sync_source(const std::optional<std::vector<GaleProfile>>& gale,
                                                    const Profile& profile);

// Where the user makes a personal access token on this forge, and the scopes to give it.
struct TokenPage {
    std::string url;
    std::string label;
    std::string scopes;  // English, translated by the caller
};
TokenPage token_page_for(std::string_view server, bool gitlab);

}  // namespace vorda

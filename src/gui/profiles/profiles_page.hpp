// The Profiles page: the New profile forms, one card per profile, the
// snapshots of the selected profile, the Gale profiles and the dialogs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorda {

struct ProfilesPageState;
struct AppState;
struct Jobs;
struct GaleProfile;

void draw_profiles_page(ProfilesPageState& page, AppState& s, Jobs& jobs);
void add_gale_profile_in_place(AppState& s, const GaleProfile& gale, bool publish);
void start_profile_import(AppState& s, Jobs& jobs, std::string name, std::filesystem::path source,
                          std::optional<std::string> bepinex_version);

}  // namespace vorda

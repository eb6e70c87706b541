// The Profiles page's parts for profile codes and files: the import form in
// the New profile section, a profile card's Share and Export buttons, and
// the dialogs of sharing.
#pragma once

namespace vorda {

struct ProfilesPageState;
struct AppState;
struct Jobs;
struct Profile;

void draw_profile_code_import_form(ProfilesPageState& page, AppState& s, Jobs& jobs, bool busy);
void draw_profile_share_buttons(ProfilesPageState& page, AppState& s, Jobs& jobs, const Profile& p, bool busy);
void draw_profile_share_dialogs(ProfilesPageState& page, AppState& s, Jobs& jobs);

}  // namespace vorda

// The frame of the window: top bar (selected profile, launch panel, page
// tabs), status bar (operation, progress and Cancel, or the last message),
// profile list and the page area.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "gui/shell/page.hpp"

namespace vorda {

struct GuiApp;
struct AppState;

// The whole window's content for one frame, over the display area.
void draw_main_window(GuiApp& app);

void draw_top_bar(GuiApp& app);
void draw_status_bar(GuiApp& app);
void draw_profile_list(GuiApp& app);
void draw_page(GuiApp& app);

// The tabs shown for the selected profile (none: without a selection), in tab order.
std::vector<Page> visible_pages(const Profile* selected);
// The tab `step` places from the current one, round the row (the first tab
// for a page not in it).
Page neighbour_page(const std::vector<Page>& pages, Page current, int step);
// Badges of the top bar and the tag of a profile row (untranslated texts).
std::vector<std::string> profile_badges(const Profile& p);
std::string profile_tag(const Profile& p);
// "{} / {}" of the operation's progress, as byte sizes above a total of 10000.
std::string progress_text(uint64_t done, uint64_t total);

// The one-shot request of "+ New profile": the Profiles page takes it at its
// next draw and opens its "New profile" menu.
void raise_new_profile_request();
bool take_new_profile_request();

}  // namespace vorda

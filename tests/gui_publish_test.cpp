/*
 * Checks the rules behind publishing a modpack, first as plain functions and then through the
 * login panel and the Publish page drawn headless. The plain part covers the values a publish form
 * starts with, message templates, token page addresses and the sync source of a Gale profile. The
 * drawn tests keep the application state, the jobs and the page state in local variables that the
 * draw closure refers to, so a change made between two calls of h.frames is what the next frame
 * sees. Their thread starter reports success without running the body, so a started job stays
 * listed as running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "auth/credentials.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/publish/login_panel.hpp"
#include "gui/publish/publish_logic.hpp"
#include "gui/publish/publish_page.hpp"
#include "lib/clock.hpp"
#include "support/gui_harness.hpp"
#include "support/page_draw.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

// Fields not set here keep the defaults of Profile; without a link argument the profile is an
// unlinked one.
Profile prof(std::string id, std::string name, std::optional<Link> link = std::nullopt) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.link = std::move(link);
    return p;
}

// Owner and repository are fixed, so tests that go through this helper expect "crew" and "pack"
// and differ in server, role and pack name.
Link link_to(std::string server, Role role, std::optional<std::string> pack = std::nullopt) {
    Link l;
    l.remote.server = std::move(server);
    l.remote.owner = "crew";
    l.remote.repo = "pack";
    l.role = role;
    l.pack = std::move(pack);
    return l;
}

// The config grows step by step and the same unlinked profile is asked again after each addition,
// which shows the precedence of the server: a subscriber's link gives way to a configured server,
// and that one to a link held as owner.
TEST(PublishLogic, SetUpDefaults) {
    AppConfig c;
    Profile fresh = prof("11111111", "Ünnepi Mod Pack!");
    // Nothing known: empty server, a repo name made from the profile name.
    auto d = publish_defaults(c, fresh);
    EXPECT_EQ(d.server, "");
    EXPECT_EQ(d.pack_name, "Ünnepi Mod Pack!");
    // The repository name is the profile name in lower case, with the accent dropped, spaces
    // turned into hyphens and the "!" left out.
    EXPECT_EQ(d.repo, "unnepi-mod-pack");
    EXPECT_EQ(d.owner, "");
    EXPECT_TRUE(d.create_new);

    c.profiles.push_back(prof("22222222", "sub", link_to("https://sub.example", Role::Subscriber)));
    EXPECT_EQ(publish_defaults(c, fresh).server, "https://sub.example");
    // "b" is inserted before "a" and "a" is expected, so the choice does not follow the order of
    // insertion.
    c.servers["https://b.example"] = {};
    c.servers["https://a.example"] = {};
    EXPECT_EQ(publish_defaults(c, fresh).server, "https://a.example");
    c.profiles.push_back(prof("33333333", "own", link_to("https://own.example", Role::Owner)));
    EXPECT_EQ(publish_defaults(c, fresh).server, "https://own.example");

    // A profile's own link wins over the servers gathered above. Its address is handed on with the
    // trailing slash, while a pack name of two spaces counts as none and the profile's name takes
    // its place.
    Link l = link_to("https://mine.example/", Role::Owner, "  ");
    l.description = "desc";
    Profile linked = prof("44444444", "Mine", l);
    d = publish_defaults(c, linked);
    EXPECT_EQ(d.server, "https://mine.example/");
    EXPECT_EQ(d.pack_name, "Mine");  // blank pack name
    EXPECT_EQ(d.description, "desc");
    EXPECT_EQ(d.owner, "crew");
    EXPECT_EQ(d.repo, "pack");
    EXPECT_FALSE(d.create_new);
    linked.link->pack = "Crew Pack";
    EXPECT_EQ(publish_defaults(c, linked).pack_name, "Crew Pack");

    // The result points into the profile passed in, hence the comparison of addresses; it is valid
    // as long as that profile's link is. The first profile in the config is a subscriber, which
    // gives null.
    EXPECT_EQ(owner_link(linked), &*linked.link);
    EXPECT_EQ(owner_link(c.profiles[0]), nullptr);
    // The server's trailing slash is not doubled when the label is joined.
    EXPECT_EQ(repo_label(linked.link->remote), "https://mine.example/crew/pack");
}

TEST(PublishLogic, FillInOrderAndTokenPage) {
    EXPECT_EQ(fill_in_order("Files: +{} new, ~{} modified ({} in total, {})", {"1", "2", "3", "4 KB"}),
              "Files: +1 new, ~2 modified (3 in total, 4 KB)");
    // The search goes on behind the inserted text: the first place receives the value "{}", the
    // second place receives "x", and "y" is left over.
    EXPECT_EQ(fill_in_order("{} and {}", {"{}", "x", "y"}), "{} and x");  // a value is never filled again
    EXPECT_EQ(fill_in_order("only {}", {"a", "b"}), "only a");

    // The flag selects the GitLab address. Both trailing slashes of the first server go before the
    // path is appended, so no empty path segment appears.
    auto f = token_page_for("https://forge.example//", false);
    EXPECT_EQ(f.url, "https://forge.example/user/settings/applications");
    auto g = token_page_for("https://gitlab.example/", true);
    EXPECT_EQ(g.url, "https://gitlab.example/-/user_settings/personal_access_tokens");
    EXPECT_EQ(g.url.find("applications"), std::string::npos);
}

TEST(PublishLogic, GaleSyncSource) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "g");
    Profile p = prof("1", "g");
    p.kind = ProfileKind::gale(7, "g");
    // This folder matches neither entry, so a hit can come from the Gale id 7 alone.
    p.path = dir / "elsewhere";
    std::vector<GaleProfile> list(2);
    list[0].id = 7;
    list[0].from_database = true;
    list[0].path = dir / "g";
    list[0].synced_from = "kapitany";
    list[0].pull_before_launch = true;
    // The second entry has the same id, folder and flags; its different source name reveals which
    // of the two was picked.
    list[1] = list[0];
    list[1].synced_from = "second";
    std::optional<std::vector<GaleProfile>> gale = list;
    EXPECT_EQ(publish_gale_sync_source(gale, p), "kapitany");  // matched by Gale id
    (*gale)[0].from_database = false;
    (*gale)[1].from_database = false;
    // Without from_database the equal id 7 no longer counts and the folder has to match.
    EXPECT_EQ(publish_gale_sync_source(gale, p), std::nullopt);  // nothing matches by folder
    p.path = dir / "g";
    (*gale)[0].pull_before_launch = false;
    // Both entries now match by folder. The first has its pull switched off, and the search does
    // not move on to "second".
    EXPECT_EQ(publish_gale_sync_source(gale, p), std::nullopt);  // first match counts
    p.kind = ProfileKind::folder();
    (*gale)[0].pull_before_launch = true;
    // A folder profile has no Gale source, even though the folder and the pull flag of the first
    // entry would fit.
    EXPECT_EQ(publish_gale_sync_source(gale, p), std::nullopt);
}

}  // namespace
}  // namespace vorda

namespace vorda {
namespace {

using Clock = std::chrono::steady_clock;

// The monotonic clock stands still unless a test moves it.
struct StoppedClock {
    Clock::time_point now{std::chrono::hours(1000)};
    StoppedClock() {
        ClockSeam seam;
        // The seam keeps a pointer to this object, so it must stay where it was built. Tests move
        // `now` directly and the next reading sees it.
        seam.monotonic_now = [this] { return now; };
        set_clock_seam_for_testing(seam);
    }
    // An empty seam goes back in, or later tests would call into a destroyed object.
    ~StoppedClock() { set_clock_seam_for_testing({}); }
};

// Gives the servers whose kind is being asked, by cutting the 11 characters of "login:kind:" off
// the matching job keys.
std::set<std::string> kind_probes(const Jobs& jobs) {
    std::set<std::string> out;
    for (const auto& key : jobs.running_keys)
        if (key.rfind("login:kind:", 0) == 0) out.insert(key.substr(11));
    return out;
}

// Typing a server address asks for its forge kind once the typing pauses,
// not for every address on the way; a login asks at once.
TEST(LoginPanel, ServerKindIsAskedOnceTypingPauses) {
    testing::TempHome home;
    StoppedClock clock;
    AppState s;
    s.credentials_path = home.config() / "credentials.json";
    Jobs jobs;
    jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };  // the probes stay pending
    LoginPanelState panel;
    std::string server;
    test::GuiHarness h;
    auto draw = test::in_page_window([&] { draw_login_panel(panel, s, jobs, server); });

    // The last address is drawn at 360 ms and the clock then stands at 480 ms, so 120 ms have
    // passed since the last change.
    for (const char* typed : {"https://g", "https://gi", "https://git", "https://git.example"}) {
        server = typed;
        h.frames(1, draw);
        clock.now += std::chrono::milliseconds(120);
    }
    EXPECT_TRUE(kind_probes(jobs).empty());
    // 120 ms plus the delay minus 121 ms is one millisecond short of the pause; the step of 1 ms
    // below completes it exactly.
    clock.now += kServerKindProbeDelay - std::chrono::milliseconds(121);
    h.frames(1, draw);
    EXPECT_TRUE(kind_probes(jobs).empty()) << "just before the pause is long enough";
    clock.now += std::chrono::milliseconds(1);
    h.frames(3, draw);
    EXPECT_EQ(kind_probes(jobs), std::set<std::string>{"https://git.example"});

    // Another address, and the user goes for the token at once.
    server = "https://other.example";
    // The clock has not moved since this address appeared, so the one probe counted is still that
    // of the earlier address.
    h.frames(1, draw);
    EXPECT_EQ(kind_probes(jobs).size(), 1u);
    h.click("📋 Paste a token", draw);
    EXPECT_EQ(kind_probes(jobs), (std::set<std::string>{"https://git.example", "https://other.example"}));
}

// A damaged credentials.json is said in the panel (the Publish and History
// pages share it), logged once per change, and a good file replacing it
// shows the login.
TEST(LoginPanel, DamagedSavedLoginsAreSaidAndLoggedOncePerChange) {
    testing::TempHome home;
    AppState s;
    s.credentials_path = home.config() / "credentials.json";
    Jobs jobs;
    jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    LoginPanelState panel;
    const std::string server = "https://git.example";
    test::GuiHarness h;
    auto draw = test::in_page_window([&] { draw_login_panel(panel, s, jobs, server); });
    auto logged = [&] {
        int n = 0;
        for (const auto& line : s.log)
            if (line.find("Corrupt token file") != std::string::npos) ++n;
        return n;
    };

    // The temporary stream is closed at the end of the statement, so the cut-off JSON is on disk
    // before the first frame.
    std::ofstream(s.credentials_path, std::ios::trunc) << "{ \"https://git.example\": ";
    h.frames(10, draw);
    EXPECT_EQ(logged(), 1);
    EXPECT_TRUE(h.shows("The saved logins cannot be read: Corrupt token file: ")) << h.text();
    EXPECT_TRUE(h.shows("Log in"));

    Credentials c;
    c.server = server;
    c.access = "secret-token";
    c.login = "alice";
    ASSERT_TRUE(save_credentials(TokenStore{s.credentials_path}, c).ok());
    h.frames(3, draw);
    EXPECT_TRUE(h.shows("Logged in: alice")) << h.text();
    EXPECT_FALSE(h.shows("The saved logins cannot be read"));
    // Reading the good file adds no line; the count is still that of the damage.
    EXPECT_EQ(logged(), 1);
}

// A profile without a link. Its folder is named but not created here.
Profile unlinked_owner_profile(const testing::TempHome& home) {
    Profile p;
    p.id = "0000000a";
    p.name = "Friday Crew";
    p.path = home.root() / "profile";
    return p;
}

// A link made while the page is open (here, or by `vorda-cli publish` and
// read in at the next reload) sets the page up again for it; a change of the
// installed version alone leaves what the user is writing.
TEST(PublishPage, FollowsALinkMadeWhileItIsOpen) {
    testing::TempHome home;
    AppState s;
    s.credentials_path = home.config() / "credentials.json";
    s.config.profiles.push_back(unlinked_owner_profile(home));
    s.config.active_profile = "0000000a";
    Jobs jobs;
    jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    PublishPageState page;
    test::GuiHarness h;
    auto draw = test::in_page_window([&] { draw_publish_page(page, s, jobs); });

    h.frames(2, draw);
    EXPECT_EQ(page.server, "") << "no server known yet";
    EXPECT_EQ(page.pack_name, "Friday Crew");
    EXPECT_TRUE(h.shows("Enter the server's address")) << h.text();

    Link l;
    l.remote = new_remote_config("https://git.example", "crew", "friday-pack");
    l.role = Role::Owner;
    l.pack = "Friday Pack";
    l.installed_version = "2026.12.01";
    // The link is written straight into the config and the page is not told; it has to notice the
    // difference while drawing.
    s.config.profiles[0].link = l;
    h.frames(2, draw);
    EXPECT_EQ(page.server, "https://git.example");
    EXPECT_EQ(page.pack_name, "Friday Pack");
    EXPECT_EQ(page.owner, "crew");
    EXPECT_EQ(page.repo, "friday-pack");
    EXPECT_FALSE(page.create_new);
    EXPECT_FALSE(h.shows("Enter the server's address")) << "the login panel has the linked server";
    EXPECT_TRUE(h.shows("Log in with browser")) << h.text();

    page.pack_name = "Friday Pack v2";
    page.change_note = "new moons";
    // The version is the one field of the link that differs now, and the pack name typed above
    // must survive it.
    s.config.profiles[0].link->installed_version = "2026.12.08";
    h.frames(2, draw);
    EXPECT_EQ(page.pack_name, "Friday Pack v2") << "a check recorded a version: nothing to set up again";

    // A changed pack name does set the page up again: it replaces the typed "Friday Pack v2", but
    // not the change note.
    s.config.profiles[0].link->pack = "Saturday Pack";  // pushed by another program
    h.frames(2, draw);
    EXPECT_EQ(page.pack_name, "Saturday Pack");
    EXPECT_EQ(page.change_note, "new moons") << "a note being written stays";
}

}  // namespace
}  // namespace vorda

/*
 * Tests what the history list shows and when it has to be thrown away. The first group feeds plain
 * values to the functions that cut titles, mark the installed version, word the messages and
 * accept or refuse late results. The page tests fill the page's state by hand, then draw it
 * headless or change the profile's link under it. A generation number joins the two: a reset
 * changes it, and a result that was asked for under an older one is refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gui/history/history_logic.hpp"
#include "gui/history/history_page.hpp"
#include "gui/shell/app.hpp"
#include "gui/update/update_page.hpp"
#include "lib/i18n.hpp"
#include "lib/translations.hpp"
#include "support/gui_harness.hpp"
#include "support/page_draw.hpp"

namespace vorda {
namespace {

TEST(HistoryLogic, TitleCut) {
    // The limit is 44 characters including the ellipsis: 44 fit whole, while 45 are cut to 43 and
    // the "…". In the third row the first 43 are 42 letters and a blank; the blank goes, which
    // leaves 42 and the "…".
    std::string s44(44, 'a'), s45(45, 'a');
    struct Case {
        std::string message, title;
        bool shortened;
    } cases[] = {
        {s44, s44, false},
        {s45, std::string(43, 'a') + "…", true},
        {std::string(42, 'a') + " b" + std::string(10, 'c'), std::string(42, 'a') + "…", true},  // trailing blank cut
        {"  First line \r\nmore", "First line", true},
        {"Only line\n", "Only line", false},
        {"", "", false},
    };
    // The flag means that the message holds more than the title shows, so a second line sets it
    // even when the first one fits, but a lone line break at the end does not.
    for (const auto& c : cases) {
        auto t = history_title(c.message);
        EXPECT_EQ(t.title, c.title) << c.message;
        EXPECT_EQ(t.shortened, c.shortened) << c.message;
    }
    std::string accents;
    for (int i = 0; i < 45; ++i) accents += "ő";
    // "ő" takes two bytes in UTF-8, so 43 characters are 86 bytes. The limit counts characters;
    // cutting by bytes would give a shorter title and could split a letter.
    EXPECT_EQ(history_title(accents).title, accents.substr(0, 43 * 2) + "…");
}

TEST(HistoryLogic, InstalledMark) {
    HistoryEntry e{"sha1", "Modpack update 1.4.0\nbody", "", ""};
    std::optional<std::string> v = "1.4.0";
    // Without loaded details the version is taken from the message's first line.
    EXPECT_TRUE(history_entry_installed(e, v, nullptr));
    EXPECT_FALSE(history_entry_installed(e, std::nullopt, nullptr));
    // The version has to match whole; "1.4" is no match for 1.4.0 although it begins it.
    EXPECT_FALSE(history_entry_installed(e, std::string("1.4"), nullptr));
    e.message = "New mods (1.4.0)  ";
    EXPECT_TRUE(history_entry_installed(e, v, nullptr));
    e.message = "Rollback: 1.2.0";
    EXPECT_FALSE(history_entry_installed(e, v, nullptr));
    // Once loaded, the manifest's version decides.
    auto d = std::make_shared<VersionDetails>();
    // The message still says "Rollback: 1.2.0", yet the entry counts as installed, because the
    // loaded manifest outranks the text.
    d->manifest.version = "1.4.0";
    VersionDetailsState loaded = DetailsLoaded{d};
    EXPECT_TRUE(history_entry_installed(e, v, &loaded));
    e.message = "Modpack update 1.4.0";
    // loaded holds the same shared object as d, so this changes what it reports as well. Now the
    // message matches and the manifest does not, and the manifest wins again.
    d->manifest.version = "1.5.0";
    EXPECT_FALSE(history_entry_installed(e, v, &loaded));
    // Details still on their way decide nothing, so the message is used as if there were none.
    VersionDetailsState loading = DetailsLoading{};
    EXPECT_TRUE(history_entry_installed(e, v, &loading));
}

TEST(HistoryLogic, Texts) {
    EXPECT_EQ(short_commit_id("0123456789abcdef"), "01234567");
    EXPECT_EQ(short_commit_id("01234567"), "01234567");
    EXPECT_EQ(short_commit_id("abc"), "abc");
    // "é" takes the eighth and ninth byte, so a cut after eight would leave half a letter; the id
    // comes back whole instead.
    EXPECT_EQ(short_commit_id("1234567éx"), "1234567éx");  // the cut would split "é"

    std::string priv = std::string("Cannot download the history: ") + kModpackPrivate;
    // The hint needs both the private-modpack error and the first flag; either one alone leaves
    // the text as it came. The second flag drops the sentence about logging in.
    EXPECT_EQ(history_error_text(priv, false, false), priv);
    EXPECT_EQ(history_error_text("HTTP 500", true, false), "HTTP 500");
    auto owner_hint = history_error_text(priv, true, true);
    EXPECT_EQ(owner_hint.rfind("Your modpack is private", 0), 0u);
    EXPECT_EQ(owner_hint.find("Logged in (above)"), std::string::npos);
    EXPECT_NE(history_error_text(priv, true, false).find(" Logged in (above), you can see the history this way too."),
              std::string::npos);

    Manifest m;
    m.version = "1.0.3";
    // The version named in the message is trimmed on both sides. The other number, 1.0.3, is the
    // new version under which the old content was published again.
    m.message = "Rollback:  1.0.1 ";
    EXPECT_EQ(rollback_done_message(m),
              "Done: version 1.0.1 is the latest again (1.0.3). Your own profile did not change – if you want to use "
              "it, update on the Update page.");
    // With only blanks after the colon there is no version to name, so the sentence speaks of "the
    // older version".
    m.message = "Rollback:   ";
    EXPECT_EQ(rollback_done_message(m).rfind("Done: the older version is the latest again (1.0.3).", 0), 0u);

    EXPECT_TRUE(is_same_version_error(Error(kNothingToRollBack)));
    // Context put in front of the error does not hide it, but text added behind it makes it
    // another error.
    EXPECT_TRUE(is_same_version_error(Error(kNothingToRollBack).context("Rollback failed")));
    EXPECT_FALSE(is_same_version_error(Error(std::string(kNothingToRollBack) + " (x)")));
}

// An opened version whose mod list did not change says so in the user's language.
TEST(HistoryPage, AVersionWithoutModChangesSaysSoTranslated) {
    // The language is set for the whole process. The destructor puts English back however the test
    // ends, so later tests do not read Hungarian.
    struct EnglishAfter {
        ~EnglishAfter() { set_ui_language(UiLanguage::English); }
    } english_after;
    register_translation_table(builtin_translation_table());
    set_ui_language(UiLanguage::Hungarian);
    GuiApp app;
    app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    Profile p;
    p.id = "0000000a";
    p.name = "Crew";
    Link l;
    l.remote = new_remote_config("https://git.example", "o", "r");
    l.role = Role::Subscriber;
    p.link = l;
    app.state.config.profiles = {p};
    app.state.config.active_profile = p.id;
    HistoryPageState& page = app.pages.history;
    // The state is filled as if the list had been loaded for the active profile, with the one
    // version already opened.
    page.profile_key = p.id;
    page.loaded_page = 1;
    page.entries = {HistoryEntry{"abcdef0123", "Second", "2026-12-16T20:33:03Z", "alice"}};
    page.open_versions = {"abcdef0123"};
    auto d = std::make_shared<VersionDetails>();
    d->manifest.version = "2026.12.16-203303";
    // An empty diff says that the comparison was made and found nothing, which is the case the
    // sentence is for.
    d->changes = ModListDiff{};
    page.details["abcdef0123"] = DetailsLoaded{d};
    test::GuiHarness h;
    h.frames(2, test::in_page_window([&] { draw_history_page(page, app.state, app.jobs); }));
    EXPECT_TRUE(h.shows("Modok: Nincs változás a modokban")) << h.text();
}

TEST(HistoryLogic, VersionResultAcceptance) {
    std::map<std::string, VersionDetailsState> details;
    details["a"] = DetailsLoading{};
    details["b"] = DetailsFailed{"x"};
    // A result is taken only if the page's generation is still the one it was asked under and the
    // entry is still waiting for it.
    EXPECT_TRUE(accepts_version_result(details, 3, 3, "a"));
    EXPECT_FALSE(accepts_version_result(details, 4, 3, "a"));  // page reset since
    EXPECT_FALSE(accepts_version_result(details, 3, 3, "b"));  // already filled
    EXPECT_FALSE(accepts_version_result(details, 3, 3, "c"));  // removed by a reload
    EXPECT_FALSE(accepts_version_result({}, 3, 3, "a"));
}

// The History page keeps what it shows and what the user typed while the
// profile's link changes only in what an update or a push records there (the
// installed version, the owner's ignore list); a link to another modpack
// starts its list afresh, the login being typed staying as on the Publish page.
TEST(HistoryPage, LinkChangesResetItOnlyForAnotherModpack) {
    struct Case {
        const char* what;
        std::function<void(Link&)> change;
        bool resets;
    };
    // Each row edits one field of the same link. The first three are what an update or a push
    // writes there; the others lead to another modpack or another role in it.
    const Case cases[] = {
        {"installed version", [](Link& l) { l.installed_version = "2026.12.08"; }, false},
        {"installed version dropped", [](Link& l) { l.installed_version.reset(); }, false},
        {"ignore list", [](Link& l) { l.owner_ignore.push_back("BepInEx/config/mine.cfg"); }, false},
        {"repository", [](Link& l) { l.remote.repo = "other-pack"; }, true},
        {"server", [](Link& l) { l.remote.server = "https://forge.example"; }, true},
        {"role", [](Link& l) { l.role = Role::Subscriber; }, true},
        {"pack name", [](Link& l) { l.pack = "Renamed"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppState s;
        PageStates pages;
        Profile p;
        p.id = "0000000a";
        p.name = "Crew";
        Link link;
        link.remote = new_remote_config("https://git.example", "crew", "pack");
        link.role = Role::Owner;
        link.installed_version = "2026.12.01";
        p.link = link;
        s.config.profiles.push_back(p);
        s.config.active_profile = p.id;
        // The first call sees the starting link, so that the edit below is the one difference the
        // second call finds.
        follow_link_changes(s, pages);
        HistoryPageState& h = pages.history;
        reset_history_page(h, p.id);
        h.login_panel.token_text = "half-typ";
        h.entries.push_back(HistoryEntry{"sha1", "Modpack update 2026.12.01", "2026-12-01T10:00:00Z", "crew"});
        h.loaded_page = 1;
        h.open_versions.insert("sha1");
        // Read after the reset above, which may have changed it, so that a later difference can
        // only come from the link.
        const uint64_t generation = h.generation;

        c.change(*s.config.profiles[0].link);
        follow_link_changes(s, pages);
        // Checked for every row: the token being typed survives even the changes that empty the
        // list.
        EXPECT_EQ(h.login_panel.token_text, "half-typ");
        EXPECT_EQ(h.profile_key, std::optional<std::string>(p.id));
        if (c.resets) {
            EXPECT_TRUE(h.entries.empty());
            EXPECT_EQ(h.loaded_page, 0u);
            EXPECT_TRUE(h.open_versions.empty());
            EXPECT_NE(h.generation, generation) << "a list still loading for the former link is dropped";
        } else {
            EXPECT_EQ(h.entries.size(), 1u);
            EXPECT_EQ(h.loaded_page, 1u);
            EXPECT_EQ(h.open_versions.count("sha1"), 1u);
            // The unchanged number lets results already on their way still be accepted.
            EXPECT_EQ(h.generation, generation);
        }
    }
}

}  // namespace
}  // namespace vorda

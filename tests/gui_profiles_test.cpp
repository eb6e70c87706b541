// The Profiles page: card rules, and the page and its dialogs drawn headless.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui/profiles/profile_card.hpp"
#include "lib/progress.hpp"
#include "profiles/profiles.hpp"
#include "profiles/snapshots.hpp"
#include "support/temp_home.hpp"

using namespace vorda;

namespace {

// The fixed id is what the dialogs below use to name their profile and what the snapshots folder
// is derived from.
Profile profile_at(std::filesystem::path folder) {
    Profile p;
    p.id = "0000abcd";
    p.name = "Mine";
    p.path = std::move(folder);
    return p;
}

}  // namespace

TEST(ProfileCard, Tags) {
    Profile p = profile_at("/nowhere");
    // The count has two layers: no entry at all means it is still being taken, an entry without a
    // number means that reading the mods failed. The last argument says whether the folder exists;
    // with true no warning appears although "/nowhere" is not there, so the function does not look
    // at the disk itself.
    EXPECT_EQ(profile_card_tags(p, std::nullopt, true), "counting mods…");
    EXPECT_EQ(profile_card_tags(p, ModCountEntry(std::optional<uint64_t>()), true), "mods: cannot be read");
    p.bepinex_pack = "5.4.2100";
    Link l;
    // Both slashes at the end are cut before owner and repository are joined on, so the tag shows
    // a single slash between the parts.
    l.remote.server = "https://git.example//";
    l.remote.owner = "o";
    l.remote.repo = "r";
    p.link = l;
    EXPECT_EQ(profile_card_tags(p, ModCountEntry(std::optional<uint64_t>(12)), false),
              "12 mods · BepInExPack 5.4.2100 · modpack: https://git.example/o/r · the folder does not exist!");
}

TEST(ProfileCard, KindLabels) {
    // The label depends on the kind alone; the number and the name given for the Gale profile do
    // not appear in it. "In place" marks the two kinds whose folder is used where it lies.
    EXPECT_EQ(profile_kind_label(ProfileKind::managed()), "VORDA profile");
    EXPECT_EQ(profile_kind_label(ProfileKind::gale(3, "g")), "Gale profile (in place)");
    EXPECT_EQ(profile_kind_label(ProfileKind::folder()), "folder (in place)");
}

TEST(ProfileCard, LaunchOptionsEditor) {
    LaunchOptionsEditor ed{"-a", "-a"};
    // The field counts as changed when its text differs from the stored options, here "-a" against
    // "-a".
    EXPECT_FALSE(launch_options_view(ed, "-a").changed);

    // Changed and faulty are reported separately: an open quote gives an error, yet the text still
    // counts as an unsaved edit.
    ed.edited = "-screen-fullscreen 0 \"unterminated";
    auto v = launch_options_view(ed, "-a");
    EXPECT_TRUE(v.changed);
    ASSERT_TRUE(v.error.has_value());
    EXPECT_EQ(*v.error, "Invalid launch arguments: unterminated quote.");

    ed.edited = "  -screen-fullscreen 0 'a b'  ";
    v = launch_options_view(ed, "-a");
    EXPECT_TRUE(v.changed);
    EXPECT_FALSE(v.error.has_value());
    // Blanks at both ends are cut on saving, while the quotes inside stay exactly as typed.
    EXPECT_EQ(launch_options_to_store(ed.edited), "-screen-fullscreen 0 'a b'");

    // Changed elsewhere (another program saved config.json): the field follows,
    // dropping an unsaved edit; an unchanged store keeps the edit.
    ed.edited = "-b";
    // The stored value still equals the one the editor remembers, so "-b" survives. The next call
    // brings "-c", which differs from the remembered "-a", and both fields take it over.
    sync_launch_options_editor(ed, "-a");
    EXPECT_EQ(ed.edited, "-b");
    sync_launch_options_editor(ed, "-c");
    EXPECT_EQ(ed.saved, "-c");
    EXPECT_EQ(ed.edited, "-c");
}

TEST(ProfileCard, CopyNeedsABepInExFolder) {
    vorda::testing::TempDir dir;
    std::filesystem::create_directories(dir / "with" / "BepInEx");
    std::filesystem::create_directories(dir / "without");
    std::ofstream(dir / "file-not-folder" ) << "x";
    std::filesystem::create_directories(dir / "filebep");
    // A plain file with the right name must not pass for the folder, and the missing folder above
    // it is answered with false instead of an exception.
    std::ofstream(dir / "filebep" / "BepInEx") << "x";
    EXPECT_TRUE(has_bepinex_dir(dir / "with"));
    EXPECT_FALSE(has_bepinex_dir(dir / "without"));
    EXPECT_FALSE(has_bepinex_dir(dir / "gone"));
    EXPECT_FALSE(has_bepinex_dir(dir / "filebep"));
}

TEST(ProfileCard, MatchingGaleRecordsAndConfiguredProfiles) {
    vorda::testing::TempDir dir;
    std::filesystem::create_directories(dir / "gale" / "p1");
    // One folder now has two spellings, which lets the lookups below tell a match by text from one
    // by resolved path.
    std::filesystem::create_directory_symlink(dir / "gale" / "p1", dir / "alias");
    GaleProfile from_folder{-1, "folder-only", dir / "gale" / "p1"};
    GaleProfile from_db{5, "db", dir / "gale" / "p1"};
    from_db.from_database = true;
    // Both records name the same folder, but only the one marked as coming from the database is
    // kept.
    auto flagged = flagged_gale_profiles(std::vector<GaleProfile>{from_folder, from_db});
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_EQ(flagged[0].name, "db");
    EXPECT_TRUE(flagged_gale_profiles(std::nullopt).empty());

    // A plain match comes first; a canonical one (through the link) after.
    EXPECT_EQ(gale_record_at(flagged, dir / "alias"), &flagged[0]);
    EXPECT_EQ(gale_record_at(flagged, dir / "other"), nullptr);
    // The alias stands first and leads to the same folder, so a search that resolved links from
    // the start would stop there. The exact spelling wins although it comes second.
    std::vector<Profile> profiles = {profile_at(dir / "alias"), profile_at(dir / "gale" / "p1")};
    profiles[1].name = "exact";
    EXPECT_EQ(configured_profile_at(profiles, dir / "gale" / "p1")->name, "exact");
}

TEST(ProfileCard, NameSuggestedFromTheChosenFolder) {
    EXPECT_EQ(folder_name_suggestion("/home/u/My Pack"), "My Pack");
    // With a slash at the end the last part of a path is empty for the standard library, so the
    // name has to be taken from the part before it; the root has no such part and gives an empty
    // name.
    EXPECT_EQ(folder_name_suggestion("/home/u/My Pack/"), "My Pack");
    EXPECT_EQ(folder_name_suggestion("/"), "");
    // The byte FF cannot occur in UTF-8. It is replaced by the character U+FFFD, whose three bytes
    // are EF BF BD, so the suggestion is text that can be shown and saved.
    EXPECT_EQ(folder_name_suggestion(std::string("/x/bad\xff")), "bad\xEF\xBF\xBD");
}

// ---- The page drawn headless ----

#include "gui/jobs/jobs.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/profiles/profiles_page.hpp"
#include "gui/profiles/profiles_state.hpp"
#include "support/gui_harness.hpp"
#include "support/page_draw.hpp"

namespace {

// One active profile with a single file and one snapshot of it, made by hand. The page state lives
// here and not in the draw closures, so a dialog opened in one frame is still open in the next
// although each call of draw() builds a new closure.
struct PageFixture {
    vorda::testing::TempHome home;
    AppState s;
    Jobs jobs;
    ProfilesPageState page;
    test::GuiHarness h;
    Snapshot snap;

    PageFixture() {
        Profile p = profile_at(home.root() / "profile");
        std::filesystem::create_directories(p.path / "BepInEx" / "plugins");
        std::ofstream(p.path / "BepInEx" / "plugins" / "a.dll") << "x";
        s.config.profiles.push_back(p);
        s.config.active_profile = p.id;
        // The false marks the snapshot as not automatic. Should taking it fail, the snapshot stays
        // empty and the tests that look for it fail instead.
        auto taken = take_snapshot(snapshots_dir(p.id), p, "before mods", false, no_progress(), make_cancel_flag());
        if (taken.ok()) snap = taken.value();
    }
    test::GuiHarness::Draw draw() {
        // The page is 720 high, so a click at (5, 700) further down lands on its lower left edge,
        // beside an open dialog.
        return test::in_page_window([this] { draw_profiles_page(page, s, jobs); }, ImVec2(1100, 720));
    }
};

}  // namespace

TEST(ProfilesPage, CardAndSnapshotListAreShown) {
    PageFixture f;
    // Dear ImGui sizes its windows from the contents of the frame before, so the tests draw twice
    // before they look at a page or a newly opened dialog.
    f.h.frames(2, f.draw());
    EXPECT_TRUE(f.h.shows("Mine"));
    EXPECT_TRUE(f.h.shows("Snapshots of “Mine”"));
    EXPECT_TRUE(f.h.shows("before mods"));
    EXPECT_TRUE(f.h.shows("1 files"));
}

// Automatic snapshots that the clean-up ("the last 3 are kept") leaves alone,
// the owner's kept files and a restore's undo, say that they stay.
TEST(ProfilesPage, SnapshotsThatStayUntilDeletedAreMarked) {
    PageFixture f;
    const Profile p = f.s.config.profiles[0];
    const auto dir = snapshots_dir(p.id);
    // The true makes this one automatic, and as nothing protects it from the clean-up it is the
    // one automatic row without a pin.
    ASSERT_TRUE(take_snapshot(dir, p, "pruned later", true, no_progress(), make_cancel_flag()).ok());
    ASSERT_TRUE(take_kept_snapshot(dir, p, "owner's files", no_progress(), make_cancel_flag()).ok());
    // A new version of the mod: a new file in the old one's place.
    std::filesystem::remove(p.path / "BepInEx" / "plugins" / "a.dll");
    // The content must differ from the snapshot's "x", since a restore that changes nothing makes
    // no undo snapshot and the check below would fail.
    std::ofstream(p.path / "BepInEx" / "plugins" / "a.dll") << "changed since";
    auto undo = restore_snapshot(dir, p, f.snap, no_progress(), make_cancel_flag());
    ASSERT_TRUE(undo.ok() && undo.value());
    f.h.frames(2, f.draw());
    // One row per snapshot, newest first; the mark ends the file count.
    std::vector<std::string> rows;
    // The harness gives the page as lines of text. Those with a Restore button are the snapshot
    // rows, and their first word is cut off before the comparison.
    std::istringstream lines(f.h.text());
    for (std::string line; std::getline(lines, line);)
        if (line.find("[ Restore ]") != std::string::npos) rows.push_back(line.substr(line.find(' ') + 1));
    // The two signs are independent: the arrow stands on the three automatic snapshots, the pin on
    // those of them that stay. The one made by hand has neither.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "⟲ before restoring " + f.snap.id + " 1 files 📌 [ Restore ] [ 🗑 ]",
                        "⟲ owner's files 1 files 📌 [ Restore ] [ 🗑 ]",
                        "⟲ pruned later 1 files [ Restore ] [ 🗑 ]", "before mods 1 files [ Restore ] [ 🗑 ]"}))
        << f.h.text();
    EXPECT_TRUE(f.h.shows("before mods"));
}

// A restore into a profile that already is the snapshot says so and adds no
// snapshot; one that changes files says that the state before it was saved.
TEST(ProfilesPage, ARestoreWithNothingToChangeSaysSo) {
    PageFixture f;
    const Profile p = f.s.config.profiles[0];
    const auto dir = snapshots_dir(p.id);
    PageStates pages;
    // Runs the restore in the test's own thread and hands the outcome to the function that sets
    // the status, so no job and no polling are involved.
    auto restore = [&] {
        apply_snapshot_restored(f.s, pages, p.id, f.snap, restore_snapshot(dir, p, f.snap, no_progress(), make_cancel_flag()));
    };
    restore();
    EXPECT_EQ(f.s.status, "Nothing to restore: the profile already matches snapshot " + f.snap.id);
    EXPECT_FALSE(f.s.error);
    // Still the fixture's one snapshot. After the file is removed the second restore has something
    // to change and saves the state before it, which makes two.
    EXPECT_EQ(list_snapshots(dir).size(), 1u);
    std::filesystem::remove(p.path / "BepInEx" / "plugins" / "a.dll");
    restore();
    EXPECT_EQ(f.s.status, "Snapshot restored. The state before it was saved as a snapshot too.");
    EXPECT_EQ(list_snapshots(dir).size(), 2u);
}

// Restoring and deleting a snapshot change files: a click beside the dialogs
// never closes them; their Cancel and Escape, which is the same, change nothing.
TEST(ProfilesPage, SnapshotDialogsCloseOnlyThroughTheirButtonsAndEscape) {
    PageFixture f;
    for (bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "restore" : "delete");
        if (restore)
            f.page.restore_dialog = f.snap;
        else
            f.page.delete_snapshot_dialog = f.snap;
        f.h.frames(2, f.draw());
        const char* heading = restore ? "Restore snapshot" : "Delete snapshot";
        ASSERT_TRUE(f.h.shows(heading));
        // The click needs a further frame before the check, so that a dialog which wrongly closed
        // would be gone from the text as well.
        f.h.click_at(ImVec2(5, 700), f.draw());
        f.h.frames(1, f.draw());
        EXPECT_TRUE(f.h.shows(heading));
        EXPECT_TRUE(restore ? f.page.restore_dialog.has_value() : f.page.delete_snapshot_dialog.has_value());
        f.h.click("Cancel", f.draw());
        f.h.frames(1, f.draw());
        EXPECT_FALSE(f.page.restore_dialog.has_value());
        EXPECT_FALSE(f.page.delete_snapshot_dialog.has_value());
    }
    for (bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "restore by Escape" : "delete by Escape");
        if (restore)
            f.page.restore_dialog = f.snap;
        else
            f.page.delete_snapshot_dialog = f.snap;
        f.h.frames(2, f.draw());
        f.h.press_key(ImGuiKey_Escape, f.draw());
        f.h.frames(1, f.draw());
        EXPECT_FALSE(f.page.restore_dialog.has_value());
        EXPECT_FALSE(f.page.delete_snapshot_dialog.has_value());
        // The two checks cover both dialogs: a restore would show up as an operation, while a
        // deletion takes place within the click and would lower the number of snapshots.
        EXPECT_FALSE(f.jobs.operation) << "nothing restored";
        EXPECT_EQ(list_snapshots(snapshots_dir(f.s.config.profiles[0].id)).size(), 1u) << "nothing deleted";
    }

    // The dialog's own "Restore" (drawn after the list's) starts the restore.
    f.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    f.page.restore_dialog = f.snap;
    f.h.frames(2, f.draw());
    test::click_last(f.h, "Restore", f.draw());
    EXPECT_FALSE(f.page.restore_dialog.has_value());
    // The thread starter was replaced by one that reports success and never runs the work, so the
    // operation stays in place to be examined and no file changes.
    ASSERT_TRUE(f.jobs.operation);
    EXPECT_EQ(f.jobs.operation->title, "Restore snapshot");
}

TEST(ProfilesPage, SnapshotCannotBeDeletedWhileTheProgramIsBusy) {
    PageFixture f;
    f.page.delete_snapshot_dialog = f.snap;
    f.s.busy = true;  // an operation (a restore reading this snapshot) runs
    f.h.frames(2, f.draw());
    // The click has no effect, but the dialog stays open: the second click below works without
    // opening it again.
    f.h.click("Delete", f.draw());
    f.h.frames(1, f.draw());
    EXPECT_TRUE(std::filesystem::exists(f.snap.path / "snapshot.json"));
    f.s.busy = false;
    f.h.click("Delete", f.draw());
    f.h.frames(1, f.draw());
    EXPECT_FALSE(std::filesystem::exists(f.snap.path));
    EXPECT_EQ(f.s.status.value_or(""), "Snapshot deleted.");
}

// Escape and a click beside the dialog cancel it; its own buttons are no
// click outside it.
TEST(ProfilesPage, DeleteDialog) {
    PageFixture f;
    // Operations begin but their work never runs, so the test sees the state right after the click
    // and has to end an operation by hand.
    f.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    const std::filesystem::path folder = f.s.config.profiles[0].path;
    f.s.config.profiles[0].kind = ProfileKind::folder();
    f.page.delete_dialog = "0000abcd";
    f.h.frames(2, f.draw());
    ASSERT_TRUE(f.h.shows("Delete “Mine”"));
    EXPECT_TRUE(f.h.shows("The folder is not touched, it stays.")) << "a folder profile offers no file deletion";
    f.h.press_key(ImGuiKey_Escape, f.draw());
    EXPECT_FALSE(f.page.delete_dialog);
    EXPECT_EQ(f.s.config.profiles.size(), 1u);

    // A managed profile with its files: its record goes at once, its folder
    // in the operation "Deleting profile".
    const Profile listed = f.s.config.profiles[0];
    f.s.config.profiles[0].kind = ProfileKind::managed();
    // A managed profile lives under the program's own profiles folder, unlike the fixture's, so
    // the path has to move along with the kind.
    f.s.config.profiles[0].path = profiles_folder() / "0000abcd";
    std::filesystem::create_directories(f.s.config.profiles[0].path / "BepInEx");
    f.page.delete_dialog = "0000abcd";
    f.h.frames(2, f.draw());
    f.h.click("Also delete the files", f.draw());
    EXPECT_TRUE(f.h.shows("The profile folder is deleted permanently, with the mods and settings in it."));
    test::click_last(f.h, "Delete", f.draw());
    EXPECT_FALSE(f.page.delete_dialog);
    ASSERT_TRUE(f.jobs.operation);
    EXPECT_EQ(f.jobs.operation->title, "Deleting profile");
    EXPECT_TRUE(f.s.config.profiles.empty()) << "the record goes before the files";
    // Nothing else would end this operation, and the check further down that removing without
    // files starts none would see it.
    f.jobs.operation.reset();
    f.s.config.profiles.push_back(listed);

    // Without the files: removed from the list at once, the folder stays.
    f.page.delete_dialog = "0000abcd";
    // The tick from the part before is still set in the page state, because this test opens the
    // dialog by setting its id directly.
    f.page.delete_files = false;
    f.h.frames(2, f.draw());
    test::click_last(f.h, "Delete", f.draw());
    EXPECT_FALSE(f.jobs.operation);
    EXPECT_TRUE(f.s.config.profiles.empty());
    EXPECT_EQ(f.s.status.value_or(""), "“Mine” removed from the list.");
    EXPECT_TRUE(std::filesystem::exists(folder));
}

TEST(ProfilesPage, CopyDialog) {
    PageFixture f;
    f.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    f.h.frames(2, f.draw());
    f.h.click("Make a copy", f.draw());  // the card's button
    f.h.frames(1, f.draw());
    ASSERT_TRUE(f.page.copy_dialog);
    EXPECT_EQ(f.page.copy_dialog->name, "Mine (copy)");

    // No name: the confirm button does nothing.
    f.page.copy_dialog->name = "   ";
    f.h.frames(1, f.draw());
    // The card's button has the same label, so the last one drawn is clicked, which is the
    // dialog's.
    test::click_last(f.h, "Make a copy", f.draw());
    EXPECT_TRUE(f.page.copy_dialog);
    EXPECT_FALSE(f.jobs.operation);

    // Blanks around a real name do no harm, whereas blanks alone left the dialog open above.
    f.page.copy_dialog->name = " Second ";
    f.h.frames(1, f.draw());
    test::click_last(f.h, "Make a copy", f.draw());
    EXPECT_FALSE(f.page.copy_dialog);
    ASSERT_TRUE(f.jobs.operation);
    EXPECT_EQ(f.jobs.operation->title, "Make a copy");

    // Confirmed while another operation runs: closed, with the message.
    f.page.copy_dialog = CopyDialog{"Third", std::string("0000abcd")};
    f.h.frames(2, f.draw());
    test::click_last(f.h, "Make a copy", f.draw());
    EXPECT_FALSE(f.page.copy_dialog);
    EXPECT_EQ(f.s.error.value_or(""), "Another operation is running – wait for it to finish.");

    // A click beside the dialog cancels it.
    f.page.copy_dialog = CopyDialog{"Fourth", std::string("0000abcd")};
    f.h.frames(2, f.draw());
    // Unlike the snapshot dialogs, this one may be dismissed by a click beside it.
    f.h.click_at(ImVec2(5, 700), f.draw());
    EXPECT_FALSE(f.page.copy_dialog);
}

// Profile codes and files on the desktop: the form's rules, and the Profiles
// and Join pages drawn headless against the fake Thunderstore, with their
// jobs really run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/config.hpp"
#include "lib/base64.hpp"
#include "fakes/fake_thunderstore.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/join/join_page.hpp"
#include "gui/join/join_state.hpp"
#include "gui/profiles/profile_code_logic.hpp"
#include "gui/profiles/profiles_page.hpp"
#include "gui/profiles/profiles_state.hpp"
#include "gui/shell/folder_chooser.hpp"
#include "gui/shell/app.hpp"
#include "mods/mods.hpp"
#include "profile_code/profile_code.hpp"
#include "profiles/profiles.hpp"
#include "support/gui_harness.hpp"
#include "support/page_draw.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"
#include "ts/mod_folders.hpp"

using namespace vorda;
namespace fs = std::filesystem;
using vorda::testing::read_text;
using vorda::testing::zfile;

namespace {

// The one well-formed code these tests use: pasted with blanks around it into the form, and
// registered by Desktop on the fake server, which answers it with stored_profile().
constexpr const char* kCode = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Four mods with different fates: the pack and Ns-Alpha install enabled, Ns-Quiet installs
// disabled, and Ns-Gone is never added to the fake server, so an import installs three and reports
// one. The counts "4 mods", "1 notes" and size 3 in the tests below all follow from this list;
// change them together.
std::string stored_profile() {
    const std::string yaml =
        "profileName: Friday night\nmods:\n"
        "  - name: BepInEx-BepInExPack\n    version: {major: 5, minor: 4, patch: 2100}\n    enabled: true\n"
        "  - name: Ns-Alpha\n    version: {major: 1, minor: 0, patch: 0}\n    enabled: true\n"
        "  - name: Ns-Quiet\n    version: {major: 2, minor: 0, patch: 0}\n    enabled: false\n"
        "  - name: Ns-Gone\n    version: {major: 1, minor: 0, patch: 0}\n    enabled: true\n";
    // The result is text, not a zip: a first line, a line break, then the archive in base64. The
    // file test relies on that layout when it cuts the text at the first line break.
    return profile_code_text(vorda::testing::build_zip(
        {zfile("export.r2x", yaml), zfile("BepInEx/config/Ns.Alpha.cfg", "mine"), zfile("BepInEx/config/b.cfg", "b")}));
}

// A begin that accepts the code returns a ticket, and an answer counts only while its ticket is
// the latest. Text that is no code gives no ticket, just the error under the field.
TEST(ProfileCodeForm, OnlyTheLastPreviewIsShown) {
    ProfileCodeImportState st;
    st.code = "  not a code ";
    EXPECT_FALSE(begin_profile_code_preview(st));
    EXPECT_EQ(st.error, "This is not a profile code");
    st.code = std::string(" ") + kCode + "\n";
    // The blank and the line break of a careless paste are trimmed before the check, and an
    // accepted code clears the error of the attempt before it.
    auto first = begin_profile_code_preview(st);
    ASSERT_TRUE(first);
    EXPECT_TRUE(st.loading);
    EXPECT_FALSE(st.error);
    // Asking again while the first request is still loading is allowed; the new ticket replaces
    // the old one.
    auto second = begin_profile_code_preview(st);
    ASSERT_TRUE(second);

    SharedProfile late;
    late.name = "late";
    // The stale answer must leave the loading flag alone too, because the second request is still
    // under way and the form would otherwise look finished.
    apply_profile_code_preview(st, *first, ProfileCodePreview{late, "x"});
    EXPECT_FALSE(st.preview) << "an answer to an older request is dropped";
    EXPECT_TRUE(st.loading);
    // A failure also ends the loading. The context goes in front of the inner message with a colon
    // between them, which is how "gone" ends up last in the shown sentence.
    apply_profile_code_preview(st, *second, Error("gone").context(kUnknownProfileCode));
    EXPECT_FALSE(st.loading);
    EXPECT_EQ(st.error, "Thunderstore does not know this profile code: gone");

    SharedProfile named;
    named.name = "Friday";
    named.mods = {new_mod_ref("A", "B", "1.0.0")};
    named.mods[0].enabled = false;
    auto third = begin_profile_code_preview(st);
    apply_profile_code_preview(st, *third, ProfileCodePreview{named, "x"});
    ASSERT_TRUE(st.preview);
    // A preview that arrives fills the name field. From then on the import takes its name from
    // that field and not from the preview, so blanks typed there are an error although the shared
    // profile has a name.
    EXPECT_EQ(st.name, "Friday");
    EXPECT_EQ(profile_code_import_name(st).value(), "Friday");
    st.name = "   ";
    EXPECT_FALSE(profile_code_import_name(st).ok());
    // The row's text holds mod and version alone; that the mod is disabled travels in its own
    // flag, and the page writes "(disabled)" from it.
    auto rows = profile_code_preview_rows(named);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "A-B 1.0.0");
    EXPECT_TRUE(rows[0].disabled);

    // Closing the form makes a preview still under way land nowhere.
    auto fourth = begin_profile_code_preview(st);
    // Emptying the fields would not be enough: the reset has to outdate the fourth ticket as well,
    // or the answer below would fill a form that is already closed.
    reset_profile_code_import(st);
    apply_profile_code_preview(st, *fourth, ProfileCodePreview{named, "x"});
    EXPECT_FALSE(st.preview);
    EXPECT_FALSE(st.open);
}

TEST(ProfileCodeForm, NotesAndFileNames) {
    ProfileImportOutcome o;
    // The three strings are the mod, the version the profile asked for and the version installed
    // in its place; notes on replaced mods come before those on mods left out.
    o.replaced.push_back({"Ns-Gamma", "1.0.0", "2.0.0"});
    o.not_installed.push_back({"Ns-Gone-1.0.0", kModGoneFromThunderstore});
    EXPECT_EQ(profile_import_notes(o),
              (std::vector<std::string>{"Ns-Gamma: version 1.0.0 is no longer on Thunderstore; installed 2.0.0 instead",
                                        "Not installed: Ns-Gone-1.0.0 (not on Thunderstore any more)"}));
    Profile p;
    // The slash, the colon and the question mark each become an underscore while the space stays,
    // so "a/b: c?" turns into "a_b_ c_".
    p.name = "a/b: c?";
    EXPECT_EQ(profile_export_file_name(p), "a_b_ c_.r2z");
    // Two dots would name the parent folder, so the fixed name "profile" is used instead.
    p.name = "..";
    EXPECT_EQ(profile_export_file_name(p), "profile.r2z");
    // The ending is added when it is missing. One already there is recognised in either case and
    // kept as typed, so "y.R2Z" does not grow a second ending.
    EXPECT_EQ(with_r2z_extension("/x/y"), fs::path("/x/y.r2z"));
    EXPECT_EQ(with_r2z_extension("/x/y.R2Z"), fs::path("/x/y.R2Z"));
    {
        // A file of the name with ".r2z" added is there already: the dialog
        // asked about the chosen name only, so that one is written.
        vorda::testing::TempHome home;
        const fs::path chosen = home.root() / "shared";
        vorda::testing::write_text(home.root() / "shared.r2z", "a friend's file");
        EXPECT_EQ(with_r2z_extension(chosen), chosen);
        // The link points at nothing. A plain existence check follows links and would call the
        // name free, so the link itself has to count as a file that is there.
        fs::create_symlink(home.root() / "gone", home.root() / "linked.r2z");
        EXPECT_EQ(with_r2z_extension(home.root() / "linked"), home.root() / "linked");
    }
}

// A whole desktop without a window: state, jobs and pages wired to a fake server and a temporary
// home. The home is declared first, so it is built before the other members and destroyed after
// them; the client's cache path lies inside it.
struct Desktop {
    vorda::testing::TempHome home;
    vorda::testing::FakeThunderstore ts;
    AppState s;
    Jobs jobs;
    PageStates pages;
    test::GuiHarness h{ImVec2(1400, 2400)};

    Desktop() {
        // The server has to be running before the client at the end of this constructor takes its
        // address.
        ts.start();
        vorda::testing::FakePackage pack;
        pack.namespace_ = "BepInEx";
        pack.name = "BepInExPack";
        vorda::testing::FakeVersion pv;
        // This must equal major 5, minor 4, patch 2100 in stored_profile(), or the import would
        // not find the pack in the version it asks for.
        pv.version_number = "5.4.2100";
        pv.zip = vorda::testing::build_zip({zfile("manifest.json", "{}"), zfile("BepInExPack/BepInEx/core/BepInEx.dll", "core"),
                                     zfile("BepInExPack/winhttp.dll", "w")});
        pack.versions.push_back(pv);
        ts.add_package(pack);
        ts.add_simple("Ns", "Alpha", "1.0.0");
        ts.add_simple("Ns", "Quiet", "2.0.0");
        // Ns-Gone is in the stored profile but is not added above, which gives the import its one
        // mod that cannot be installed.
        ts.set_profile_code(kCode, stored_profile());
        s.ts = std::make_shared<TsClient>(new_http_agent(ts.base_url(), home.cache() / "ts"));
    }
    // The returned closure keeps a pointer to this Desktop and reads its state anew at each frame,
    // so one closure serves a whole test but must not outlive the object.
    test::GuiHarness::Draw profiles() {
        return test::in_page_window([this] { draw_profiles_page(pages.profiles, s, jobs); }, ImVec2(1400, 2400));
    }
    // Draws and polls the jobs until `done` holds (60 s at most).
    bool run_until(const std::function<bool()>& done, const test::GuiHarness::Draw& draw) {
        // The steady clock keeps the limit right even when the system time is changed during the
        // run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Polling comes before drawing, so a result that has just arrived is in the state when
            // the frame is drawn and when the condition is checked.
            poll_operation(jobs, s, pages);
            h.frame(draw);
            if (done()) return true;
            // The short pause leaves the processor to the worker threads instead of spinning on
            // frames.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Running out of time is reported, not thrown, so callers wrap the call in ASSERT_TRUE and
        // print the page's or the program's error with it.
        return false;
    }
};

// A code pasted on the Join page is offered for import; the Profiles page
// previews it and imports it as the one operation.
TEST(ProfileCodePages, JoinHandsTheCodeOverAndTheImportMakesTheProfile) {
    Desktop d;
    JoinPageState join;
    join.invite_code = std::string(kCode) + "\n";
    auto join_draw = test::in_page_window([&] { draw_join_page(join, d.s, d.jobs); });
    d.h.frames(2, join_draw);
    EXPECT_TRUE(d.h.shows("This is a profile code of a Thunderstore mod manager, not an invite"));
    EXPECT_FALSE(d.h.shows("Error")) << d.h.text();
    // The Join page is given no state of the Profiles page. The code waits until that page is
    // first drawn, in the loop below, and the preview then starts without another click.
    d.h.click("Import it as a new profile…", join_draw);
    EXPECT_EQ(d.s.page, Page::Profiles);

    auto draw = d.profiles();
    ASSERT_TRUE(d.run_until([&] { return d.pages.profiles.code_import.preview.has_value(); }, draw))
        << d.pages.profiles.code_import.error.value_or("");
    d.h.frames(2, draw);
    EXPECT_TRUE(d.h.shows("Friday night")) << d.h.text();
    // The preview counts what the archive lists, so the disabled mod and the one missing from
    // Thunderstore are both among the four.
    EXPECT_TRUE(d.h.shows("4 mods, 2 config files"));
    EXPECT_TRUE(d.h.shows("Ns-Alpha 1.0.0"));
    EXPECT_TRUE(d.h.shows("Ns-Quiet 2.0.0  (disabled)"));

    test::click_last(d.h, "Import", draw);
    ASSERT_TRUE(d.jobs.operation);
    EXPECT_EQ(d.jobs.operation->title, "Importing profile");
    // Both conditions matter: the operation must be over and its profile in the list. A failed
    // import never meets the second, so the wait then runs to its limit and the error is printed.
    ASSERT_TRUE(d.run_until([&] { return !d.jobs.operation && d.s.config.profiles.size() == 1; }, draw))
        << (d.s.error ? *d.s.error : std::string());
    const Profile& p = d.s.config.profiles[0];
    EXPECT_EQ(p.name, "Friday night");
    EXPECT_EQ(d.s.config.active_profile, p.id);
    EXPECT_EQ(read_text(p.path / "BepInEx/config/Ns.Alpha.cfg"), "mine");
    // A mod disabled in the shared profile is still installed, only switched off.
    EXPECT_EQ(installed_mod_state(p.path, "Ns-Quiet"), ModState::Disabled);
    // Searching backwards from position 0 makes this a test of the beginning alone; the rest of
    // the status may vary. The one note is about Ns-Gone.
    EXPECT_EQ(d.s.status.value_or("").rfind("The import is done. 1 notes in the log", 0), 0u) << d.s.status.value_or("");
    EXPECT_FALSE(d.pages.profiles.code_import.open);
    // Saved in config.json, not only in the window.
    auto saved = load_config(config_file_path(), d.home.gale());
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved.value().profiles.size(), 1u);
    EXPECT_EQ(saved.value().profiles[0].id, p.id);
}

TEST(ProfileCodePages, ACancelledImportLeavesNoProfile) {
    Desktop d;
    // Slow answers keep the import busy long enough for the cancel to reach it before it is done.
    d.ts.set_answer_delay(std::chrono::milliseconds(150));
    offer_profile_code(kCode);
    auto draw = d.profiles();
    ASSERT_TRUE(d.run_until([&] { return d.pages.profiles.code_import.preview.has_value(); }, draw));
    test::click_last(d.h, "Import", draw);
    ASSERT_TRUE(d.jobs.operation);
    // Setting the flag only asks the worker to stop. The operation stays in place until a later
    // poll collects its end, hence the wait.
    d.jobs.operation->cancel->store(true);
    ASSERT_TRUE(d.run_until([&] { return !d.jobs.operation; }, draw));
    EXPECT_TRUE(d.s.config.profiles.empty());
    EXPECT_EQ(d.s.status.value_or(""), "The import was cancelled; no profile was made.");
    std::error_code ec;
    // Either no profiles folder was ever made or nothing is left in it. The existence check stands
    // first because asking whether a missing folder is empty is an error.
    EXPECT_TRUE(!fs::exists(profiles_folder(), ec) || fs::is_empty(profiles_folder(), ec));
}

TEST(ProfileCodePages, SharingAsksFirstAndShowsTheCode) {
    Desktop d;
    ASSERT_TRUE(create_profile(d.s.config, "Mine").ok());
    const Profile p = d.s.config.profiles[0];
    vorda::testing::write_text(p.path / "BepInEx/config/x.cfg", "x = 1");
    // A local mod, installed from a zip: the code cannot carry it, and the dialog says so.
    const fs::path local = p.path / "BepInEx/plugins/Jane_Doe-PrivateFix";
    // The manifest begins with a UTF-8 byte order mark and has Windows line ends, as some editors
    // write them; the version 1.0.0 in the dialog's text shows that it is read all the same.
    vorda::testing::write_text(local / "manifest.json",
                               "\xEF\xBB\xBF{\r\n\"name\": \"PrivateFix\", \"version_number\": \"1.0.0\"}\r\n");
    vorda::testing::write_text(local / "vorda-local.json", "{\"file\": \"PrivateFix.zip\"}\n");
    auto draw = d.profiles();
    d.h.frames(2, draw);
    d.h.click("Share as profile code", draw);
    d.h.frames(2, draw);
    ASSERT_TRUE(d.h.shows("Anyone who has the code can download them.")) << d.h.text();
    EXPECT_FALSE(d.jobs.operation) << "nothing is uploaded before the answer";
    test::click_last(d.h, "Upload", draw);
    ASSERT_TRUE(d.run_until([&] { return d.pages.profiles.share.code.has_value(); }, draw))
        << (d.s.error ? *d.s.error : std::string());
    d.h.frames(2, draw);
    const std::string code = d.pages.profiles.share.code->second;
    EXPECT_TRUE(d.h.shows(code));
    EXPECT_TRUE(d.h.shows("Profile code of “Mine”"));
    EXPECT_TRUE(d.h.shows("Left out: Jane_Doe-PrivateFix-1.0.0, a local mod installed from a file.")) << d.h.text();
    // What counts is what reached the server, so the stored text is read back the way an import
    // would read it: the local mod is absent and the config file is there with its content.
    auto stored = d.ts.profile_code(code);
    ASSERT_TRUE(stored);
    auto shared = read_profile_code_text(*stored);
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(shared->name, "Mine");
    EXPECT_TRUE(shared->mods.empty());
    ASSERT_EQ(shared->config_files.size(), 1u);
    EXPECT_EQ(shared->config_files[0].second, "x = 1");
    // Closing clears the code and the list of left-out mods together, so neither can show up in
    // the dialog for the next profile.
    test::click_last(d.h, "Close", draw);
    d.h.frames(1, draw);
    EXPECT_FALSE(d.pages.profiles.share.code);
    EXPECT_TRUE(d.pages.profiles.share.left_out.empty());
}

// The chooser of the desktop, answering with a path of the test's.
class PickedPath : public FileChooser {
public:
    // The list of requests belongs to the test and is only pointed to here, so it has to outlive
    // the chooser.
    explicit PickedPath(fs::path p, std::vector<ChooserRequest>* asked) : path_(std::move(p)), asked_(asked) {}
    ChooserAnswer ask(const ChooserRequest& request) override {
        asked_->push_back(request);
        return ChooserAnswer{ChooserAnswer::Kind::Chosen, path_, {}};
    }

private:
    fs::path path_;
    std::vector<ChooserRequest>* asked_;
};

// The file road: a chosen .r2z is previewed and imported, and a profile's
// file is exported where the save dialog says (".r2z" added).
TEST(ProfileCodePages, FilesAreChosenPreviewedImportedAndExported) {
    Desktop d;
    const std::string text = stored_profile();
    // Skips the first line and decodes the rest, which gives the plain zip that an .r2z file is.
    auto zip = base64_decode_strict(text.substr(text.find('\n') + 1));
    ASSERT_TRUE(zip.ok());
    const fs::path file = d.home.root() / "friday.r2z";
    vorda::testing::write_text(file, *zip);
    std::vector<ChooserRequest> asked;
    set_file_chooser_for_testing(std::make_unique<PickedPath>(file, &asked));
    // A failed ASSERT returns from the test at once, and this destructor still takes the chooser
    // out. It is declared after the list of requests, so it runs before that list is destroyed.
    struct Restore {
        ~Restore() { set_file_chooser_for_testing(nullptr); }
    } restore;

    auto draw = d.profiles();
    d.h.frames(2, draw);
    d.h.click("Import a profile code or file…", draw);
    d.h.frames(1, draw);
    d.h.click("📁 Choose a file…", draw);
    // The chooser answers inside the click, so the request is on record without a further frame.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].save);
    ASSERT_TRUE(d.run_until([&] { return d.pages.profiles.code_import.preview.has_value(); }, draw))
        << d.pages.profiles.code_import.error.value_or("");
    d.h.frames(1, draw);
    EXPECT_TRUE(d.h.shows(file.string()));
    EXPECT_TRUE(d.h.shows("4 mods, 2 config files"));
    // Stands for typing over "Friday night", which the preview had put into the field.
    d.pages.profiles.code_import.name = "From the file";
    d.h.frames(1, draw);
    test::click_last(d.h, "Import", draw);
    ASSERT_TRUE(d.run_until([&] { return !d.jobs.operation && d.s.config.profiles.size() == 1; }, draw))
        << (d.s.error ? *d.s.error : std::string());
    const Profile p = d.s.config.profiles[0];
    EXPECT_EQ(p.name, "From the file");

    // Export: the save dialog proposes the profile's name; the chosen name gets ".r2z".
    const fs::path out = d.home.root() / "shared";
    // The second chooser writes to the same list, which is why the export's request is found at
    // index 1.
    set_file_chooser_for_testing(std::make_unique<PickedPath>(out, &asked));
    d.h.frames(2, draw);
    d.h.click("Export profile file…", draw);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[1].save);
    EXPECT_EQ(asked[1].current_name, "From the file.r2z");
    ASSERT_TRUE(d.run_until([&] { return !d.jobs.operation; }, draw));
    // No "shared.r2z" was there before, so the ending is added to the chosen "shared"; the status
    // names this final path, not the chosen one.
    auto back = read_profile_archive_file(d.home.root() / "shared.r2z");
    ASSERT_TRUE(back.ok()) << (d.s.error ? *d.s.error : std::string());
    EXPECT_EQ(back->name, "From the file");
    EXPECT_EQ(back->mods.size(), 3u) << "the gone mod is not in the profile";
    EXPECT_EQ(d.s.status.value_or(""), "Exported: " + (d.home.root() / "shared.r2z").string());
}

}  // namespace

// Install links and profile files given to `vorda`, and their hand-over to a
// window that already runs: the strict reading of the link, the request
// files (written whole, owner-only, checked when taken), the window's lock,
// the folder's watcher and the actions a taken request queues.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui/jobs/jobs.hpp"
#include "gui/profiles/profile_code_logic.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/open_request.hpp"
#include "gui/shell/pending.hpp"
#include "lib/translations.hpp"
#include "support/temp_home.hpp"
#include "ts/install_link.hpp"

namespace fs = std::filesystem;
using namespace vorda;

namespace {

std::string message_of(const Error& e) { return e.full(); }

// The temporary stream closes at the end of its own statement, so the bytes are on disk before the
// mode is set. The mode is set explicitly because a newly created file takes its mode from the
// process umask, which would make the permission cases depend on the machine running the test.
void put(const fs::path& p, const std::string& bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, perms);
}

// Waits for a condition another thread makes true, up to a limit far past
// what a busy machine needs.
template <class F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// Accepted links are compared as a parsed reference, refused ones by the text of their error. The
// refusals matter as much for their reason as for failing: a link can break several rules at once,
// and the table fixes which one the user is told about.
TEST(InstallLink, TheOneFormIsReadAndEveryOtherIsRefusedWithItsReason) {
    auto good = parse_install_link("ror2mm://v1/install/thunderstore.io/BepInEx/BepInExPack/5.4.2100/");
    ASSERT_TRUE(good.ok()) << good.error().full();
    EXPECT_EQ(*good, new_mod_ref("BepInEx", "BepInExPack", "5.4.2100"));
    // These vary what may differ from the plain form: the closing slash may be absent, scheme and
    // host are matched without regard to case, and a package name may hold digits and an
    // underscore. A version of 0.0.1 shows that zero parts are fine, while 01.2.3 below is refused
    // for its leading zero.
    for (const char* also : {"ror2mm://v1/install/thunderstore.io/Ns/Name_2/1.0.0", "ROR2MM://v1/install/Thunderstore.IO/Ns/Name/0.0.1/"}) {
        auto r = parse_install_link(also);
        EXPECT_TRUE(r.ok()) << also << ": " << r.error().full();
    }

    // The reason is a fragment of the expected message, not the whole of it. Two rows separate the
    // length rules: with 129 letters the link is 39 + 129 + 7 = 175 characters and fails on the
    // name, with 2000 it is 2046 and fails as a whole link. An empty part still counts as a part,
    // so "1.2.3//" has one too many, while "//Name" has the right number and fails on its empty
    // namespace.
    struct Case {
        std::string link;
        const char* reason;
    } cases[] = {
        {"https://thunderstore.io/package/Ns/Name/", "it does not start with ror2mm://"},
        {"ror2mm:v1/install/thunderstore.io/Ns/Name/1.2.3/", "it does not start with ror2mm://"},
        {"ror2mm://v2/install/thunderstore.io/Ns/Name/1.2.3/", "only links of version v1 are known"},
        {"ror2mm://v1/uninstall/thunderstore.io/Ns/Name/1.2.3/", "only install links are known"},
        {"ror2mm://v1/install/thunderstore.io.example.com/Ns/Name/1.2.3/", "only packages of thunderstore.io are known"},
        {"ror2mm://v1/install/thunderstore.io:8080/Ns/Name/1.2.3/", "only packages of thunderstore.io are known"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/", "it does not name a namespace, a package and a version"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3/extra/", "it does not name a namespace, a package and a version"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3//", "it does not name a namespace, a package and a version"},
        {"ror2mm://v1/install/thunderstore.io/Ns/../1.2.3/", "the namespace or the package name holds characters"},
        {"ror2mm://v1/install/thunderstore.io/Ns-x/Name/1.2.3/", "the namespace or the package name holds characters"},
        {"ror2mm://v1/install/thunderstore.io//Name/1.2.3/", "the namespace or the package name holds characters"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2/", "the version is not of the form 1.2.3"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3.4/", "the version is not of the form 1.2.3"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/01.2.3/", "the version is not of the form 1.2.3"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.x/", "the version is not of the form 1.2.3"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3/?then=rm", "it holds characters a link of this kind never has"},
        {"ror2mm://v1/install/thunderstore.io/Ns/N%2Fame/1.2.3/", "it holds characters a link of this kind never has"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Na me/1.2.3/", "it holds characters a link of this kind never has"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3/\n", "it holds characters a link of this kind never has"},
        {"ror2mm://user@v1/install/thunderstore.io/Ns/Name/1.2.3/", "it holds characters a link of this kind never has"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Näme/1.2.3/", "it holds characters a link of this kind never has"},
        {"ror2mm://v1/install/thunderstore.io/Ns/" + std::string(2000, 'a') + "/1.2.3/", "the link is too long"},
        {"ror2mm://v1/install/thunderstore.io/Ns/" + std::string(129, 'a') + "/1.2.3/", "the namespace or the package name"},
    };
    for (const Case& c : cases) {
        // A missing error stops the test here, since the lines below read it. Searching backwards
        // from position 0 can match only at the start, so the first check means "begins with", and
        // the second accepts the reason anywhere in the message.
        auto r = parse_install_link(c.link);
        ASSERT_FALSE(r.ok()) << c.link;
        EXPECT_EQ(message_of(r.error()).rfind("Not a Thunderstore install link: ", 0), 0u) << message_of(r.error());
        EXPECT_NE(message_of(r.error()).find(c.reason), std::string::npos) << c.link << " -> " << message_of(r.error());
    }
}

TEST(OpenRequest, ArgumentsBecomeLinksOrAbsolutePathsAndOthersAreRefused) {
    // The base directory is handed in, so the expected paths don't depend on where the test runs:
    // "../pack.r2z" against it gives /home/player/pack.r2z.
    const fs::path cwd = "/home/player/Downloads";
    // The file URLs cover the decoding: %20 becomes a space and the two bytes %C3%A9 become one é.
    // Refused are a cut-off escape (%2), one that decodes to a line break (%0A), one that is not
    // valid UTF-8 (%FF), and a host other than an empty one or localhost.
    struct Case {
        std::string argument;
        std::optional<std::string> normalized;  // none: refused
    } cases[] = {
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3/", "ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3/"},
        {"ror2mm://v1/install/thunderstore.io/Ns/Name/latest/", std::nullopt},
        {"pack.r2z", "/home/player/Downloads/pack.r2z"},
        {"../pack.r2z", "/home/player/pack.r2z"},
        {"/tmp/My Pack.r2z", "/tmp/My Pack.r2z"},
        {"file:///home/player/My%20Pack%C3%A9.r2z", "/home/player/My Packé.r2z"},
        {"file://localhost/tmp/a.r2z", "/tmp/a.r2z"},
        {"FILE:///tmp/a.r2z", "/tmp/a.r2z"},
        {"file://otherhost/tmp/a.r2z", std::nullopt},
        {"file:///tmp/a%2", std::nullopt},
        {"file:///tmp/a%0Ab.r2z", std::nullopt},
        {"file:///tmp/%FF.r2z", std::nullopt},
        {"--help", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = normalize_open_argument(c.argument, cwd);
        if (!c.normalized) {
            EXPECT_FALSE(r.ok()) << c.argument << " -> " << (r.ok() ? *r : "");
            // A refused argument has no value, so the comparisons below must not be reached.
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.argument << ": " << r.error().full();
        EXPECT_EQ(*r, *c.normalized);
        // What the second start hands over reads back as the same request.
        auto back = read_open_request(*r);
        ASSERT_TRUE(back.ok()) << *r;
        // The result is a variant, and std::get throws if it holds the other kind. A link read
        // back as a path therefore fails the test, even if its text is unchanged.
        if (c.argument.starts_with("ror2mm"))
            EXPECT_EQ(std::get<ModRef>(*back), new_mod_ref("Ns", "Name", "1.2.3"));
        else
            EXPECT_EQ(std::get<fs::path>(*back), fs::path(*c.normalized));
    }
    // A request file holds outside text: only what a start would write is read.
    for (const char* bad : {"pack.r2z", "relative/x.r2z", "/tmp/a\tb", "ror2mm://v1/install/thunderstore.io/Ns/Name/1/"})
        EXPECT_FALSE(read_open_request(bad).ok()) << bad;
}

TEST(OpenRequestHandoff, OneWindowHoldsTheLockAndTakesRequestsOnceInTheirOrder) {
    vorda::testing::TempDir dir;
    // No line here creates "config" or the folder under it, so the lock, the first take and the
    // first write all start from paths the test has not prepared.
    const fs::path lock = dir.path() / "config" / "window.lock";
    const fs::path folder = dir.path() / "config" / "open-requests";

    // The result has two layers: an error means the lock could not be tried, while an empty
    // optional inside a good result means somebody else holds it. A caller has to tell these
    // apart, as only the second says that a window is running.
    auto first = try_hold_window_lock(lock);
    ASSERT_TRUE(first.ok()) << first.error().full();
    ASSERT_TRUE(first->has_value()) << "nobody held it";
    // Both attempts come from one process, so the lock has to conflict between two separate holds
    // and not just between processes. A classic POSIX record lock belongs to the process and would
    // let this second attempt succeed.
    auto second = try_hold_window_lock(lock);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value()) << "a window holds it";

    EXPECT_TRUE(take_open_requests(folder).empty()) << "no folder yet";
    // The two requests are written back to back, so their order must survive writes that are very
    // close in time. The checks on taken[0] and taken[1] depend on it.
    auto a = write_open_request(folder, "ror2mm://v1/install/thunderstore.io/Ns/A/1.0.0/");
    auto b = write_open_request(folder, "/tmp/b.r2z");
    ASSERT_TRUE(a.ok() && b.ok());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions. The exact
    // comparison means that neither group nor others have any access, to the folder or to the
    // request in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto taken = take_open_requests(folder);
    ASSERT_EQ(taken.size(), 2u);
    ASSERT_TRUE(taken[0].text.ok() && taken[1].text.ok());
    EXPECT_EQ(*taken[0].text, "ror2mm://v1/install/thunderstore.io/Ns/A/1.0.0/");
    EXPECT_EQ(*taken[1].text, "/tmp/b.r2z");
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(take_open_requests(folder).empty()) << "taken once";

    // The lock goes with the window.
    first->reset();
    // Emptying the optional destroyed the held lock, and that alone has to free it; no separate
    // unlock call exists here.
    auto after = try_hold_window_lock(lock);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->has_value());
}

TEST(OpenRequestHandoff, AFileThatIsNotARequestOfThisUsersIsRefusedAndRemoved) {
    vorda::testing::TempDir dir;
    const fs::path folder = dir.path() / "open-requests";
    // A real request goes first for two reasons: it creates the folder with the permissions the
    // reader expects, and it gives the result a good entry at index 0, ahead of the numbered
    // names.
    ASSERT_TRUE(write_open_request(folder, "/tmp/first.r2z").ok());
    const fs::path outside = dir.path() / "secret";
    // The link's target holds an acceptable path and is readable by its owner only, so being
    // reached through a link is all that is left to refuse it for.
    put(outside, "/tmp/secret.r2z");
    // Each row breaks one rule and keeps the others, so the reason can be pinned to it. The binary
    // row passes its length, 8, because a string built from the bare literal would end at the zero
    // byte and become the valid path "/tmp/a".
    struct Case {
        const char* name;
        std::string bytes;
        fs::perms perms;
        const char* reason;
    } cases[] = {
        {"2-readable.request", "/tmp/x.r2z", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
         "others may read or write it"},
        {"3-large.request", std::string(5000, 'a'), fs::perms::owner_read | fs::perms::owner_write, "it is too large"},
        {"4-binary.request", std::string("/tmp/a\0b", 8), fs::perms::owner_read | fs::perms::owner_write,
         "it is not a request vorda wrote"},
        {"5-other-name.txt", "/tmp/x.r2z", fs::perms::owner_read | fs::perms::owner_write,
         "it is not a request vorda wrote"},
    };
    for (const Case& c : cases) put(folder / c.name, c.bytes, c.perms);
    fs::create_symlink(outside, folder / "6-link.request");
    put(folder / ".vorda-half.tmp", "/tmp/half.r2z");  // a write under way

    auto taken = take_open_requests(folder);
    // One written request, four table rows and the link make six. The temporary file is not
    // reported at all, not even as refused, because its writer may still be about to finish it.
    ASSERT_EQ(taken.size(), 6u);
    EXPECT_TRUE(taken[0].text.ok()) << "a request written by a start is taken";
    for (size_t i = 1; i < taken.size(); ++i) {
        ASSERT_FALSE(taken[i].text.ok()) << taken[i].name;
        std::string text = taken[i].text.error().full();
        EXPECT_EQ(text.rfind("A request to open something was refused: ", 0), 0u) << text;
        // Entry i belongs to row i - 1, as entry 0 is the good request. The link is entry 5, which
        // would be row 4 of a table of four, so only the start of its message is checked.
        if (i - 1 < std::size(cases)) EXPECT_NE(text.find(cases[i - 1].reason), std::string::npos) << text;
    }
    EXPECT_EQ(taken[5].name, "6-link.request");
    EXPECT_TRUE(fs::exists(outside)) << "a link is removed, never what it leads to";
    EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), ".vorda-half.tmp");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "only the write under way stays";

    // A request older than any start waits is left over from a killed one.
    auto old = write_open_request(folder, "/tmp/old.r2z");
    ASSERT_TRUE(old.ok());
    // The file clock is used because last_write_time takes a time of that clock, whose epoch need
    // not be the system clock's.
    auto past = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(*old, past);
    // A stale request is dropped silently: it gives no entry, neither a good one nor a refusal,
    // but its file is still deleted.
    EXPECT_TRUE(take_open_requests(folder).empty());
    EXPECT_FALSE(fs::exists(*old));

    // Another user's folder, or one others may write to, takes no request.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_write);
    // The folder's mode is now 0720. The writer has to check a folder that already exists, not
    // only set the mode of one it creates.
    EXPECT_FALSE(write_open_request(folder, "/tmp/x.r2z").ok());
}

TEST(OpenRequestHandoff, TheSecondStartWaitsForTheWindowOrTakesItsRequestBack) {
    vorda::testing::TempDir dir;
    const fs::path folder = dir.path() / "open-requests";

    // Nobody takes it: it is gone from the folder and the start opens its own window.
    auto lonely = write_open_request(folder, "/tmp/lonely.r2z");
    ASSERT_TRUE(lonely.ok());
    // Running out of time withdraws the request by deleting its file. If it stayed, a window
    // opened later would carry out what this start is about to do itself.
    EXPECT_FALSE(wait_for_request_taken(*lonely, std::chrono::milliseconds(100)));
    EXPECT_FALSE(fs::exists(*lonely));
    EXPECT_TRUE(take_open_requests(folder).empty()) << "never carried out twice";

    // A window watching the folder takes it: the watcher wakes it at once.
    OpenRequestWatcher watcher;
    // The counter is atomic because the watcher's callback may raise it while the window thread
    // below reads it.
    std::atomic<int> woken{0};
    // The watcher starts before the request is written, so its arrival cannot be missed. The
    // folder is already there from the first write above.
    ASSERT_TRUE(watcher.start(folder, [&] { ++woken; }).ok());
    std::vector<std::string> got;
    std::atomic<bool> stop{false};
    std::thread window([&] {
        // The counter is never set back, so after the first wake each pass looks in the folder
        // again. A wake that comes before the request is in place thus costs a 2 ms pause and not
        // the request.
        while (!stop) {
            if (woken > 0) {
                for (auto& t : take_open_requests(folder))
                    if (t.text.ok()) got.push_back(*t.text);
                if (!got.empty()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto handed = write_open_request(folder, "/tmp/handed.r2z");
    ASSERT_TRUE(handed.ok());
    EXPECT_TRUE(wait_for_request_taken(*handed, std::chrono::seconds(20)));
    // If the request was never taken, the loop would run for ever and the join would hang, so the
    // flag is set first. Only after the join is the plain vector read here, since the other thread
    // fills it without a lock.
    stop = true;
    window.join();
    EXPECT_EQ(got, std::vector<std::string>{"/tmp/handed.r2z"});
    watcher.stop();
    // The count is read after the stop, so wakes from the handed-over request are already in it.
    // The short sleep that follows gives a late callback time to show itself.
    int before = woken;
    ASSERT_TRUE(write_open_request(folder, "/tmp/unwatched.r2z").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woken, before) << "a stopped watcher calls nothing";
}

namespace {

// The temporary home is declared before the app, so it is in place when the app is constructed and
// is destroyed after it. No profile is selected here; each test picks the one it needs.
struct HomeApp : ::testing::Test {
    vorda::testing::TempHome home;
    GuiApp app;
    HomeApp() {
        register_translation_table(builtin_translation_table());
        app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };  // start nothing real
        auto own = [](std::string id, std::string name) {
            Profile p;
            p.id = std::move(id);
            p.name = std::move(name);
            p.path = "/tmp/vorda-open-test-" + p.id;
            return p;
        };
        Profile subscribed = own("bbbbbbbb", "Subscribed");
        Link l;
        // This role is what sets the second profile apart: the first has no link at all and counts
        // as the user's own.
        l.role = Role::Subscriber;
        l.remote = new_remote_config("https://forge.example", "o", "r");
        subscribed.link = l;
        app.state.config.profiles = {own("aaaaaaaa", "Mine"), subscribed};
    }
};

}  // namespace

TEST_F(HomeApp, ALinkOpensTheVersionInTheBrowserOfAnOwnProfileOnly) {
    const std::string link = "ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3/";
    // No profile selected: the link waits for the user to name one.
    accept_open_request(app.state, link);
    // Accepting a request only queues an action; its effects on the pages appear once the queue is
    // applied, so each step of this test needs both calls.
    apply_pending_actions(app);
    ASSERT_TRUE(app.state.link_waiting_for_profile.has_value());
    EXPECT_EQ(*app.state.link_waiting_for_profile, new_mod_ref("Ns", "Name", "1.2.3"));
    EXPECT_FALSE(app.pages.browse.selected.has_value()) << "nothing opened, nothing installed";

    // The waiting link is cleared by hand, so that the next request starts from a clean state with
    // a profile selected.
    app.state.link_waiting_for_profile.reset();
    app.state.config.active_profile = "aaaaaaaa";
    accept_open_request(app.state, link);
    apply_pending_actions(app);
    EXPECT_EQ(app.state.page, Page::ModBrowser);
    ASSERT_TRUE(app.pages.browse.selected.has_value());
    EXPECT_EQ(*app.pages.browse.selected, std::make_pair(std::string("Ns"), std::string("Name")));
    // The version comes from the link, so the user sees 1.2.3 chosen and not whichever is newest.
    // Opening stops there: no preview is prepared and no operation is started.
    EXPECT_EQ(app.pages.browse.chosen_version, std::optional<std::string>("1.2.3"));
    EXPECT_FALSE(app.pages.browse.install_preview.has_value()) << "Install waits for the user";
    EXPECT_FALSE(app.jobs.operation.has_value());

    // A subscribed copy shows the browser's refusal and opens no package.
    app.pages.browse = BrowsePageState{};
    app.state.config.active_profile = "bbbbbbbb";
    accept_open_request(app.state, link);
    apply_pending_actions(app);
    EXPECT_EQ(app.state.page, Page::ModBrowser);
    EXPECT_FALSE(app.pages.browse.selected.has_value());

    // A bad link says why on the error line, and queues nothing.
    app.state.page = Page::Mods;
    accept_open_request(app.state, "ror2mm://v1/install/thunderstore.io/Ns/Name/1.2/");
    // The link is parsed when it is accepted, so the error is there without applying anything. The
    // page was set to Mods beforehand so that a switch to the browser would show.
    EXPECT_TRUE(app.state.pending_actions.empty());
    EXPECT_EQ(app.state.page, Page::Mods);
    ASSERT_TRUE(app.state.error.has_value());
    EXPECT_NE(app.state.error->find("Not a Thunderstore install link: the version is not of the form 1.2.3"),
              std::string::npos)
        << *app.state.error;
}

// The offered file is kept outside the app object, where another test in the same process could
// have left one, so the slot is emptied before the request is made. The test creates no file at
// the path: the request only passes the path on, and the first take empties the slot.
TEST_F(HomeApp, AProfileFileGoesToTheImportPreview) {
    (void)take_offered_profile_file();
    accept_open_request(app.state, "/home/player/pack.r2z");
    apply_pending_actions(app);
    EXPECT_EQ(app.state.page, Page::Profiles);
    EXPECT_EQ(take_offered_profile_file(), std::optional<fs::path>("/home/player/pack.r2z"));
    EXPECT_EQ(take_offered_profile_file(), std::nullopt) << "offered once";
}

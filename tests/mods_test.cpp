// Mod operations against the fake Thunderstore, the installed-mod list, the
// update check with its version cache, holds, the mod-list diff and the
// version order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/game_running.hpp"
#include "fakes/fake_thunderstore.hpp"
#include "lib/fsutil.hpp"
#include "lib/state_file.hpp"
#include "mods/mods.hpp"
#include "scope/scope.hpp"
#include "support/config_helpers.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"
#include "ts/download.hpp"
#include "ts/mod_folders.hpp"
#include "ts/version_order.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::FakeThunderstore;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;

// Collects what an operation reports, so a test can check it afterwards. Downloads of a batch run
// in parallel and may report from several threads, hence the lock. The tests read the vectors
// without it, which holds because they do so after the operation has returned. The callback keeps
// a bare pointer to this object, so the object must outlive the operation.
struct Events {
    std::mutex mu;
    std::vector<std::string> steps, messages;
    // counts[i] and count_steps[i] describe the same event. A test that pairs them must clear both
    // together, or the indexes drift apart.
    std::vector<std::pair<uint64_t, uint64_t>> counts;
    std::vector<std::string> count_steps;  // the step each count came under
    ProgressCallback cb() {
        return [this](ProgressEvent e) {
            std::lock_guard<std::mutex> lock(mu);
            if (auto* s = std::get_if<ProgressStep>(&e)) steps.push_back(s->text);
            if (auto* m = std::get_if<ProgressMessage>(&e)) messages.push_back(m->text);
            if (auto* c = std::get_if<ProgressCount>(&e)) {
                counts.emplace_back(c->done, c->total);
                // A count that comes before any step gets an empty step name, since back() on an
                // empty vector is undefined.
                count_steps.push_back(steps.empty() ? std::string() : steps.back());
            }
        };
    }
};

// Gives each test its own home, a running fake server, a client bound to it and a plain profile
// with an existing folder. Members are destroyed in reverse order: the client goes before the
// server it talks to, and the home with its cache, log and profile goes last.
class ModOpsTest : public ::testing::Test {
protected:
    // The server starts before its address is handed to the client. The profile folder has to
    // exist, since an install into a missing one is refused.
    void SetUp() override {
        start_log();
        fake.start();
        client = new_http_agent(fake.base_url(), home.cache() / "ts");
        profile.id = "0badc0de";
        profile.name = "Friends";
        profile.path = home.root() / "profile";
        fs::create_directories(profile.path);
    }
    std::string log() { return read_text(home.cache() / "vorda.log"); }
    TempHome home;
    FakeThunderstore fake;
    TsClient client;
    Profile profile;
    Events ev;
};

TEST_F(ModOpsTest, RefusedProfilesDownloadNothing) {
    fake.add_simple("Ns", "A", "1.0.0");
    Profile sub = profile;
    sub.link = Link{};
    sub.link->role = Role::Subscriber;
    Profile gale = profile;
    gale.kind = ProfileKind::gale(3, "g");
    // Two different reasons lead to the same refusal: a link with the subscriber role, and a
    // profile of the Gale kind.
    for (const Profile& p : {sub, gale}) {
        auto r = install_with_dependencies(client, p, {new_mod_ref("Ns", "A", "1.0.0")}, ev.cb(), make_cancel_flag());
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->full(), kInstallRefusedMessage);
    }
    // Shows that the refusal comes before any network traffic. It has to stand here, because the
    // owner install below does make requests.
    EXPECT_TRUE(fake.requests().empty());

    // Being linked is not what blocks an install, the role is: with the same link and the owner
    // role it goes through.
    Profile owner = profile;
    owner.link = Link{};
    owner.link->role = Role::Owner;
    auto ok = install_with_dependencies(client, owner, {new_mod_ref("Ns", "A", "1.0.0")}, ev.cb(), make_cancel_flag());
    // The text after << is evaluated only when the check fails, so error is set whenever it is
    // dereferenced here.
    EXPECT_FALSE(ok.error) << ok.error->full();

    // An empty cancel flag is accepted as well as a real one. The error names the package without
    // its version.
    auto blocked = install_with_dependencies(client, profile, {new_mod_ref("ebkr", "r2modman", "1.0.0")}, ev.cb(), {});
    ASSERT_TRUE(blocked.error);
    EXPECT_EQ(blocked.error->full(), "This package cannot be installed (mod manager): ebkr-r2modman");
    Profile nowhere = profile;
    nowhere.path = home.root() / "nope";
    auto missing = install_with_dependencies(client, nowhere, {new_mod_ref("Ns", "A", "1.0.0")}, ev.cb(), {});
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->full(), "Profile folder does not exist: " + nowhere.path.string());
}

// Runs the same three packages through four states of B: not found, damaged, still damaged,
// repaired. A failed download leaves the profile untouched, while a failed install keeps what was
// installed before it.
TEST_F(ModOpsTest, BatchDownloadsEverythingBeforeInstalling) {
    fake.add_simple("Ns", "A", "1.0.0");
    fake.add_simple("Ns", "B", "1.0.0");
    fake.add_simple("Ns", "C", "1.0.0");
    std::vector<ModRef> batch{new_mod_ref("Ns", "A", "1.0.0"), new_mod_ref("Ns", "B", "1.0.0"),
                              new_mod_ref("Ns", "C", "1.0.0")};
    // The last argument limits the failure to one answer, so the next run below can download B.
    fake.fail_path("/package/download/Ns/B/", 404, 1);
    auto r = install_with_dependencies(client, profile, batch, ev.cb(), make_cancel_flag());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->full(), "Not found on Thunderstore: Ns-B-1.0.0");
    // A could have been installed, yet there is no outcome and no BepInEx folder: installing
    // starts only once each archive of the batch has arrived.
    EXPECT_TRUE(r.outcomes.empty());
    EXPECT_FALSE(fs::exists(profile.path / "BepInEx"));

    // The second archive breaks while installing: the first stays.
    fake.set_zip("Ns", "B", "1.0.0",
                 testing::damage_bytes(testing::build_zip({testing::ZipItem{"b.bin", std::string(500, 'R'), {}, false, true}}),
                                       std::string(50, 'R')));
    ev.counts.clear();
    auto r2 = install_with_dependencies(client, profile, batch, ev.cb(), make_cancel_flag());
    ASSERT_TRUE(r2.error);
    // rfind with position 0 is a prefix test. The text inside the parentheses is left open, as it
    // tells the details of the zip error.
    EXPECT_EQ(r2.error->full().rfind("Install failed: Ns-B-1.0.0: Corrupt zip (", 0), 0u) << r2.error->full();
    // The single outcome is A's. B failed and C, though downloaded, was not reached, because the
    // first install error ends the batch.
    ASSERT_EQ(r2.outcomes.size(), 1u);
    EXPECT_TRUE(fs::exists(profile.path / "BepInEx/plugins/Ns-A/A.dll"));
    EXPECT_FALSE(fs::exists(profile.path / "BepInEx/plugins/Ns-B"));

    auto r3 = install_packages(client, profile, batch, ev.cb(), make_cancel_flag());
    ASSERT_FALSE(r3.ok());

    fake.set_zip("Ns", "B", "1.0.0", FakeThunderstore::make_package_zip("B", "1.0.0", {}));
    // An archive in the cache is used instead of a new download, so the damaged B must be deleted
    // there before the repaired one on the server can take its place.
    fs::remove(package_zip_path(client, batch[1]));
    ev.counts.clear();
    ev.count_steps.clear();
    ev.messages.clear();
    auto r4 = install_with_dependencies(client, profile, batch, ev.cb(), make_cancel_flag());
    ASSERT_FALSE(r4.error) << r4.error->full();
    EXPECT_EQ(r4.outcomes.size(), 3u);
    std::vector<std::pair<uint64_t, uint64_t>> install_counts;
    // A total of 3 alone does not pick out the install counts, because the shared download line of
    // a three-mod batch also counts to 3. The step name tells them apart.
    for (size_t i = 0; i < ev.counts.size(); ++i)
        if (ev.counts[i].second == 3 && ev.count_steps[i].starts_with("Installing")) install_counts.push_back(ev.counts[i]);
    // Three packages give four counts: 0 before the first one is done, then one more after each.
    // The order matters here, as packages are installed one after another.
    EXPECT_EQ(install_counts, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_NE(std::find(ev.messages.begin(), ev.messages.end(), "Installed: Ns-C-1.0.0 (3 files)"), ev.messages.end());

    // An empty batch is a success and reports exactly one count, 0 of 0.
    ev.counts.clear();
    auto empty = install_with_dependencies(client, profile, {}, ev.cb(), make_cancel_flag());
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(ev.counts, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
}

// A single download's progress reaches the caller as byte counts, but only
// for an answer that announces its length; a batch's downloads share one
// line, the archives done of all of them; cached archives report nothing.
TEST_F(ModOpsTest, DownloadsReportByteCountsOfAnnouncedLengths) {
    // Random text hardly compresses, so 3 × 65536 = 196608 characters keep the archive large
    // enough to arrive in several pieces. A tiny archive could come in one read and give too few
    // counts to compare.
    const std::string c = FakeThunderstore::make_package_zip(
        "C", "1.0.0", {}, {{"big.bin", random_alnum(65536) + random_alnum(65536) + random_alnum(65536)}});
    fake.add_simple("Ns", "A", "1.0.0");
    fake.add_simple("Ns", "B", "1.0.0");
    // B's answer carries no length. In the batch it still counts as one archive of three, because
    // the shared line needs no sizes.
    fake.announce_zip_length("Ns-B-1.0.0", std::nullopt);
    fake.add_simple("Ns", "C", "1.0.0");
    fake.set_zip("Ns", "C", "1.0.0", c);

    // Count events grouped by the step they follow.
    using Counts = std::vector<std::pair<uint64_t, uint64_t>>;
    // The callback may run on download threads, so by_step is guarded. The test reads it without
    // the lock after the install call has returned.
    std::mutex mu;
    std::vector<std::pair<std::string, Counts>> by_step;
    auto cb = [&](ProgressEvent e) {
        std::lock_guard<std::mutex> lock(mu);
        if (auto* s = std::get_if<ProgressStep>(&e)) by_step.emplace_back(s->text, Counts{});
        if (auto* n = std::get_if<ProgressCount>(&e)) {
            // A fatal assertion inside a lambda leaves the lambda, not the test. That is enough to
            // keep back() from being called on an empty vector.
            ASSERT_FALSE(by_step.empty());
            by_step.back().second.emplace_back(n->done, n->total);
        }
    };
    ASSERT_FALSE(install_with_dependencies(client, profile, {new_mod_ref("Ns", "C", "1.0.0")}, cb, make_cancel_flag()).error);
    // One package gives two steps, its download and its install.
    ASSERT_EQ(by_step.size(), 2u);
    EXPECT_EQ(by_step[0].first, "Downloading (1/1): Ns-C-1.0.0");
    const Counts& cc = by_step[0].second;
    ASSERT_GT(cc.size(), 1u);
    for (size_t i = 0; i < cc.size(); ++i) {
        // The total is the size of the whole archive in every count, and the bytes done grow
        // strictly, so no count is repeated or goes back.
        EXPECT_EQ(cc[i].second, c.size());
        if (i > 0) EXPECT_GT(cc[i].first, cc[i - 1].first);
    }
    // The last count must reach the full size, otherwise a progress bar would stop short of its
    // end.
    EXPECT_EQ(cc.back().first, c.size());

    // C is in the cache from the first run and only A and B are fetched now. The line still speaks
    // of 3 mods, and C counts as one of the archives done.
    by_step.clear();
    std::vector<ModRef> batch{new_mod_ref("Ns", "A", "1.0.0"), new_mod_ref("Ns", "B", "1.0.0"),
                              new_mod_ref("Ns", "C", "1.0.0")};
    auto r = install_with_dependencies(client, profile, batch, cb, make_cancel_flag());
    ASSERT_FALSE(r.error) << r.error->full();
    // One shared step for the downloads and one step for each of the three installs.
    ASSERT_EQ(by_step.size(), 4u);
    EXPECT_EQ(by_step[0].first, "Downloading 3 mods");
    Counts files = by_step[0].second;
    // Parallel downloads may report in any order, so the counts are sorted and compared as a set
    // of events.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Counts{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(by_step[1].first, "Installing (1/3): Ns-A-1.0.0");
    // The count of 1 belongs to the next step: each install step first reports how many packages
    // were done before it.
    EXPECT_EQ(by_step[1].second, (Counts{{0, 3}}));
}

TEST_F(ModOpsTest, LockedProfileFailsAtOnce) {
    fake.add_simple("Ns", "A", "1.0.0");
    // The lock lasts as long as this variable. A second attempt is refused even from the same
    // process, and at once instead of waiting for the release.
    auto lock = profile_lock(profile.path);
    ASSERT_TRUE(lock.ok());
    auto r = install_with_dependencies(client, profile, {new_mod_ref("Ns", "A", "1.0.0")}, ev.cb(), {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->full(), kProfileBusy);
    // Ns-A is not installed here, and the answer is still that the profile is busy: the lock is
    // tried before the mod's state can matter.
    auto s = set_mod_enabled(profile.path, "Ns-A", false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().full(), kProfileBusy);
}

// A process whose program name is the game's, for as long as the object lives.
class FakeGame {
public:
    // The child runs sleep under the game's name as its argv[0], which is what the detection sees.
    // If exec fails, _exit ends the child without running the exit handlers or flushing the
    // buffers it copied from the test process. The parent polls up to 4000 times at 5 ms, about 20
    // seconds, and then returns either way, so a test still has to check that the game is seen.
    FakeGame() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sleep", "Lethal Company.exe", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Bounded but generous: a loaded machine can take a while to exec.
        for (int i = 0; i < 4000 && !is_game_running(); ++i) ::usleep(5000);
    }
    ~FakeGame() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

TEST_F(ModOpsTest, RunningGameIsRefused) {
    fake.add_simple("Ns", "A", "1.0.0");
    // Ns-B is really there, so disabling or removing it could succeed, and the refusals below are
    // due to the game alone.
    write_text(profile.path / "BepInEx/plugins/Ns-B/manifest.json", "{}");
    // Without a value ScopedEnv unsets the variable, so a setting in the developer's shell cannot
    // keep the running game from being noticed.
    ScopedEnv watch("VORDA_IGNORE_RUNNING_GAME", std::nullopt);
    {
        // The block ends this game before the second half, which needs an install that starts with
        // no game running.
        FakeGame game;
        ASSERT_TRUE(is_game_running());
        auto r = install_with_dependencies(client, profile, {new_mod_ref("Ns", "A", "1.0.0")}, ev.cb(), {});
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->full(), kGameRunningMessage);
        EXPECT_EQ(set_mod_enabled(profile.path, "Ns-B", false).error().full(), kGameRunningMessage);
        EXPECT_EQ(uninstall_mod(profile.path, "Ns-B").error().full(), kGameRunningMessage);
        // The loader refusal comes before the game test.
        EXPECT_EQ(uninstall_mod(profile.path, "BepInEx-BepInExPack").error().full(),
                  "This cannot be removed or disabled: without BepInExPack no mod would load.");
    }
    // The game is tested before anything is downloaded.
    EXPECT_TRUE(fake.requests().empty());

    // The game starts while the batch downloads: nothing is installed.
    std::optional<FakeGame> late;
    // Starts the game at the first progress step, when the first game test has already passed. The
    // constructor returns once the game is seen, so the install cannot get ahead of it. Without
    // the check of late, a later step would end this process and start another.
    auto started = [&](ProgressEvent e) {
        if (std::holds_alternative<ProgressStep>(e) && !late) late.emplace();
    };
    auto r = install_with_dependencies(client, profile, {new_mod_ref("Ns", "A", "1.0.0")}, started, {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->full(), kGameRunningMessage);
    // One download shows that the install got past the first test. The refusal therefore comes
    // from a second test, made between the download and the install.
    EXPECT_EQ(fake.count_requests("/package/download/"), 1u);
    EXPECT_FALSE(fs::exists(profile.path / "BepInEx/plugins/Ns-A"));
}

TEST_F(ModOpsTest, VersionChangesKeepDisabledModsDisabledAndLog) {
    fake.add_simple("Ns", "A", "1.1.0");
    fake.add_simple("Ns", "A", "1.2.0");
    ASSERT_FALSE(install_with_dependencies(client, profile, {new_mod_ref("Ns", "A", "1.2.0")}, ev.cb(), {}).error);
    ASSERT_TRUE(set_mod_enabled(profile.path, "Ns-A", false).ok());
    // This is the caller's record of the mod, and it has to match the profile: version 1.2.0,
    // disabled.
    ModRef installed = new_mod_ref("Ns", "A", "1.2.0");
    installed.enabled = false;
    // Blanks around the wanted version are trimmed: the log below shows 1.1.0 without them.
    auto s = change_mod_version(client, profile, installed, " 1.1.0 ", ev.cb(), make_cancel_flag());
    ASSERT_TRUE(s.ok()) << s.error().full();
    // The new version is installed and then has to end up disabled again, since a plain install
    // would leave the mod enabled.
    EXPECT_EQ(installed_mod_state(profile.path, "Ns-A"), ModState::Disabled);
    auto mods = scan_installed_mods(profile.path);
    ASSERT_TRUE(mods.ok()) << mods.error().full();
    // One entry means that no leftover of 1.2.0 stays listed beside 1.1.0.
    ASSERT_EQ(mods->size(), 1u);
    EXPECT_EQ(mods->at(0).mod.version, "1.1.0");
    std::string l = log();
    // The wording follows the direction of the change: 1.2.0 to 1.1.0 is a rollback, 1.1.0 to
    // 1.1.0 a reinstall, and 1.1.0 to 9.9.9 an update.
    EXPECT_NE(l.find("Mod rollback started: Ns-A 1.2.0 → 1.1.0 in profile \"Friends\""), std::string::npos) << l;
    EXPECT_NE(l.find("Mod rollback done: Ns-A 1.2.0 → 1.1.0 in profile \"Friends\""), std::string::npos) << l;

    // The record is moved on by hand, because the next change is named by comparing it with the
    // wanted version.
    installed.version = "1.1.0";
    ASSERT_TRUE(change_mod_version(client, profile, installed, "1.1.0", ev.cb(), {}).ok());
    EXPECT_NE(log().find("Mod reinstall done: Ns-A 1.1.0 → 1.1.0"), std::string::npos);

    // The version does not exist on the server. The log still calls it an update, as the kind of
    // change is chosen from the two versions before anything is fetched.
    auto bad = change_mod_version(client, profile, installed, "9.9.9", ev.cb(), {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "Not found on Thunderstore: Ns-A-9.9.9");
    EXPECT_NE(log().find("Mod update failed: Ns-A 1.1.0 → 9.9.9 in profile \"Friends\": Not found on Thunderstore: "
                         "Ns-A-9.9.9"),
              std::string::npos);
    EXPECT_EQ(choose_version_change("1.2.0", "1.3.0"), VersionChange::Update);
    // An unknown installed version cannot be ordered against the new one, so neither update nor
    // rollback would be a true name.
    EXPECT_EQ(choose_version_change("?", "1.3.0"), VersionChange::Reinstall);
}

TEST_F(ModOpsTest, EnableDisableRemoveAndTheLoader) {
    write_text(profile.path / "BepInEx/plugins/Ns-A/manifest.json", R"({"name":"A","version_number":"1.0.0"})");
    write_text(profile.path / "BepInEx/config/Ns-A.cfg", "x = 1");
    // Two full rounds, ending enabled, show that switching off and on restores the names well
    // enough to be repeated.
    for (bool enable : {false, true, false, true}) ASSERT_TRUE(set_mod_enabled(profile.path, "Ns-A", enable).ok());
    EXPECT_EQ(installed_mod_state(profile.path, "Ns-A"), ModState::Enabled);
    // All three calls run, in this order, while the list is built, before the loop looks at the
    // first result. The refusals cover the loader, a name that extends the loader's, and a key
    // with a blank.
    for (auto& s : {set_mod_enabled(profile.path, "BepInEx-BepInExPack", false),
                    uninstall_mod(profile.path, "BepInEx-BepInExPack_x"), set_mod_enabled(profile.path, "bad key", true)}) {
        ASSERT_FALSE(s.ok());
    }
    auto pack = uninstall_mod(profile.path, "BepInEx-BepInExPack");
    EXPECT_EQ(pack.error().full(), "This cannot be removed or disabled: without BepInExPack no mod would load.");
    // A key is namespace and name. The full name with its version is refused instead of being cut
    // down to the key.
    auto key = set_mod_enabled(profile.path, "Ns-A-1.0.0", true);
    EXPECT_EQ(key.error().full(), "Invalid mod name: Ns-A-1.0.0");
    ASSERT_TRUE(uninstall_mod(profile.path, "Ns-A").ok());
    EXPECT_FALSE(fs::exists(profile.path / "BepInEx/plugins/Ns-A"));
    // Uninstalling keeps the mod's settings, so a later install finds them again.
    EXPECT_TRUE(fs::exists(profile.path / "BepInEx/config/Ns-A.cfg"));
    // Removing a mod twice is an error and not a silent success.
    auto again = uninstall_mod(profile.path, "Ns-A");
    EXPECT_EQ(again.error().full(), "This mod is not installed: Ns-A");
}

TEST_F(ModOpsTest, LatestBepInExPackForANewProfile) {
    FakeThunderstore::make_package_zip("BepInExPack", "5.4.2100", {});
    testing::FakePackage p;
    p.namespace_ = "BepInEx";
    p.name = "BepInExPack";
    // Each DLL holds its own version as its text, so reading the installed file tells which of the
    // two packages was unpacked.
    for (const char* v : {"5.4.2000", "5.4.2100"}) {
        testing::FakeVersion fv;
        fv.version_number = v;
        fv.zip = testing::build_zip({testing::zfile("manifest.json", "{}"),
                                     testing::zfile("BepInExPack/BepInEx/core/BepInEx.dll", v),
                                     testing::zfile("BepInExPack/winhttp.dll", "w")});
        p.versions.push_back(fv);
    }
    fake.add_package(p);
    auto v = install_latest_bepinex_pack(client, profile, ev.cb(), make_cancel_flag());
    ASSERT_TRUE(v.ok()) << v.error().full();
    EXPECT_EQ(*v, "5.4.2100");
    // The archive's BepInExPack folder is dropped while unpacking: BepInExPack/winhttp.dll lands
    // as winhttp.dll at the top of the profile.
    EXPECT_EQ(read_text(profile.path / "BepInEx/core/BepInEx.dll"), "5.4.2100");
    EXPECT_EQ(read_text(profile.path / "winhttp.dll"), "w");

    fake.fail_path("/api/experimental/package/BepInEx/", 500, -1, "down");
    // A new client is used so that nothing the first one may have remembered can answer in place
    // of the failing server.
    TsClient fresh = new_http_agent(fake.base_url(), home.cache() / "ts");
    auto err = install_latest_bepinex_pack(fresh, profile, ev.cb(), {});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().full(),
              "Cannot query the latest BepInExPack version: Thunderstore error (latest version): HTTP 500: down");
    // The lasting 500 must go first, since both rules are for the same path. A 404 gets a message
    // of its own and not the general query error.
    fake.clear_overrides();
    fake.fail_path("/api/experimental/package/BepInEx/", 404, -1);
    TsClient fresh2 = new_http_agent(fake.base_url(), home.cache() / "ts");
    EXPECT_EQ(install_latest_bepinex_pack(fresh2, profile, ev.cb(), {}).error().full(),
              "BepInExPack not found on Thunderstore");
}

// ---- Installed list ----

// A package that ships its manifest.json in UTF-16 with a BOM, as written by
// a Windows editor, with CRLF line ends; enabled and disabled.
TEST(InstalledMods, ManifestsInUtf16AreRead) {
    // Writes the byte order mark and then two bytes for each code unit. The é, U+00E9, becomes E9
    // 00 in little-endian order and 00 E9 in big-endian order. One code unit per character is
    // enough, as the text has no character above U+FFFF.
    auto utf16 = [](std::u16string_view text, bool little_endian) {
        std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t u : text) {
            char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
            // The braces build a string of exactly two characters, so the zero byte of each ASCII
            // letter is kept. Going through a C string would end the text there.
            out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
        }
        return out;
    };
    // The two characters outside ASCII prove a real conversion: é must become C3 A9 in UTF-8 and
    // the dash U+2013 must become E2 80 93. Merely dropping the zero bytes would pass for the rest
    // of the text.
    const std::u16string manifest =
        u"{\r\n  \"name\": \"Corporate_Restructure\",\r\n  \"version_number\": \"1.0.6\",\r\n"
        u"  \"website_url\": \"\",\r\n  \"description\": \"Caf\u00e9 \u2013 new moons\",\r\n"
        u"  \"dependencies\": [\r\n    \"BepInEx-BepInExPack-5.4.2100\"\r\n  ]\r\n}\r\n";
    TempHome home;
    fs::path p = home.root() / "p";
    write_text(p / "BepInEx/plugins/Jamil-Corporate_Restructure/manifest.json", utf16(manifest, true));
    // The same manifest in the other byte order, under the .old name that marks a disabled mod.
    write_text(p / "BepInEx/plugins/Other-Corporate_Restructure/manifest.json.old", utf16(manifest, false));
    auto scanned = scan_installed_mods(p);
    ASSERT_TRUE(scanned.ok()) << scanned.error().full();
    ASSERT_EQ(scanned->size(), 2u);
    for (const InstalledMod& m : *scanned) {
        SCOPED_TRACE(m.mod.namespace_);
        EXPECT_EQ(m.mod.name, "Corporate_Restructure");
        EXPECT_EQ(m.mod.version, "1.0.6");
        EXPECT_EQ(m.description, "Caf\xC3\xA9 \xE2\x80\x93 new moons");
        EXPECT_EQ(m.dependencies, std::vector<std::string>{"BepInEx-BepInExPack-5.4.2100"});
    }
    EXPECT_TRUE((*scanned)[0].mod.enabled);
    EXPECT_FALSE((*scanned)[1].mod.enabled);
}

// Each folder below stands for one rule of the scan. Four entries survive: the loader, Both-Mod,
// Foo-Bar-Baz and zeta-Off, in that order.
TEST(InstalledMods, ScanReadsFoldersAndManifests) {
    TempHome home;
    fs::path p = home.root() / "p";
    // Four rules in one manifest: a UTF-8 byte order mark is skipped, a blank name falls back to
    // the folder's, a missing version becomes "?", and of the dependencies the text is trimmed
    // while the number is dropped.
    write_text(p / "BepInEx/plugins/Foo-Bar-Baz/manifest.json", "\xEF\xBB\xBF{\"name\":\"  \",\"dependencies\":[\" X-Y-1 \",5]}");
    // A mod's size adds up its folders: 5 bytes here and 3 under patchers give the 8 expected
    // below, plus the manifest itself.
    write_text(p / "BepInEx/plugins/Foo-Bar-Baz/a.dll", "12345");
    write_text(p / "BepInEx/patchers/Foo-Bar-Baz/p.dll", "123");
    write_text(p / "BepInEx/plugins/zeta-Off/manifest.json.old", R"({"name":"Off","version_number":" 2.0 "})");
    // With both manifests present the one without .old decides, so the mod counts as enabled. As
    // it is not JSON the version stays unknown, but the mod is still listed.
    write_text(p / "BepInEx/plugins/Both-Mod/manifest.json", "not json");
    write_text(p / "BepInEx/plugins/Both-Mod/manifest.json.old", "{}");
    // The next three are left out: a folder name without a dash cannot be split into namespace and
    // name, a folder without a manifest is no mod, and neither is a plain file.
    write_text(p / "BepInEx/plugins/NoDash/manifest.json", "{}");
    write_text(p / "BepInEx/plugins/Empty-Folder/readme.txt", "x");
    write_text(p / "BepInEx/plugins/Plain-File", "x");
    // The loader has no mod folder. It is recognised by this DLL and listed with an unknown
    // version.
    write_text(p / "BepInEx/core/BepInEx.dll", "1234567");
    auto scanned = scan_installed_mods(p);
    ASSERT_TRUE(scanned.ok()) << scanned.error().full();
    const std::vector<InstalledMod>& mods = scanned.value();
    ASSERT_EQ(mods.size(), 4u);
    EXPECT_EQ(mods[0].mod.full_name(), "BepInEx-BepInExPack-?");
    EXPECT_EQ(mods[0].folder, "BepInEx/core");
    EXPECT_EQ(mods[0].size, 7u);
    EXPECT_EQ(mods[1].mod.full_name(), "Both-Mod-?");
    EXPECT_TRUE(mods[1].mod.enabled);
    // The folder name is split at its first dash, so the name itself may contain dashes.
    EXPECT_EQ(mods[2].mod.namespace_, "Foo");
    EXPECT_EQ(mods[2].mod.name, "Bar-Baz");
    EXPECT_EQ(mods[2].mod.version, "?");
    EXPECT_EQ(mods[2].dependencies, std::vector<std::string>{"X-Y-1"});
    EXPECT_EQ(mods[2].size, 8u + read_text(p / "BepInEx/plugins/Foo-Bar-Baz/manifest.json").size());
    EXPECT_EQ(mods[3].mod.full_name(), "zeta-Off-2.0");
    EXPECT_FALSE(mods[3].mod.enabled);

    Profile prof;
    prof.kind = ProfileKind::folder();
    prof.path = p;
    auto refs = list_profile_mods(prof);
    ASSERT_TRUE(refs.ok());
    EXPECT_EQ(refs->mods.size(), 1u);  // only zeta-Off has a usable version
    // The scan knows the loader as "?". The version recorded in the profile fills that gap and
    // makes it a second usable entry.
    prof.bepinex_pack = "5.4.2100";
    refs = list_profile_mods(prof);
    ASSERT_TRUE(refs.ok());
    ASSERT_EQ(refs->mods.size(), 2u);
    EXPECT_EQ(refs->mods[0].full_name(), "BepInEx-BepInExPack-5.4.2100");
    // A recorded version with a blank in it is not usable. It is ignored, and the loader drops out
    // of the list again.
    prof.bepinex_pack = "5.4 2100";
    EXPECT_EQ(list_profile_mods(prof)->mods.size(), 1u);
    EXPECT_EQ(fill_bepinex_version(new_mod_ref("BepInEx", "BepInExPack", "?"), prof).version, "?");
}

// A profile whose folder cannot be listed has no known mods, which is not
// the same as having none; a profile without BepInEx/plugins has none.
TEST(InstalledMods, FoldersThatCannotBeReadAreErrors) {
    TempHome home;
    const fs::path p = home.root() / "p";
    // make builds the layout after p has been removed, so each case starts from nothing.
    struct Case {
        const char* what;
        std::function<void()> make;
        fs::path named;  // the folder the error names
        std::string cause;
    } cases[] = {
        {"profile folder missing", [] {}, p, "No such file or directory"},
        {"profile folder a link to itself", [&] { fs::create_symlink(p, p); }, p, "Too many levels of symbolic links"},
        {"a file in the profile folder's place", [&] { write_text(p, "x"); }, p, "Not a directory"},
        {"a file in the place of BepInEx/plugins", [&] { write_text(p / "BepInEx/plugins", "x"); },
         p / "BepInEx/plugins", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // remove_all does not follow links, so the link to itself from the second case is removed
        // as a link. The error code keeps a failure here from throwing.
        fs::remove_all(p, ec);
        c.make();
        auto scanned = scan_installed_mods(p);
        ASSERT_FALSE(scanned.ok());
        // The error names the folder that could not be opened, which in the last case is
        // BepInEx/plugins and not the profile. The cause is the system's own text.
        EXPECT_EQ(scanned.error().full(), "Cannot read: " + c.named.string() + ": " + c.cause);
        Profile prof;
        prof.kind = ProfileKind::folder();
        prof.path = p;
        auto listed = list_profile_mods(prof);
        ASSERT_FALSE(listed.ok());
        EXPECT_EQ(listed.error().full(), scanned.error().full());
    }
    fs::remove_all(p);
    // An empty core folder does not count as the loader, since the scan looks for BepInEx.dll in
    // it. The list is therefore empty and not an error.
    fs::create_directories(p / "BepInEx/core");
    auto bare = scan_installed_mods(p);
    ASSERT_TRUE(bare.ok()) << bare.error().full();
    EXPECT_TRUE(bare->empty());
}

// A Gale profile's mods are those of its folder: Gale's own list does not
// see what an update wrote there. Gale's record tells only the BepInExPack
// version, when the profile has none of its own.
TEST(InstalledMods, GaleRecordsAndHelpers) {
    TempHome home;
    Profile prof;
    prof.kind = ProfileKind::gale(1, "g");
    prof.path = home.root() / "gale/profiles/a";
    write_text(prof.path / "BepInEx/core/BepInEx.dll", "core");
    write_text(prof.path / "BepInEx/plugins/Ns-Z/manifest.json", R"({"name":"Z","version_number":"2.0.0"})");
    write_text(prof.path / "BepInEx/plugins/Ns-New/manifest.json", R"({"name":"New","version_number":"1.0.0"})");
    // This record has the right path but is not from Gale's database, so it must be passed over in
    // favour of db, although it stands first.
    GaleProfile listed;
    listed.path = prof.path;
    GaleProfile db;
    // The trailing slash shows that paths are matched by the folder they mean and not letter by
    // letter.
    db.path = prof.path.string() + "/";
    db.from_database = true;
    // Gale's list disagrees with the folder on purpose: it has Z at 1.0.0 where the folder holds
    // 2.0.0, names a mod that is not there and lacks Ns-New. Of all this only the loader's version
    // reaches the result.
    db.mods = {new_mod_ref("BepInEx", "BepInExPack", "5.4.2100"), new_mod_ref("Ns", "A B", "1"),
               new_mod_ref("Ns", "Z", "1.0.0")};
    auto names = [](const ProfileMods& m) {
        std::vector<std::string> out;
        for (const ModRef& r : m.mods) out.push_back(r.full_name());
        return out;
    };
    auto refs = profile_mod_refs(prof, std::vector<GaleProfile>{listed, db});
    ASSERT_TRUE(refs.ok()) << refs.error().full();
    EXPECT_EQ(names(*refs), (std::vector<std::string>{"BepInEx-BepInExPack-5.4.2100", "Ns-New-1.0.0", "Ns-Z-2.0.0"}));
    EXPECT_EQ(refs->bepinex_pack.value_or(""), "5.4.2100");
    prof.bepinex_pack = "5.4.2200";  // what an update placed
    refs = profile_mod_refs(prof, std::vector<GaleProfile>{listed, db});
    ASSERT_TRUE(refs.ok()) << refs.error().full();
    EXPECT_EQ(names(*refs), (std::vector<std::string>{"BepInEx-BepInExPack-5.4.2200", "Ns-New-1.0.0", "Ns-Z-2.0.0"}));
    EXPECT_EQ(refs->bepinex_pack.value_or(""), "5.4.2200");
    EXPECT_FALSE(find_gale_profile(prof, {listed}));

    // The loader is installed but disabled, which has to be told apart from missing.
    std::vector<ModRef> inst{new_mod_ref("Ns", "Lib", "1"), new_mod_ref("BepInEx", "BepInExPack", "?")};
    inst[1].enabled = false;
    // ns-lib-2.0 is met by Ns-Lib 1, since neither letter case nor version counts. Foo-Bar has no
    // version to strip and is skipped, and the mod manager is not reported as missing because it
    // cannot be installed anyway.
    auto st = classify_dependencies({"BepInEx-BepInExPack-5.4.2100", "ns-lib-2.0", "Foo-Bar", "Ns-Gone-1",
                                     "EBKR-R2MODMAN-1.0.0"},
                                    inst);
    EXPECT_EQ(st.disabled, std::vector<std::string>{"BepInEx-BepInExPack-5.4.2100"});
    EXPECT_EQ(st.missing, std::vector<std::string>{"Ns-Gone-1"});
    EXPECT_EQ(strip_version_suffix(" Ns-Mod-1.0 ").value_or(""), "Ns-Mod");
    EXPECT_FALSE(strip_version_suffix("Ns-Mod"));
    // Entries with the same hash count once, with the size of the first: 10 + 5 = 15, where taking
    // the second would give 25.
    EXPECT_EQ(total_unique_size({{"a", "h1", 10}, {"b", "h1", 20}, {"c", "h2", 5}}), 15u);
    // The sum stops at the largest value. Wrapping around would report 4 bytes.
    EXPECT_EQ(total_unique_size({{"a", "h1", UINT64_MAX}, {"b", "h2", 5}}), UINT64_MAX);
}

// ---- Update check ----

class UpdateCheckTest : public ::testing::Test {
protected:
    // The answers of the pretended server. An empty one means that it was asked and knows no
    // version, which is different from a failed fetch.
    std::map<std::string, std::optional<std::string>> latest{{"Ns-A", "2.0.0"}, {"Ns-B", "2.0.0-beta"},
                                                             {"Ns-C", "1.2.1"}, {"Ns-D", std::nullopt}};
    std::vector<std::string> fetched;
    std::mutex mu;
    std::set<std::string> failing;
    // Stands in for the network. It may be called from several threads, so the lock guards both
    // the record of calls and the map, which operator[] can change.
    LatestFetch fetch = [this](const std::string& ns, const std::string& name) -> Result<std::optional<std::string>> {
        std::lock_guard<std::mutex> lock(mu);
        fetched.push_back(ns + "-" + name);
        if (failing.count(ns + "-" + name)) return Error("offline");
        return latest[ns + "-" + name];
    };
    // A and C have a newer release, B a newer pre-release that must not be offered, and D no
    // answer. Q has an unknown version and the last namespace holds a blank, so neither of them is
    // worth a question.
    std::vector<ModRef> mods{new_mod_ref("Ns", "A", "1.0.0"), new_mod_ref("Ns", "B", "1.0.0"),
                             new_mod_ref("Ns", "C", "1.2"), new_mod_ref("Ns", "D", "1.0.0"),
                             new_mod_ref("Ns", "Q", "?"), new_mod_ref("N s", "E", "1.0.0")};
    TempHome home;
    // home must be declared above this line, because members are initialised in the order of their
    // declaration.
    fs::path cache = home.cache() / "ts" / "latest.json";
    Events ev;
    // The time is passed in, so the tests can age the cache without waiting.
    Result<UpdateCheckResult> run(int64_t now, bool with_fetch = true) {
        return run_update_check(mods, cache, "https://ts.example", now, with_fetch ? &fetch : nullptr, ev.cb(),
                                make_cancel_flag());
    }
};

TEST_F(UpdateCheckTest, FindsUpdatesAndCachesAnswers) {
    auto r = run(10000);
    ASSERT_TRUE(r.ok()) << r.error().full();
    std::vector<std::string> got;
    for (auto& u : r->updates) got.push_back(u.mod.key() + "->" + u.latest);
    EXPECT_EQ(got, (std::vector<std::string>{"Ns-A->2.0.0", "Ns-C->1.2.1"}));
    // The order of the fetches is not fixed, so the names are sorted before comparing.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"Ns-A", "Ns-B", "Ns-C", "Ns-D"}));
    EXPECT_EQ(ev.steps, std::vector<std::string>{"Checking updates: 4 mods"});
    std::string text = read_text(cache);
    EXPECT_NE(text.find("\"base\": \"https://ts.example\""), std::string::npos) << text;
    // The answer that there is no version is cached too, otherwise such a mod would be asked about
    // at each check.
    EXPECT_NE(text.find("\"Ns-D\": {\n      \"latest\": null,\n      \"at\": 10000\n    }"), std::string::npos) << text;

    fetched.clear();
    // An answer aged 899 is still fresh, and one aged exactly 900 is fetched again below.
    ASSERT_TRUE(run(10000 + 899).ok());
    EXPECT_TRUE(fetched.empty());
    // Without a fetch function the check relies on the cache alone and finds the same two updates.
    auto quiet = run_update_check(mods, cache, "https://ts.example", 10000 + 899, nullptr, no_progress(), {});
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet->updates.size(), 2u);
    ASSERT_TRUE(run(10000 + 900).ok());
    EXPECT_EQ(fetched.size(), 4u);
    fetched.clear();
    ASSERT_TRUE(run(10000 + 900 - 1).ok());  // entries from the future are fetched again
    EXPECT_EQ(fetched.size(), 4u);
}

TEST_F(UpdateCheckTest, CacheOfAnotherBaseOrStaleEntriesIsDropped) {
    // The entry is brand new at time 100, so its age cannot be the reason for dropping it. It goes
    // because it belongs to another server.
    write_text(cache, R"({"base":"https://other.example","entries":{"Ns-A":{"latest":"9.0.0","at":100}}})");
    auto r = run(100);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->updates[0].latest, "2.0.0");
    EXPECT_EQ(read_text(cache).find("9.0.0"), std::string::npos);

    // At time 5100 Ns-A is 100 old and its cached 3.0.0 is used, though the server would say
    // 2.0.0. Old-Mod is 5000 old and is dropped. For Odd-Mod a plain subtraction of its time from
    // 5100 would overflow a signed 64-bit number, and it has to go as well.
    write_text(cache, R"({"base":"https://ts.example","entries":{"Old-Mod":{"latest":"1","at":100},
                        "Odd-Mod":{"latest":"1","at":-9223372036854775808},"Ns-A":{"latest":"3.0.0","at":5000}}})");
    auto r2 = run(5000 + 100);
    ASSERT_TRUE(r2.ok());
    std::string text = read_text(cache);
    EXPECT_EQ(text.find("Old-Mod"), std::string::npos) << text;
    EXPECT_EQ(text.find("Odd-Mod"), std::string::npos) << text;
    EXPECT_NE(text.find("3.0.0"), std::string::npos);
    EXPECT_EQ(r2->updates[0].latest, "3.0.0");

    write_text(cache, R"({"base":"https://ts.example","entries":{"Ns-A":{"latest":"3.0.0"}}})");
    fetched.clear();
    ASSERT_TRUE(run(5000).ok());
    EXPECT_EQ(fetched.size(), 4u);  // a member without "at" makes the file unreadable
}

TEST_F(UpdateCheckTest, FetchFailures) {
    failing = {"Ns-A", "Ns-B", "Ns-C", "Ns-D"};
    auto r = run(1000);
    ASSERT_FALSE(r.ok());
    // The error ends with whichever of the four mods failed first, which is not fixed, so the
    // check stops at the namespace.
    EXPECT_EQ(r.error().full().rfind("Could not reach Thunderstore (4 mods). First error: Ns-", 0), 0u)
        << r.error().full();
    // A check without a single answer writes no cache file.
    EXPECT_FALSE(fs::exists(cache));

    // One failure among several answers does not fail the check: it is listed in the result and
    // told as a message.
    failing = {"Ns-B"};
    ev.messages.clear();
    auto r2 = run(1000);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->errors, std::vector<std::string>{"Ns-B: offline"});
    EXPECT_EQ(ev.messages, std::vector<std::string>{"Could not fetch the latest version – Ns-B: offline"});
}

TEST_F(UpdateCheckTest, AgainstTheFakeThunderstore) {
    FakeThunderstore fake;
    fake.add_simple("Ns", "A", "1.0.0");
    fake.add_simple("Ns", "A", "1.5.0");
    fake.start();
    // The quiet check is given no client, so the server's address has to reach it through the
    // environment.
    ScopedEnv base("VORDA_TS_BASE", fake.base_url());
    TsClient client = new_http_agent(fake.base_url(), home.cache() / "ts");
    auto r = check_updates(client, {new_mod_ref("Ns", "A", "1.0.0"), new_mod_ref("Ns", "Gone", "1.0.0")}, ev.cb(),
                           make_cancel_flag());
    // A mod the server does not know is neither an update nor an error.
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_EQ(r->updates.size(), 1u);
    EXPECT_EQ(r->updates[0].latest, "1.5.0");
    EXPECT_EQ(check_updates_quiet({new_mod_ref("Ns", "A", "1.0.0")}).size(), 1u);
    EXPECT_TRUE(check_updates_quiet({new_mod_ref("Ns", "Other", "1.0.0")}).empty());
}

// ---- Holds ----

TEST(Holds, HoldReleaseAndVersionChanges) {
    TempHome home;
    start_log();
    fs::path file = home.config() / "holds.json";
    // The value tells whether anything changed: true for a new hold, false for one that was
    // already there.
    EXPECT_TRUE(*set_mod_hold("p1", "One", "Foo-Bar", true, "manual"));
    // Keys are stored in lower case, so the other spelling is the same hold and no second entry is
    // written.
    EXPECT_FALSE(*set_mod_hold("p1", "One", "foo-bar", true, "manual"));
    EXPECT_EQ(read_text(file), "{\n  \"p1\": [\n    \"foo-bar\"\n  ]\n}");
    EXPECT_TRUE(is_mod_held(held_mods("p1"), new_mod_ref("FOO", "bar", "1")));
    // Releasing a mod that is not held changes nothing and leaves no line in the log, as checked
    // below.
    EXPECT_FALSE(*set_mod_hold("p1", "One", "Other-Mod", false, "x"));
    std::string log = read_text(home.cache() / "vorda.log");
    EXPECT_NE(log.find("Mod held: Foo-Bar in profile \"One\" (manual)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Other-Mod"), std::string::npos);

    // Choosing a version below the latest places a hold, so the next update does not undo the
    // choice. Reaching the latest version releases it.
    ASSERT_TRUE(hold_after_version_change("p2", "Two", new_mod_ref("Ns", "M", "1.0.0"), "1.2.0").ok());
    EXPECT_EQ(held_mods("p2"), std::set<std::string>{"ns-m"});
    EXPECT_NE(read_text(home.cache() / "vorda.log").find("(rolled back to 1.0.0 (latest: 1.2.0))"), std::string::npos);
    ASSERT_TRUE(hold_after_version_change("p2", "Two", new_mod_ref("Ns", "M", "1.2.0"), "1.2.0").ok());
    EXPECT_TRUE(held_mods("p2").empty());
    EXPECT_NE(read_text(home.cache() / "vorda.log").find("(now on the latest version 1.2.0)"), std::string::npos);
    ASSERT_TRUE(set_mod_hold("p1", "One", "Foo-Bar", false, "r").ok());
    // A profile whose last hold is gone loses its entry too, so no empty lists pile up.
    EXPECT_EQ(read_text(file), "{}");

    ASSERT_TRUE(*set_mod_hold("p3", "Three", "Ns-X", true, "r"));
    // A version that cannot be compared with the latest does not count as a rollback, so the hold
    // is released.
    ASSERT_TRUE(hold_after_version_change("p3", "Three", new_mod_ref("Ns", "X", "weird"), "1.0.0").ok());
    EXPECT_TRUE(held_mods("p3").empty());
    write_text(file, "not json");
    EXPECT_TRUE(held_mods("p3").empty());
    // The unreadable file does not block a new hold. A fresh file is started, and it knows one
    // profile.
    EXPECT_TRUE(*set_mod_hold("p4", "Four", "A-B", true, "r"));
    EXPECT_EQ(read_holds_file(file).size(), 1u);
}

// A damaged holds.json (one trailing comma) must not be replaced by a file
// that knows only the next hold: the holds of every profile stay, aside.
TEST(Holds, BrokenFileIsSetAsideNotReplaced) {
    TempHome home;
    start_log();
    // The name of the file set aside contains the time, so the clock is stopped to make that name
    // predictable.
    testing::FixedClock clock(2026, 12, 16, 5, 30, 0);
    (void)take_set_aside_notices();
    fs::path file = home.config() / "holds.json";
    const std::string base = file.string() + ".broken-20261216-053000";
    // Two kinds of damage: the first is not valid JSON because of its trailing comma, the second
    // parses but has a number where a list belongs.
    const std::string damaged[] = {
        "{\n  \"p1\": [\"a-b\", \"c-d\"],\n  \"p2\": [\"e-f\"],\n}",
        "{\"p1\": [\"a-b\"], \"p2\": 7}",
    };
    // Both files are set aside within the same second. The second takes the suffix -2, as it must
    // not overwrite the first.
    const std::string names[] = {base, base + "-2"};
    for (int i = 0; i < 2; ++i) {
        write_text(file, damaged[i]);
        auto held = set_mod_hold("p3", "Three", "X-Y", true, "manual");
        ASSERT_TRUE(held.ok()) << held.error().full();
        EXPECT_TRUE(*held);
        // The damaged text is kept whole; the fresh file holds the new hold.
        EXPECT_EQ(read_text(names[i]), damaged[i]);
        EXPECT_EQ(read_holds_file(file), (HoldsMap{{"p3", {"x-y"}}}));
    }
    auto notices = take_set_aside_notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], file.string() + " could not be read; kept it as " + base);
    EXPECT_EQ(notices[1], file.string() + " could not be read; kept it as " + base + "-2");
    EXPECT_NE(read_text(home.cache() / "vorda.log").find(notices[1]), std::string::npos);

    // A release that changes nothing leaves a readable file alone and needs no lock.
    std::string before = read_text(file);
    fs::remove(home.config() / "holds.lock");
    // A directory where the lock file belongs makes taking the lock fail. The folder inside keeps
    // it from being removed as an empty one.
    fs::create_directories(home.config() / "holds.lock" / "in-the-way");
    auto nothing = set_mod_hold("p3", "Three", "Other-Mod", false, "r");
    ASSERT_TRUE(nothing.ok()) << nothing.error().full();
    EXPECT_FALSE(*nothing);
    // A real change that cannot take the lock fails, and is not reported as done.
    auto blocked = hold_after_version_change("p3", "Three", new_mod_ref("Ns", "M", "1.0.0"), "2.0.0");
    EXPECT_FALSE(blocked.ok());
    EXPECT_EQ(read_text(file), before);
    // The lock must work again, or the next refusal would be about the lock and not about the key.
    fs::remove_all(home.config() / "holds.lock");

    // A key that is not UTF-8 is refused; the file still reads.
    auto refused = set_mod_hold("p3", "Three", "Bad\xff-Mod", true, "r");
    ASSERT_FALSE(refused.ok());
    // The error gives the place in the JSON that would have been written. In p3's sorted set
    // "bad…" comes before "x-y", so the faulty key is at index 0.
    EXPECT_EQ(refused.error().full(), "Not valid UTF-8: p3[0]");
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(read_holds_file(file), (HoldsMap{{"p3", {"x-y"}}}));
}

// ---- Diff and version order ----

TEST(ModDiff, ListsAndSummary) {
    auto m = [](const char* ns, const char* name, const char* v, bool on = true) {
        ModRef r = new_mod_ref(ns, name, v);
        r.enabled = on;
        return r;
    };
    // The mod changes its version and is switched off at once. It counts as updated and not as
    // toggled too, so no mod is counted twice.
    auto d = diff_mod_lists({m("A", "Mod", "1.0.0")}, {m("A", "Mod", "1.1.0", false)});
    EXPECT_EQ(d.updated.size(), 1u);
    EXPECT_TRUE(d.toggled.empty());
    EXPECT_EQ(mod_changes_summary(d), "1 updated");
    // The diff compares keys with their letter case, unlike the holds: another spelling is one mod
    // removed and one added. The summary uses the minus sign U+2212, not a hyphen.
    d = diff_mod_lists({m("a", "mod", "1.0.0")}, {m("A", "Mod", "1.0.0")});
    EXPECT_EQ(mod_changes_summary(d), "+1 new, \u22121 removed");
    // Versions are compared as text, so 1.0 and 1.0.0 differ.
    EXPECT_EQ(diff_mod_lists({m("X", "Y", "1.0")}, {m("X", "Y", "1.0.0")}).updated.size(), 1u);
    // The second list names the mod twice. Its first entry alone would read as a change from 2.0.0
    // to 1.0.0, but the second one matches and nothing is reported.
    d = diff_mod_lists({m("X", "Y", "2.0.0")}, {m("X", "Y", "1.0.0"), m("X", "Y", "2.0.0")});
    EXPECT_EQ(mod_changes_summary(d), "No mod changes");
    EXPECT_EQ(mod_changes_summary(diff_mod_lists({}, {})), "No mod changes");
    // Each part of the summary has its own count here: the two N mods are new, the three U mods
    // change version and T is switched off.
    d = diff_mod_lists({m("U", "1", "1"), m("U", "2", "1"), m("U", "3", "1"), m("T", "1", "1")},
                       {m("U", "1", "2"), m("U", "2", "2"), m("U", "3", "2"), m("T", "1", "1", false),
                        m("b", "N", "1"), m("A", "N", "1")});
    EXPECT_EQ(mod_changes_summary(d), "+2 new, 3 updated, 1 toggled");
    // Added mods come out sorted, since A-N was given after b-N.
    EXPECT_EQ(d.added[0].key(), "A-N");
}

TEST(VersionOrder, NewerAndSorting) {
    struct Case {
        // Missing parts count as zero, so 1.2 is below 1.2.1, and blanks and leading zeros are
        // ignored. A pre-release is not offered to someone on a release, while the reverse, rc.1
        // to 1.0.0, is an update. A build suffix makes a version newer. What cannot be parsed,
        // such as v2.0.0 or four parts, gives false.
        const char* cur;
        const char* cand;
        bool newer;
    } cases[] = {{"1.2.3", "1.2.4", true},  {"1.2.4", "1.2.3", false},       {"1.2.3", "1.2.3", false},
                 {"1.2", "1.2.1", true},    {"1.0.0", "2.0.0-rc.1", false},  {"1.0.0-rc.1", "1.0.0", true},
                 {"?", "1.0.0", false},     {"1.0.0", "v2.0.0", false},      {"1.0.0", "1.0.0.1", false},
                 {"1.0.0", "1.0.0+build.1", true}, {" 01.02.3 ", "1.2.4", true}, {"7", "7.0.1", true}};
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.cur, c.cand), c.newer) << c.cur << " " << c.cand;

    std::vector<std::string> v{"1.0.0", "abc", "2.0.0", "1.2", "10.0.0", "xyz", "2.0.0-beta"};
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return version_sort_less(a, b); });
    // Newest first and by number, so 10.0.0 stands before 2.0.0. Texts that are not full versions
    // follow in descending text order, and 1.2 is among them: the sort does not fill up missing
    // parts as the comparison above does.
    EXPECT_EQ(v, (std::vector<std::string>{"10.0.0", "2.0.0", "2.0.0-beta", "1.0.0", "xyz", "abc", "1.2"}));

    // The two namespaces differ in letter case alone. The first order breaks that tie by the exact
    // letters and puts ABC first. The second sees them as equal, so the stable sort leaves abc
    // where it was.
    std::vector<ModRef> mods{new_mod_ref("abc", "Mod", "1"), new_mod_ref("ABC", "Mod", "1")};
    auto sorted = mods;
    std::stable_sort(sorted.begin(), sorted.end(), mod_sort_key_less);
    EXPECT_EQ(sorted[0].namespace_, "ABC");
    auto folded = mods;
    std::stable_sort(folded.begin(), folded.end(), folded_key_less);
    EXPECT_EQ(folded[0].namespace_, "abc");
}

// A pack downloads several archives at once, on one line, through a network
// that cuts every third download halfway and resets one in ten: every file
// arrives whole and each retry is told.
TEST_F(ModOpsTest, APackInstallsWholeThroughCutAndResetDownloads) {
    // Each retry announces a wait of 1 second. With a sleep that returns at once, the 28 retries
    // cost no real time.
    set_clock_seam_for_testing(ClockSeam{.sleep = [](std::chrono::nanoseconds) {}});
    // The destructor puts the real clock back even when a fatal assertion leaves the test early,
    // so later tests are not affected.
    struct Restore {
        ~Restore() { set_clock_seam_for_testing({}); }
    } restore;
    std::vector<ModRef> batch;
    std::vector<std::string> payloads;
    for (int i = 0; i < 69; ++i) {
        std::string name = "M" + std::to_string(i);
        std::string payload;
        // 40 × 1024 = 40960 random characters for each mod, so a file that is cut short, or mixed
        // up with another, cannot pass the comparison below.
        for (int k = 0; k < 40; ++k) payload += random_alnum(1024);
        fake.add_simple("Ns", name, "1.0.0");
        fake.set_zip("Ns", name, "1.0.0", FakeThunderstore::make_package_zip(name, "1.0.0", {}, {{"data.bin", payload}}));
        fakes::FaultRule rule;
        rule.halfway = true;
        // Every third of the 69 mods is cut, which makes 23. The reset rule fits 1, 11, 21, 31,
        // 41, 51 and 61, but 21 and 51 are divisible by 3 and already cut, so 5 remain. The others
        // get a rule that applies zero times.
        if (i % 3 == 0) rule.kind = fakes::NetFault::Cut;
        else if (i % 10 == 1) rule.kind = fakes::NetFault::Reset;
        else rule.times = 0;
        fake.fault_path("/cdn/Ns-" + name + "-1.0.0.zip", rule);
        batch.push_back(new_mod_ref("Ns", name, "1.0.0"));
        payloads.push_back(std::move(payload));
    }
    // The delay keeps the requests open long enough to overlap. With instant answers the check for
    // at least two at once could fail by chance.
    fake.set_answer_delay(std::chrono::milliseconds(10));
    auto r = install_with_dependencies(client, profile, batch, ev.cb(), make_cancel_flag());
    ASSERT_FALSE(r.error) << r.error->full();
    ASSERT_EQ(r.outcomes.size(), 69u);
    for (int i = 0; i < 69; ++i)
        EXPECT_EQ(read_text(profile.path / ("BepInEx/plugins/Ns-M" + std::to_string(i)) / "data.bin"), payloads[i]) << i;
    EXPECT_GE(fake.max_concurrent_requests(), 2);
    EXPECT_LE(fake.max_concurrent_requests(), static_cast<int>(kPackageDownloads));
    // One line for the downloads: a step, and the archives done of all of them.
    EXPECT_EQ(std::count(ev.steps.begin(), ev.steps.end(), "Downloading 69 mods"), 1);
    EXPECT_EQ(std::count_if(ev.steps.begin(), ev.steps.end(), [](const std::string& t) { return t.starts_with("Downloading ("); }), 0);
    // The match ends after "connection ", so it covers cut and reset alike. With "1 of 3" in the
    // text it counts first retries and no later ones.
    size_t told = std::count_if(ev.messages.begin(), ev.messages.end(), [](const std::string& t) {
        return t.find(": retrying in 1 s (1 of 3): connection ") != std::string::npos;
    });
    // One message for each disturbed download: 23 cut and 5 reset.
    EXPECT_EQ(told, 23u + 5u);
    EXPECT_NE(std::find(ev.messages.begin(), ev.messages.end(), "Ns-M3-1.0.0: retrying in 1 s (1 of 3): connection cut"),
              ev.messages.end());
}

}  // namespace
}  // namespace vorda

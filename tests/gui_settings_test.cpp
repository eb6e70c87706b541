// The Settings page's logic and the self-update check (against the fake
// forges' release endpoints).
#include <gtest/gtest.h>
#include "lib/retry.hpp"
#include "lib/clock.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "fakes/fake_forge.hpp"
#include "gui/settings/self_update.hpp"
#include "gui/settings/settings_logic.hpp"
#include "remote/remote.hpp"
#include "support/ports.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::fakes::FakeForge;
using vorda::fakes::FakeRelease;
using vorda::fakes::FakeRepoOptions;
using vorda::fakes::ForgeKind;

namespace {

// Name, owner and repository are the same for each profile made here, so the tests vary the id and
// the server. The server is stored as given, with its spaces and slashes.
Profile linked_profile(std::string id, std::string server) {
    Profile p;
    p.id = std::move(id);
    p.name = "p";
    Link l;
    l.remote.server = std::move(server);
    l.remote.owner = "o";
    l.remote.repo = "r";
    p.link = l;
    return p;
}

// Success becomes the text "ok", so a test that expects a refusal fails with a readable difference
// instead of asking a good result for its error.
std::string error_of(const Result<UpdateSource>& r) { return r.ok() ? std::string("ok") : r.error().full(); }

}  // namespace

// The stored unit is KiB/s with 0 for no limit; the field shows that number divided by 1024.
TEST(SettingsDownloadLimit, Conversions) {
    // Switched on from off: the field starts at 5.0 MB/s, which stores 5120.
    EXPECT_FLOAT_EQ(download_limit_field_mbps(0), 5.0f);
    EXPECT_EQ(download_limit_kib_from_mbps(download_limit_field_mbps(0)), 5120u);
    EXPECT_FLOAT_EQ(download_limit_field_mbps(2048), 2.0f);
    // The field's value times 1024, rounded: 0.1 gives 102.4 and so 102, and 500 gives 512000.
    // 0.05 would give 51.2 and is lifted to 100. A product too large for 64 bits ends at the
    // largest value.
    const std::vector<std::pair<double, uint64_t>> cases = {
        {static_cast<double>(0.1f), 102},  // the field's float 0.1
        {500.0, 512000},
        {0.05, 100},                       // raised to the minimum
        {0.0, 100},
        {1.0 / 2048.0 * 205.0, 103},       // 102.5 rounds away from zero
        {1e30, UINT64_MAX},                // saturates
    };
    for (const auto& [mbps, kib] : cases) EXPECT_EQ(download_limit_kib_from_mbps(mbps), kib) << mbps;
    EXPECT_EQ(download_limit_bytes_per_second(5120), 5242880u);
    // Times 1024 this is about twice the 64-bit range; the result has to stop at the maximum,
    // since a wrapped product would be a wrong limit.
    EXPECT_EQ(download_limit_bytes_per_second(UINT64_MAX / 512), UINT64_MAX);
}

// The last argument of commit_zoom tells whether the edit has ended. Until then it returns false
// and leaves the setting alone; at the end it stores the value and returns true, which is the
// caller's sign to save.
TEST(SettingsZoom, SavedOnceWhenTheEditEnds) {
    float setting = 1.15f;
    int saves = 0;
    // A drag from 1.15 to 2.0 over several frames, released in the last one.
    for (float v : {1.3f, 1.6f, 1.9f, 2.0f})
        if (commit_zoom(setting, v, false)) ++saves;
    EXPECT_EQ(saves, 0);
    EXPECT_FLOAT_EQ(setting, 1.15f);
    if (commit_zoom(setting, 2.0f, true)) ++saves;
    EXPECT_EQ(saves, 1);
    EXPECT_FLOAT_EQ(setting, 2.0f);
    // Released where it started (within 0.001): nothing to save.
    EXPECT_FALSE(commit_zoom(setting, 2.0005f, true));
}

// Configured servers and the servers of linked profiles end up in one list without duplicates. The
// two spellings of git.a become one entry after spaces and the trailing slash are cut, a blank
// server is dropped, and a profile without a link adds nothing. The result is in order of address,
// although git.b was put in first.
TEST(SettingsLogins, ServerListMergesConfiguredAndLinkedServers) {
    AppConfig cfg;
    cfg.servers["https://git.b.example"] = {};
    cfg.profiles.push_back(linked_profile("00000001", "https://git.a.example/"));
    cfg.profiles.push_back(linked_profile("00000002", "  https://git.a.example  "));
    cfg.profiles.push_back(linked_profile("00000003", "   "));
    Profile plain;
    plain.id = "00000004";
    cfg.profiles.push_back(plain);
    EXPECT_EQ(login_server_list(cfg), (std::vector<std::string>{"https://git.a.example", "https://git.b.example"}));
}

// The hint needs a known game folder and a profile of the folder kind that lies in it; each
// expectation after the first takes one of these conditions away.
TEST(SettingsProton, HintOnlyForAFolderProfileThatIsTheGameFolder) {
    vorda::testing::TempDir dir;
    std::filesystem::create_directories(dir / "game");
    std::filesystem::create_directory_symlink(dir / "game", dir / "link");
    Profile folder_profile;
    folder_profile.kind = ProfileKind::folder();
    // The path goes through a symlink and ends in "/.", so comparing it as text with the game
    // folder would miss the match.
    folder_profile.path = dir / "link" / ".";
    Profile managed = folder_profile;
    managed.kind = ProfileKind::managed();

    EXPECT_TRUE(proton_hint_needed(dir / "game", {folder_profile}));
    EXPECT_FALSE(proton_hint_needed(dir / "game", {managed}));
    EXPECT_FALSE(proton_hint_needed(std::nullopt, {folder_profile}));
    // The folder "other" was not created, so a path that does not exist must give a plain "no" as
    // well.
    EXPECT_FALSE(proton_hint_needed(dir / "other", {folder_profile}));
}

// Three outcomes are told apart: no folder at that path, a folder without the game, and the game
// folder. The executable has to be a file, so a directory named "Lethal Company.exe" does not
// count.
TEST(SettingsGameDir, ChecksOfAFolderSetByHand) {
    vorda::testing::TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::ofstream(dir / "real" / "Lethal Company.exe") << "MZ";
    std::filesystem::create_directories(dir / "fake" / "Lethal Company.exe");  // a folder of that name
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(check_game_dir_choice(dir / "real"), GameDirCheck::GameFolder);
    EXPECT_EQ(check_game_dir_choice(dir / "fake"), GameDirCheck::NotGameFolder);
    EXPECT_EQ(check_game_dir_choice(dir / "missing"), GameDirCheck::Missing);
    // A plain file at the chosen path is reported like a missing folder.
    EXPECT_EQ(check_game_dir_choice(dir / "file"), GameDirCheck::Missing);
    EXPECT_TRUE(absolute_or_given("rel/x").is_absolute());
    EXPECT_EQ(absolute_or_given("/abs/x"), "/abs/x");
}

// Spaces around the text are ignored and blank text equals an unset value. The button therefore
// stays off for "   " over no setting, but turns on for empty text over "a/b", which is how the
// setting is cleared.
TEST(SettingsUpdateRepo, SaveButtonAndStoredValue) {
    EXPECT_FALSE(update_repo_text_changed("  a/b ", std::string("a/b")));
    EXPECT_TRUE(update_repo_text_changed("a/c", std::string("a/b")));
    EXPECT_FALSE(update_repo_text_changed("   ", std::nullopt));
    EXPECT_TRUE(update_repo_text_changed("", std::string("a/b")));
    EXPECT_EQ(update_repo_to_store("  a/b "), std::optional<std::string>("a/b"));
    EXPECT_EQ(update_repo_to_store("  "), std::nullopt);
}

TEST(UpdateSource, FullAndShortAddresses) {
    std::vector<Profile> none;
    std::vector<Profile> linked = {Profile{}, linked_profile("00000001", "  "), linked_profile("00000002", "https://git.x/"),
                                   linked_profile("00000003", "https://git.y")};
    // `profiles` points at one of the two vectors above, which outlive the table.
    struct Case {
        std::optional<std::string> setting;
        const std::vector<Profile>* profiles;
        UpdateSource want;
    };
    const std::vector<Case> ok = {
        {std::nullopt, &none, {"https://codeberg.org", "pelmark", "vorda"}},
        {std::string("   "), &none, {"https://codeberg.org", "pelmark", "vorda"}},
        {std::string("https://h/group/tool.git/"), &none, {"https://h", "group", "tool"}},
        {std::string("https://h/a/b/c"), &none, {"https://h/a", "b", "c"}},
        {std::string("http://h:3000/o/r.git.git//"), &none, {"http://h:3000", "o", "r"}},
        {std::string(" owner/repo.git/ "), &linked, {"https://git.x", "owner", "repo"}},
    };
    for (const auto& c : ok) {
        auto r = update_source_from_setting(c.setting, *c.profiles);
        ASSERT_TRUE(r.ok()) << c.setting.value_or("(none)") << ": " << r.error().full();
        EXPECT_EQ(r.value(), c.want) << c.setting.value_or("(none)");
    }

    // Full addresses are refused without a host, with a space, or with a single path part; the
    // short form needs exactly two parts without spaces. "o/r/.git" is reported as "o/r/" because
    // the ending is cut before the check, which then finds an empty third part.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"https:///a/b", "I don't understand this address: https:///a/b (https://server/owner/repo)"},
        {"https://h/a b/c", "I don't understand this address: https://h/a b/c (https://server/owner/repo)"},
        {"https://h/repo", "I don't understand this address: https://h/repo (https://server/owner/repo)"},
        {"justone", "Use the owner/repo form (e.g. pelmark/vorda), not: justone"},
        {"o/re po", "Use the owner/repo form (e.g. pelmark/vorda), not: o/re po"},
        {"a/b/c", "Use the owner/repo form (e.g. pelmark/vorda), not: a/b/c"},
        {"o/r/.git", "Use the owner/repo form (e.g. pelmark/vorda), not: o/r/"},
    };
    // The linked profiles are passed here, so a refusal comes from the form of the text and not
    // from the lack of a server.
    for (const auto& [text, message] : refused)
        EXPECT_EQ(error_of(update_source_from_setting(text, linked)), message) << text;
    // This form is right, but without a linked profile there is no server for it; the message puts
    // the given o/r into a full address.
    EXPECT_EQ(error_of(update_source_from_setting(std::string("o/r"), none)),
              "No profile is linked to a modpack yet, so I don't know which server to search. Use a full address: "
              "https://server/o/r");
}

TEST(ReleaseVersion, TagsAgainstTheRunningVersion) {
    // `newer` is empty when the tag is readable but gives no update. `error` marks the tags that
    // must be refused, and `newer` is not looked at for those.
    struct Case {
        std::string tag;
        std::optional<std::string> newer;  // "" = an error
        bool error = false;
    };
    // Leading v's are cut in either case and number, so "vv1.3.0" reads as 1.3.0. "1.2.0+build" is
    // offered over 1.2.0, which means the build part counts in this comparison. "v1.3" has two
    // numbers where three are needed and is an error, not an older version.
    const std::vector<Case> cases = {
        {"v1.3.0", "1.3.0"},      {"V1.3.0", "1.3.0"},      {"vv1.3.0", "1.3.0"}, {"  1.3.0 ", "1.3.0"},
        {"1.2.0", std::nullopt},  {"1.2.0+build", "1.2.0+build"},
        {"1.3.0-beta.1", std::nullopt},  // a pre-release is never offered to a stable version
        {"1.1.9", std::nullopt},  {"v1.3", std::nullopt, true}, {"latest", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = parse_release_version(c.tag, "1.2.0");
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.tag;
            // The message quotes the tag as the release has it, with its "v".
            EXPECT_EQ(r.error().full(), "Unknown version number in the release: " + c.tag);
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.tag;
        EXPECT_EQ(r.value(), c.newer) << c.tag;
    }
    // Pre-releases are compared among themselves when the running one is one.
    EXPECT_EQ(parse_release_version("1.3.0-beta.2", "1.3.0-beta.1").value(), std::optional<std::string>("1.3.0-beta.2"));
}

// The escape character goes but the "[31m" after it stays, being printable text. The line break
// and the delete character go too, and the spaces at both ends are trimmed.
TEST(ReleaseName, ControlCharactersRemovedAndLengthCapped) {
    EXPECT_EQ(clean_release_name("  Spring\x1b[31m release\n\x7f "), "Spring[31m release");
    std::string long_name(300, 'x');
    EXPECT_EQ(clean_release_name(long_name).size(), kMaxReleaseNameChars);
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // é
    // The cap counts characters and not bytes: "é" takes two bytes in UTF-8, so a name cut at the
    // cap has twice as many bytes and no half character at its end.
    EXPECT_EQ(clean_release_name(accents).size(), kMaxReleaseNameChars * 2);
}

// The warning is for plain http to a server other than this machine. The short form has no scheme
// of its own and is not warned about.
TEST(UpdateRepoWarning, PlainHttpServersOtherThanLoopback) {
    EXPECT_TRUE(is_insecure_update_repo("http://git.example.com/o/r"));
    EXPECT_FALSE(is_insecure_update_repo("https://git.example.com/o/r"));
    EXPECT_FALSE(is_insecure_update_repo("http://127.0.0.1:3000/o/r"));
    EXPECT_FALSE(is_insecure_update_repo("o/r"));
}

// Runs each of its tests against a fake Forgejo and a fake GitLab. The repository starts without a
// release, so a test sees "no release" until it adds one or plans an answer with fail_next. If the
// fake does not start, the fatal assertion in SetUp makes googletest skip the test body.
class SelfUpdateCheck : public ::testing::TestWithParam<ForgeKind> {
protected:
    void SetUp() override {
        forge_ = GetParam() == ForgeKind::GitLab ? vorda::fakes::make_fake_gitlab() : vorda::fakes::make_fake_forgejo();
        ASSERT_TRUE(forge_->start());
        forge_->add_user("pelmark");
        forge_->add_repo("pelmark", "vorda");
        source_ = UpdateSource{forge_->url(), "pelmark", "vorda"};
    }
    std::unique_ptr<FakeForge> forge_;
    UpdateSource source_;
};

// A server whose kind could not be determined is asked at GitLab's address.
TEST(SelfUpdateKind, UndeterminedServerIsAskedTheGitLabWay) {
    // Server kinds are remembered for the whole process, so an earlier answer for the same address
    // has to go first; the call at the end removes what this test leaves behind.
    clear_server_kind_cache_for_testing();
    int port = vorda::test::closed_loopback_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(detect_server_kind(url), std::nullopt);  // nothing listens: not determined, for a while
    auto gitlab = vorda::fakes::make_fake_gitlab();
    // The fake now listens on the very port that was asked before, while the failed detection is
    // still remembered. The check below therefore runs with the kind undetermined although a
    // GitLab would answer.
    ASSERT_TRUE(gitlab->start(port));
    gitlab->add_user("pelmark");
    gitlab->add_repo("pelmark", "vorda");
    gitlab->add_release("pelmark", "vorda", FakeRelease{"v1.3.0", "Next"});
    auto r = check_self_update(UpdateSource{url, "pelmark", "vorda"}, "1.2.0");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(std::get<ReleaseNotice>(r.value()).url, url + "/pelmark/vorda/-/releases/v1.3.0");
    // Nothing was asked under /api/v1/, and a single release request was enough.
    EXPECT_EQ(gitlab->count_requests("GET", "/api/v1/"), 0u);
    EXPECT_EQ(gitlab->count_requests("GET", "/releases"), 1u);
    clear_server_kind_cache_for_testing();
}

TEST_P(SelfUpdateCheck, NoReleaseThenUpToDateThenNewer) {
    auto none = check_self_update(source_, "1.2.0");
    ASSERT_TRUE(none.ok()) << none.error().full();
    EXPECT_TRUE(std::holds_alternative<SelfUpdateNoRelease>(none.value()));

    forge_->add_release("pelmark", "vorda", FakeRelease{"v1.2.0", "1.2.0"});
    auto same = check_self_update(source_, "1.2.0");
    ASSERT_TRUE(same.ok()) << same.error().full();
    EXPECT_EQ(std::get<SelfUpdateUpToDate>(same.value()).latest, "1.2.0");

    // The version loses both v's while the page address further down keeps "vv1.3.0", because the
    // server knows the release by its tag. The bell character and the outer spaces are removed
    // from the name.
    forge_->add_release("pelmark", "vorda", FakeRelease{"vv1.3.0", " Big\x07 one "});
    auto newer = check_self_update(source_, "1.2.0");
    ASSERT_TRUE(newer.ok()) << newer.error().full();
    // std::get throws when the check ended another way, so a wrong outcome fails here. The
    // reference points into `newer`.
    const auto& notice = std::get<ReleaseNotice>(newer.value());
    EXPECT_EQ(notice.version, "1.3.0");
    EXPECT_EQ(notice.name, "Big one");
    if (GetParam() == ForgeKind::GitLab)
        EXPECT_EQ(notice.url, forge_->url() + "/pelmark/vorda/-/releases/vv1.3.0");
    else
        EXPECT_EQ(notice.url, forge_->url() + "/pelmark/vorda/releases/tag/vv1.3.0");

    // Anonymous requests with the program's User-Agent only.
    for (const auto& req : forge_->requests()) {
        // Requests without "releases" in their path are left out of the header checks.
        if (req.path.find("releases") == std::string::npos) continue;
        EXPECT_EQ(req.header("User-Agent").value_or(""), "vorda/1.2.0");
        EXPECT_FALSE(req.header("Authorization").has_value());
        EXPECT_FALSE(req.header("PRIVATE-TOKEN").has_value());
    }
}

TEST_P(SelfUpdateCheck, TagIsEncodedInTheBuiltPageAddress) {
    // Slashes, "?" and "#" are not allowed in the build part of a version, so this tag is refused
    // as a version and gives no page address.
    FakeRelease rel{"v1.4.0+x/../../evil?q#f", "n"};
    rel.html_url = "https://elsewhere.example/pelmark/vorda/releases/tag/v1.4.0";  // another host: not used
    forge_->add_release("pelmark", "vorda", rel);
    auto r = check_self_update(source_, "1.2.0");
    ASSERT_FALSE(r.ok());  // not a semantic version
    EXPECT_EQ(r.error().full(), "Unknown version number in the release: v1.4.0+x/../../evil?q#f");

    // A valid build part this time. The "+" must appear as %2B in the address, which is built on
    // the forge's own URL because html_url names another host.
    FakeRelease ok{"1.4.0+build.7", "1.4.0+build.7"};
    ok.html_url = "https://elsewhere.example/x";
    forge_->add_release("pelmark", "vorda", ok);
    auto r2 = check_self_update(source_, "1.2.0");
    ASSERT_TRUE(r2.ok()) << r2.error().full();
    const auto& notice = std::get<ReleaseNotice>(r2.value());
    std::string tail = GetParam() == ForgeKind::GitLab ? "/pelmark/vorda/-/releases/1.4.0%2Bbuild.7"
                                                       : "/pelmark/vorda/releases/tag/1.4.0%2Bbuild.7";
    EXPECT_EQ(notice.url, forge_->url() + tail);
}

TEST_P(SelfUpdateCheck, FailuresOfTheAnswer) {
    // A 500 is asked again after a wait (passed at once here): it fails every try.
    set_clock_seam_for_testing(ClockSeam{.sleep = [](std::chrono::nanoseconds) {}});
    // One failure for the first try and one for each retry; with fewer, a retry would reach the
    // real answer and the check would succeed.
    forge_->fail_next("GET", "releases", 500, "{}", 1 + static_cast<int>(kTransferRetries));
    auto r = check_self_update(source_, "1.2.0");
    // The clock is put back before the assertions, since a fatal one leaves the test and would
    // keep the stub in place for later tests.
    set_clock_seam_for_testing({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Checking for a new version: HTTP 500 (pelmark/vorda)");

    // With the same key twice it is unclear which version is meant, so the whole answer is refused
    // rather than one of the two picked.
    forge_->fail_next("GET", "releases", 200, "{\"tag_name\": \"v1.3.0\", \"tag_name\": \"v1.4.0\"}");
    auto dup = check_self_update(source_, "1.2.0");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().full(), "Unexpected response from the server (release)");

    forge_->fail_next("GET", "releases", 200, "not json");
    EXPECT_EQ(check_self_update(source_, "1.2.0").error().full(), "Unexpected response from the server (release)");

    // The release request of a missing repository is a 404 too: the
    // repository's own answer tells it from one without a release.
    auto missing = check_self_update(UpdateSource{forge_->url(), "pelmark", "gone"}, "1.2.0");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(), "No repository pelmark/gone on " + forge_->url() + " (or it is not public)");
    // The private repository exists, but the check sends no login.
    FakeRepoOptions hidden_repo;
    hidden_repo.private_repo = true;
    forge_->add_repo("pelmark", "hidden", hidden_repo);
    auto hidden = check_self_update(UpdateSource{forge_->url(), "pelmark", "hidden"}, "1.2.0");
    ASSERT_FALSE(hidden.ok()) << "an anonymous check cannot see a private repository";
    auto none = check_self_update(source_, "1.2.0");
    ASSERT_TRUE(none.ok()) << none.error().full();
    EXPECT_TRUE(std::holds_alternative<SelfUpdateNoRelease>(none.value())) << "the repository exists, no release";
}

// Releases newest first, a pre-release on top: a stable program is offered
// the newest stable release, never the pre-release, on both kinds (GitLab has
// no pre-release flag: the tag tells).
TEST_P(SelfUpdateCheck, TheNewestStableReleaseIsTaken) {
    // `want` starts with "new" for an offered release and with "latest" when the program is up to
    // date.
    struct Case {
        std::vector<FakeRelease> releases;  // oldest first
        std::string want;                   // "new X", "latest X"
    };
    auto stable = [](std::string tag) {
        FakeRelease r;
        r.tag_name = r.name = std::move(tag);
        return r;
    };
    // The flag is set beside a tag that itself has a pre-release part; on GitLab the tag alone has
    // to be enough.
    auto pre = [&](std::string tag) {
        FakeRelease r = stable(std::move(tag));
        r.prerelease = true;
        return r;
    };
    // In the last case the one release above 1.2.0 is a pre-release, so the answer is "up to date"
    // and not an offer.
    const std::vector<Case> cases = {
        {{stable("v1.3.0"), pre("v1.4.0-beta.1")}, "new 1.3.0"},
        {{stable("v1.1.0"), stable("v1.3.0"), pre("v1.4.0-rc.1"), pre("v1.4.0-rc.2")}, "new 1.3.0"},
        {{stable("v1.2.0"), pre("v1.3.0-beta.1")}, "latest 1.2.0"},
    };
    for (const Case& c : cases) {
        // `c` refers to the element in the vector, so the difference of the addresses is its
        // index: the cases use vorda-0, vorda-1 and vorda-2 and do not see each other's releases.
        std::string repo = "vorda-" + std::to_string(&c - cases.data());
        forge_->add_repo("pelmark", repo);
        for (const FakeRelease& r : c.releases) forge_->add_release("pelmark", repo, r);
        auto r = check_self_update(UpdateSource{forge_->url(), "pelmark", repo}, "1.2.0");
        ASSERT_TRUE(r.ok()) << r.error().full();
        // Folds the possible outcomes into one text, so a mismatch prints which one came and with
        // what version.
        std::string got = std::holds_alternative<ReleaseNotice>(r.value())
                              ? "new " + std::get<ReleaseNotice>(r.value()).version
                          : std::holds_alternative<SelfUpdateUpToDate>(r.value())
                              ? "latest " + std::get<SelfUpdateUpToDate>(r.value()).latest
                              : "no release";
        EXPECT_EQ(got, c.want) << repo;
    }
}

TEST_P(SelfUpdateCheck, ArrayFormOfTheRecordIsRead) {
    // The fields come by position instead of by name. GitLab answers with a list of releases, so
    // its record sits in one more array. The null values must not make the record unreadable.
    std::string body = GetParam() == ForgeKind::GitLab ? R"([["v2.0.0", null]])" : R"(["v2.0.0", "Two", null])";
    forge_->fail_next("GET", "releases", 200, body);
    auto r = check_self_update(source_, "1.2.0");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(std::get<ReleaseNotice>(r.value()).version, "2.0.0");
}

// The two names become part of the test names; googletest wants them unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Forges, SelfUpdateCheck, ::testing::Values(ForgeKind::Forgejo, ForgeKind::GitLab),
                         [](const auto& info) { return info.param == ForgeKind::GitLab ? "GitLab" : "Forgejo"; });

TEST(SelfUpdateCheckUnreachable, ServerThatDoesNotAnswer) {
    // A port that was just free: nothing listens there.
    auto forge = vorda::fakes::make_fake_forgejo();
    ASSERT_TRUE(forge->start());
    // Copied while the fake is running, because the server is stopped before the address is used.
    std::string url = forge->url();
    forge->stop();
    auto r = check_self_update(UpdateSource{url, "o", "r"}, "1.2.0");
    ASSERT_FALSE(r.ok());
    // The text after this lead is the reason of the failed connection, so just the beginning is
    // compared.
    EXPECT_EQ(r.error().full().rfind("The server is not reachable (" + url + "): ", 0), 0u) << r.error().full();
}

// ---- The page drawn headless ----

#include "auth/credentials.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/jobs/pack_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/settings/settings_page.hpp"
#include "gui/settings/settings_state.hpp"
#include "lib/i18n.hpp"
#include "lib/state_file.hpp"
#include "lib/paths.hpp"
#include "support/gui_harness.hpp"
#include "support/page_draw.hpp"

namespace {

// Holds the whole application state with a headless window around the Settings page. `home` is
// declared first, so it is set up before the members that use its folders and removed after them.
struct SettingsFixture {
    vorda::testing::TempHome home;
    GuiApp app;
    test::GuiHarness h;

    SettingsFixture() {
        app.state.config = default_config();
        // Off from the start, so a test that wants the MCP server task has to switch it on itself.
        app.state.config.settings.mcp_autostart = false;
        app.state.credentials_path = home.config() / "credentials.json";
        app.state.game_dir = home.root() / "game";
        // The game folder search and similar tasks stay pending.
        app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
        // config.json exists from here on, so on_disk can be called before the first change. A
        // constructor cannot use the fatal ASSERT macros, which return from the function.
        EXPECT_TRUE(save_config(app.state.config).ok());
    }
    // The language belongs to the process and not to the fixture; without this a test that ends in
    // Hungarian would change the texts the next one looks for.
    ~SettingsFixture() { set_ui_language(UiLanguage::English); }
    // The closure holds a pointer to the fixture and reads its state when a frame is drawn, so
    // changes made between frames show up.
    test::GuiHarness::Draw draw() {
        return test::in_page_window([this] { draw_settings_page(app.pages.settings, app.state, app.jobs); });
    }
    // Reads config.json anew at each call, so a test sees what was really written and not the copy
    // in memory. When loading fails the expectation is recorded and an empty config is returned.
    AppConfig on_disk() {
        auto c = load_config(config_file_path(), home.gale());
        EXPECT_TRUE(c.ok());
        return c.ok() ? std::move(c).value() : AppConfig{};
    }
    // An item without a label of its own (a combo box), by its id in the page.
    void click_id(const char* id_label) {
        // ImGui derives an id from the window it is asked in, so the id is taken inside a window
        // named "page", which has to be the page's own. One frame of the real page then records
        // its items, and the item with this id is clicked at its centre.
        ImGuiID id = 0;
        h.frame([&] {
            ImGui::Begin("page");
            id = ImGui::GetID(id_label);
            ImGui::End();
        });
        h.frames(1, draw());
        for (const auto& it : recorded_items())
            if (it.id == id) {
                h.click_at(ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2), draw());
                return;
            }
        // Ends this helper but not the test that called it.
        FAIL() << "no item " << id_label;
    }
};

}  // namespace

// Every change is written to config.json at once; there is no Apply button.
TEST(SettingsPage, ChangesAreSavedAtOnce) {
    // After a click the tests look at the file as well as at the state in memory, since a change
    // kept in memory alone would be lost.
    SettingsFixture f;
    f.h.frames(2, f.draw());
    ASSERT_TRUE(f.h.shows("⚙ Settings"));
    EXPECT_FALSE(f.h.shows("Proton")) << "no folder profile is the game folder";

    f.h.click("Check for updates at start", f.draw());
    EXPECT_FALSE(f.app.state.config.settings.check_on_start);
    EXPECT_FALSE(f.on_disk().settings.check_on_start);

    // Switched on from off: 5.0 MB/s, stored as 5120 KiB/s; off again: no limit.
    f.h.click("Limit the download speed", f.draw());
    EXPECT_EQ(f.app.state.config.settings.download_limit_kib, 5120u);
    EXPECT_EQ(f.on_disk().settings.download_limit_kib, 5120u);
    f.h.click("Limit the download speed", f.draw());
    EXPECT_EQ(f.on_disk().settings.download_limit_kib, 0u);

    // 1.15 is the zoom the button goes back to, and it is in the file at once.
    f.h.click("Reset", f.draw());
    EXPECT_FLOAT_EQ(f.on_disk().settings.zoom, 1.15f);

    // The update repository: Save is disabled until the text differs; saving
    // clears the shown check result.
    f.app.pages.settings.self_update = SelfUpdateNoRelease{};
    f.h.click("Save", f.draw());  // the game folder's Save: empty text means automatic
    EXPECT_EQ(f.app.state.status.value_or(""), "Searching for the game folder automatically again.");
    // The search stays listed because the fixture's thread starter does not run it.
    EXPECT_TRUE(f.app.jobs.running_keys.count("startup:game_dir"));
    f.app.pages.settings.update_repo_text = "  pelmark/vorda ";
    f.h.frames(1, f.draw());
    // The game folder has a "Save" too. The last match is clicked, and the part after "##" is an
    // id that ImGui does not show.
    test::click_last(f.h, "Save##settings-update-repo-save", f.draw());
    EXPECT_EQ(f.on_disk().settings.update_repo, std::optional<std::string>("pelmark/vorda"));
    // monostate stands for "no check result", so the answer about the previous repository is no
    // longer shown.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f.app.pages.settings.self_update));
}

TEST(SettingsPage, GameFolderWithoutTheGameAsksFirst) {
    SettingsFixture f;
    std::filesystem::create_directories(f.home.root() / "not-game");
    // The page counts as set up, with this text in its field, before its first frame is drawn.
    f.app.pages.settings.initialised = true;
    f.app.pages.settings.game_dir_text = (f.home.root() / "not-game").string();
    f.h.frames(1, f.draw());
    f.h.click("Save", f.draw());
    // The question appears in the frame after the click, so one more is drawn before looking for
    // it.
    f.h.frames(1, f.draw());
    ASSERT_TRUE(f.h.shows("This is not the game folder?"));
    f.h.press_key(ImGuiKey_Escape, f.draw());
    f.h.frames(1, f.draw());
    EXPECT_FALSE(f.h.shows("This is not the game folder?"));
    EXPECT_FALSE(f.app.pages.settings.pending_game_dir);
    // Escape has to drop the pending folder as well as the dialog; the file still has no override.
    EXPECT_FALSE(f.on_disk().settings.game_dir_override) << "cancelled: nothing stored";

    f.h.click("Save", f.draw());
    f.h.frames(1, f.draw());
    f.h.click("Save anyway", f.draw());
    EXPECT_EQ(f.on_disk().settings.game_dir_override, std::optional<std::filesystem::path>(f.home.root() / "not-game"));
    EXPECT_EQ(f.app.state.status.value_or(""), "Game folder saved.");

    // A folder that does not exist is refused with an error and no question, unlike an existing
    // one without the game.
    f.app.pages.settings.game_dir_text = (f.home.root() / "missing").string();
    f.h.click("Save", f.draw());
    EXPECT_EQ(f.app.state.error.value_or(""), "The folder does not exist: " + (f.home.root() / "missing").string());
}

// Picking Magyar writes "hu" and the next frame is Hungarian; picking the
// language already shown writes nothing.
TEST(SettingsPage, LanguageSwitchesFromTheNextFrame) {
    SettingsFixture f;
    f.h.frames(2, f.draw());
    f.click_id("##settings-language");
    f.h.frames(1, f.draw());
    f.h.click("English", f.draw());
    // The setting stays unset and does not become a written "en".
    EXPECT_FALSE(f.on_disk().settings.language) << "the selected language: no write";
    f.click_id("##settings-language");
    f.h.frames(1, f.draw());  // a new popup is placed in its second frame
    f.h.click("Magyar", f.draw());
    EXPECT_EQ(f.on_disk().settings.language, std::optional<std::string>("hu"));
    // The language is switched by the click itself; the texts follow when the next frame is drawn.
    EXPECT_EQ(ui_language(), UiLanguage::Hungarian);
    f.h.frames(1, f.draw());
    EXPECT_TRUE(f.h.shows("⚙ Beállítások")) << f.h.text();
    EXPECT_TRUE(f.h.shows("Magyar"));
    EXPECT_FALSE(f.h.shows("Check for updates at start"));
}

// A language switch that another program's config.lock holds back is told
// in the language just chosen, the whole line.
TEST(SettingsPage, ALanguageSwitchHeldBackIsToldInTheNewLanguage) {
    SettingsFixture f;
    f.h.frames(2, f.draw());
    // The lock is held until `held` goes out of scope at the end of the test, so the save started
    // by the click cannot get it.
    auto held = lock_state_file(state_lock_path(config_file_path()));
    ASSERT_TRUE(held.ok()) << held.error().full();
    f.click_id("##settings-language");
    f.h.frames(1, f.draw());
    f.h.click("Magyar", f.draw());
    // The switch takes effect although it could not be saved.
    EXPECT_EQ(ui_language(), UiLanguage::Hungarian);
    const std::string line = f.app.state.error.value_or("");
    // tr() already answers in Hungarian here, so the line has to begin with the translated text.
    // The two searches after it make sure that neither the lead nor the reason is left in English.
    EXPECT_EQ(line.rfind(std::string(tr("Failed to save settings: ")), 0), 0u) << line;
    EXPECT_EQ(line.find("Failed to save"), std::string::npos) << line;
    EXPECT_EQ(line.find("is busy"), std::string::npos) << line;
    EXPECT_FALSE(f.on_disk().settings.language) << "not written while the lock is held";
}

TEST(SettingsPage, LogOutIsConfirmedAndWaitsForARunningOperation) {
    SettingsFixture f;
    const std::string server = "https://git.example";
    // A configured server gets a row in the list of logins even with no profile linked to it.
    f.app.state.config.servers[server] = {};
    Credentials c;
    c.server = server;
    c.access = "secret-token";
    c.login = "alice";
    ASSERT_TRUE(save_credentials(TokenStore{f.app.state.credentials_path}, c).ok());
    f.h.frames(2, f.draw());
    ASSERT_TRUE(f.h.shows("Logged in: alice"));

    // While an operation runs the button does nothing.
    f.app.jobs.operation = OperationHandle{};
    // With an operation in place the click must not even open the question.
    f.h.click("Log out", f.draw());
    EXPECT_FALSE(f.app.pages.settings.pending_logout);
    f.app.jobs.operation.reset();

    f.h.click("Log out", f.draw());
    f.h.frames(1, f.draw());
    ASSERT_TRUE(f.h.shows("Log out of https://git.example? You will have to log in again to publish."));
    f.h.press_key(ImGuiKey_Escape, f.draw());
    f.h.frames(1, f.draw());
    EXPECT_FALSE(f.app.pages.settings.pending_logout) << "Escape cancels";
    // Cancelling leaves the login in the file and not just on the page.
    EXPECT_TRUE(stored_login(TokenStore{f.app.state.credentials_path}, server));

    // Up to now started threads did nothing; the log out has to run for real, so the true starter
    // goes in just before it.
    f.app.jobs.start_thread = start_detached_thread;
    f.h.click("Log out", f.draw());
    f.h.frames(1, f.draw());
    // The page and the dialog both have a "Log out" by now; the dialog's is the later one, and it
    // is the one that confirms.
    test::click_last(f.h, "Log out", f.draw());
    ASSERT_TRUE(f.app.jobs.operation) << "the exclusive operation \"Log out\" runs";
    EXPECT_EQ(f.app.jobs.operation->title, "Log out");
    // The time limit ends the loop if the operation hangs, and the checks below then fail instead
    // of the test waiting for ever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.app.jobs.operation && std::chrono::steady_clock::now() < deadline) {
        // The work is done on another thread, but its result is taken over here by polling, which
        // also clears `operation` and so ends the loop.
        poll_operation(f.app.jobs, f.app.state, f.app.pages);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(f.app.state.status.value_or(""), "Logged out: https://git.example");
    EXPECT_FALSE(stored_login(TokenStore{f.app.state.credentials_path}, server));
    f.h.frames(1, f.draw());
    EXPECT_TRUE(f.h.shows("Not logged in"));
}

// A Log out that finds credentials.json damaged cannot take the login out of
// the copy it sets aside: the error line says where it is, never "Logged out".
TEST(SettingsPage, LogOutOverADamagedTokenFileSaysTheLoginMayRemain) {
    SettingsFixture f;
    // Cut off in the middle of the token, so the text is not valid JSON and yet contains part of a
    // login.
    const std::string damaged = R"({"https://git.example": {"server": "https://git.example", "access": "secret-tok)";
    {
        std::ofstream(f.app.state.credentials_path) << damaged;
    }
    f.app.state.status = "Logged in: alice";
    f.app.jobs.start_thread = start_detached_thread;
    // Started directly, without the page and its question, since the subject is the outcome of the
    // operation.
    ASSERT_TRUE(start_op_logout(f.app.jobs, f.app.state.credentials_path, "https://git.example"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.app.jobs.operation && std::chrono::steady_clock::now() < deadline) {
        poll_operation(f.app.jobs, f.app.state, f.app.pages);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(f.app.state.error);
    const std::string lead = "credentials.json could not be read and was set aside at ";
    ASSERT_TRUE(f.app.state.error->starts_with(lead)) << *f.app.state.error;
    const std::string rest = f.app.state.error->substr(lead.size());
    // The path runs from the lead to the first ";", which relies on a temporary folder without a
    // ";" in its name.
    const std::string aside = rest.substr(0, rest.find(';'));
    EXPECT_EQ(rest.substr(aside.size()), "; it may still hold the login to https://git.example: delete that file yourself");
    std::ifstream in(aside);
    // The file set aside must hold the damaged text unchanged, as the message tells the user that
    // the login may still be in it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    // The status from before may stay; claiming a log out while the token may remain on disk is
    // what must not happen.
    EXPECT_NE(f.app.state.status.value_or(""), "Logged out: https://git.example");
}

// credentials.json is read when it changes, not every frame: a damaged file
// is logged once per change and said on the page; a good one replacing it
// shows the login again.
TEST(SettingsPage, DamagedSavedLoginsAreLoggedOncePerChangeAndSaid) {
    SettingsFixture f;
    const std::string server = "https://git.example";
    f.app.state.config.servers[server] = {};
    const std::filesystem::path file = f.app.state.credentials_path;
    // Replaces the whole content, and the stream is closed before the lambda returns, so the next
    // frame finds the complete new text.
    auto damage = [&](const std::string& text) {
        std::ofstream(file, std::ios::trunc) << text;
    };
    auto logged = [&] {
        int n = 0;
        for (const auto& line : f.app.state.log)
            if (line.find("Corrupt token file") != std::string::npos) ++n;
        return n;
    };
    const std::string said = "The saved logins cannot be read: Corrupt token file: ";

    damage("{ \"https://git.example\": ");
    f.h.frames(10, f.draw());
    // Ten frames and one line: a page that logged the damage whenever it draws would give ten.
    EXPECT_EQ(logged(), 1);
    EXPECT_TRUE(f.h.shows(said)) << f.h.text();
    EXPECT_TRUE(f.h.shows("; log in again"));
    EXPECT_TRUE(f.h.shows("Not logged in"));

    // Logging in elsewhere sets the damaged file aside and writes a good one.
    Credentials c;
    c.server = server;
    c.access = "secret-token";
    c.login = "alice";
    // Nothing tells the page about the new file; it has to see the change itself within the next
    // frames.
    ASSERT_TRUE(save_credentials(TokenStore{file}, c).ok());
    f.h.frames(3, f.draw());
    EXPECT_TRUE(f.h.shows("Logged in: alice")) << f.h.text();
    EXPECT_FALSE(f.h.shows("The saved logins cannot be read"));

    // Damaged again, with other content: one more line, and the page in Hungarian says it too.
    damage("[1, 2");
    set_ui_language(UiLanguage::Hungarian);
    f.h.frames(10, f.draw());
    // One line for each of the two damaged contents; the good file between them and the change of
    // language add none.
    EXPECT_EQ(logged(), 2);
    // The lead is translated while the detail "Corrupt token file" stays as the reader of the file
    // words it.
    EXPECT_TRUE(f.h.shows("A mentett bejelentkezések nem olvashatók: Corrupt token file: ")) << f.h.text();
    EXPECT_TRUE(f.h.shows("; jelentkezz be újra"));
}

// The MCP autostart never runs on the drawing thread: switching the setting
// on saves it and starts the task that spawns the server; switching it off
// starts nothing.
TEST(SettingsPage, SwitchingTheMcpAutostartOnStartsItAsATask) {
    SettingsFixture f;
    std::vector<std::string> threads;
    // Notes the name and drops the body, so no server is started and the task remains listed as
    // running.
    f.app.jobs.start_thread = [&threads](const std::string& name, ThreadBody) -> Status {
        threads.push_back(name);
        return {};
    };
    f.app.state.config_base = f.app.state.config;  // as loaded: the setting off
    f.h.frames(2, f.draw());
    const char* label = "Start the MCP server at startup (for AI agents)";
    f.h.click(label, f.draw());
    EXPECT_TRUE(f.on_disk().settings.mcp_autostart);
    EXPECT_TRUE(task_running(f.app.jobs, "mcp:autostart"));
    // Listed under its key is one thing; the thread's name shows that a thread was asked for, and
    // just once.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), job_thread_name("mcp:autostart")), 1);
    f.h.click(label, f.draw());
    EXPECT_FALSE(f.on_disk().settings.mcp_autostart);
    // The count is still the one from switching on, so switching off asked for no second thread.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), job_thread_name("mcp:autostart")), 1);
}

// At start-up the desktop hands the autostart to a task of the application
// object and returns; the task's one line reaches the session log.
TEST(SettingsPage, TheDesktopStartsTheMcpServerAsATaskOfItsApplication) {
    vorda::testing::TempHome home;
    // Both rounds use the same home, and the second overwrites the config of the first before a
    // new application is created.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        AppConfig c = default_config();
        c.settings.mcp_autostart = on;
        c.settings.check_on_start = false;
        ASSERT_TRUE(save_config(c).ok());
        auto app = create_app(std::make_shared<Waker>());
        EXPECT_EQ(task_running(app->jobs, "mcp:autostart"), on);
        // The threads must have ended before the polling, or the line of a slow start could come
        // after the count.
        ASSERT_TRUE(wait_for_job_threads(std::chrono::seconds(20)));
        // Takes what the finished tasks left behind into the application's state, including its
        // log.
        for (int i = 0; i < 10; ++i) poll_operation(app->jobs, app->state, app->pages);
        // Either beginning counts, so the test holds whether the server comes up or exits at once;
        // what matters is one line when the setting is on and none when it is off.
        size_t lines = std::count_if(app->state.log.begin(), app->state.log.end(), [](const std::string& l) {
            return l.starts_with("MCP server") || l.starts_with("vorda-mcp exited at once");
        });
        EXPECT_EQ(lines, on ? 1u : 0u);
    }
}

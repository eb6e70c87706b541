// vorda-cli's profile codes and profile files as a user runs them: the real
// program against the fake Thunderstore as a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fake_thunderstore.hpp"
#include "support/background_server.hpp"
#include "support/build_dir.hpp"
#include "support/loader_package.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"

namespace fs = std::filesystem;
using vorda::testing::BackgroundServer;
using vorda::testing::build_dir;
using vorda::testing::ProcessOptions;
using vorda::testing::ProcessResult;
using vorda::testing::read_text;
using vorda::testing::run_process;
using vorda::testing::TempDir;
using vorda::testing::write_text;
using vorda::testing::zfile;

namespace {

// The haystack is pasted in twice, and gtest evaluates the streamed copy only on failure. An
// argument that runs the program, as with text.r2z below, therefore runs it a second time when the
// text is not found.
#define EXPECT_HAS(haystack, needle) EXPECT_NE((haystack).find(needle), std::string::npos) << (haystack)

// One person with a vorda of their own. Every run is a new process, so state passes from one call
// to the next only through the files under `dir_`, and two users have nothing in common but the
// server they both ask.
class User {
public:
    User() {
        fs::create_directories(home());
        fs::create_directories(dir_ / "user");
    }
    fs::path root() const { return dir_.path(); }
    fs::path home() const { return dir_ / "vorda"; }
    // Pairs in `extra` go behind the fixed ones, so a test can add a variable such as VORDA_STEAM
    // without repeating the rest. HOME and VORDA_HOME both lie in the temporary folder, which
    // keeps the real user's settings out of the test.
    ProcessResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) const {
        ProcessOptions o;
        o.argv.push_back((build_dir() / "vorda-cli").string());
        for (auto& a : args) o.argv.push_back(std::move(a));
        o.env = {{"VORDA_HOME", home().string()},          {"HOME", (dir_ / "user").string()},
                 {"XDG_CONFIG_HOME", std::nullopt},         {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_CACHE_HOME", std::nullopt},          {"VORDA_GALE_DIR", (dir_ / "gale").string()},
                 {"VORDA_IGNORE_RUNNING_GAME", "1"},        {"VORDA_LANG", std::nullopt},
                 {"VORDA_TS_BASE", ts_base}};
        for (auto& e : extra) o.env.push_back(std::move(e));
        o.cwd = root();
        return run_process(o);
    }
    // Empty until the fixture's SetUp fills it in; run() hands it to the program as it stands, so
    // it has to be set before the first run.
    std::string ts_base;

private:
    TempDir dir_;
};

// The server belongs to the whole suite, the users to one test: gtest builds a new fixture object
// for each test, so alice and bob start without profiles every time, while a code one test has
// shared stays on the server.
class CliProfileCodes : public ::testing::Test {
protected:
    // The seed file is written before the server starts, because the server gets its path on the
    // command line. Cool depends on Lib, so installing Cool alone brings in two mods, and the
    // loader package is there for profiles made without --no-bepinex.
    static void SetUpTestSuite() {
        seeds_ = new TempDir();
        write_text(seeds_->path() / "ts.json", std::string(R"({"packages": [)") + vorda::test::loader_package_json() + R"(,
            {"namespace": "MyNs", "name": "Lib", "versions": [{"version_number": "1.0.0"}]},
            {"namespace": "MyNs", "name": "Cool",
             "versions": [{"version_number": "2.0.0", "dependencies": ["MyNs-Lib-1.0.0"]}]},
            {"namespace": "MyNs", "name": "Quiet", "versions": [{"version_number": "1.1.0"}]}]})");
        // With port 0 the test picks no number of its own, so parallel runs do not collide; the
        // address in use is asked for later through url().
        ts_ = new BackgroundServer({(build_dir() / "vorda-fake-thunderstore").string(), "--port", "0", "--json",
                                    (seeds_->path() / "ts.json").string()});
    }
    // The server goes first, then the folder that holds its seed file.
    static void TearDownTestSuite() {
        delete ts_;
        delete seeds_;
    }
    void SetUp() override {
        alice.ts_base = ts_->url();
        bob.ts_base = ts_->url();
    }
    static std::string profiles_list(const User& u) { return u.run({"profiles", "list"}).out; }

    // Plain pointers, because both objects live from SetUpTestSuite to TearDownTestSuite and not
    // for the length of a fixture object.
    static TempDir* seeds_;
    static BackgroundServer* ts_;
    User alice, bob;
};

TempDir* CliProfileCodes::seeds_ = nullptr;
BackgroundServer* CliProfileCodes::ts_ = nullptr;

// Alice's profile holds each thing an export could lose: a dependency she did not ask for by name,
// a mod switched off and an edited configuration file. It then travels to Bob twice, first as a
// file and then as a code.
TEST_F(CliProfileCodes, ExportedProfilesImportBackAndLaunch) {
    ASSERT_EQ(alice.run({"profiles", "create", "Friday"}).exit_code, 0);
    ASSERT_EQ(alice.run({"ts", "install", "MyNs-Cool", "-y"}).exit_code, 0);
    ASSERT_EQ(alice.run({"ts", "install", "MyNs-Quiet", "-y"}).exit_code, 0);
    ASSERT_EQ(alice.run({"ts", "toggle", "MyNs-Quiet", "off"}).exit_code, 0);
    // Taken after the toggle, so the disabled mark is part of it. This text is what both of Bob's
    // imports are measured against.
    const std::string mods = alice.run({"mods"}).out;
    fs::path profile_dir;
    // The folder's name is not known here, so the loop takes the only entry. With several profiles
    // it would keep whichever came last, which is why Bob's folder is looked up before his second
    // import.
    for (const auto& e : fs::directory_iterator(alice.home() / "data" / "profiles")) profile_dir = e.path();
    // The Windows line ends are deliberate: the comparison after the import shows that
    // configuration files arrive byte for byte.
    write_text(profile_dir / "BepInEx/config/MyNs.Cool.cfg", "[General]\r\nLoud = false\r\n");

    // A file, into another user's vorda.
    fs::path file = alice.root() / "friday.r2z";
    auto exported = alice.run({"profiles", "export-file", "Friday", file.string()});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_EQ(exported.out, "Exported: " + file.string() + "\n");
    auto imported = bob.run({"profiles", "import-file", file.string()});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_HAS(imported.err, "Profile: Friday\n");
    EXPECT_HAS(imported.err, "  MyNs-Quiet 1.1.0 (disabled)\n");
    EXPECT_HAS(imported.err, "config files");
    EXPECT_HAS(imported.out, "Imported: Friday (");
    // Equal to the last character, title line included: the import keeps the name Friday, selects
    // the new profile and leaves Quiet disabled.
    EXPECT_EQ(bob.run({"mods"}).out, mods);
    fs::path bob_profile;
    for (const auto& e : fs::directory_iterator(bob.home() / "data" / "profiles")) bob_profile = e.path();
    EXPECT_EQ(read_text(bob_profile / "BepInEx/config/MyNs.Cool.cfg"), "[General]\r\nLoud = false\r\n");

    // It launches like any other profile.
    fs::path game = bob.root() / "Lethal Company";
    write_text(game / "Lethal Company.exe", "exe");
    ASSERT_EQ(bob.run({"settings", "set", "game-dir", game.string()}).exit_code, 0);
    fs::path steam = bob.root() / "bin" / "steam";
    write_text(steam, "#!/bin/sh\nexit 0\n");
    // Setting the mode to the owner's full rights makes the script executable, so it can stand in
    // for the real Steam program.
    fs::permissions(steam, fs::perms::owner_all);
    auto dry = bob.run({"launch", "--dry-run"}, {{"VORDA_STEAM", steam.string()}});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.err.find("Error:"), std::string::npos) << dry.err;
    EXPECT_HAS(dry.out, steam.string() + " -applaunch 1966720 ");
    EXPECT_HAS(dry.out, bob_profile.string());

    // A code: asked first, the code alone on standard output.
    auto unasked = alice.run({"profiles", "export-code"});
    EXPECT_NE(unasked.exit_code, 0);
    EXPECT_EQ(unasked.out, "");
    auto shared = alice.run({"profiles", "export-code", "Friday", "-y"});
    ASSERT_EQ(shared.exit_code, 0) << shared.err;
    const std::string code = shared.out.substr(0, shared.out.find('\n'));
    // Groups of 8, 4, 4, 4 and 12 lower-case hex digits; the repeated part in the middle covers
    // the three groups of four.
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}"))) << shared.out;
    auto by_code = bob.run({"profiles", "import-code", code, "--name", "From the code"});
    ASSERT_EQ(by_code.exit_code, 0) << by_code.err;
    EXPECT_HAS(by_code.out, "Imported: From the code (");
    auto selected = bob.run({"mods"}).out;
    EXPECT_HAS(selected, "– From the code\n");
    // The first line ends in the profile's name, which --name changed, so both texts are compared
    // from their first line break onwards. Counts are left out with it, but every mod line and its
    // disabled mark must agree.
    EXPECT_EQ(selected.substr(selected.find('\n')), mods.substr(mods.find('\n')));
}

// The list of Bob's profiles is taken before the first refusal and compared after the last, so one
// folder or record left by any case shows up.
TEST_F(CliProfileCodes, BadAndHostileInputMakesNothing) {
    const std::string before = profiles_list(bob);
    // Runs while the table below is being built, so every archive is on disk before the first case
    // starts. It returns the path as text, ready to be a command argument.
    auto write_zip = [&](const std::string& name, const std::vector<vorda::testing::ZipItem>& items) {
        fs::path p = bob.root() / name;
        vorda::testing::write_zip(p, items);
        return p.string();
    };
    // A valid list with one known mod. The archives that add a climbing path or a link to it can
    // then only be refused for that extra entry.
    const std::string list = "profileName: Evil\nmods:\n  - name: MyNs-Lib\n    version: {major: 1, minor: 0, patch: 0}\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"profiles", "import-code", "hello"}, "Error: This is not a profile code: hello\n"},
        {{"profiles", "import-code", "00000000-0000-4000-8000-000000000000"},
         "Error: Thunderstore does not know this profile code: 00000000-0000-4000-8000-000000000000\n"},
        {{"profiles", "import-file", write_zip("none.r2z", {zfile("readme.txt", "x")})},
         "Error: The profile file has no export.r2x\n"},
        {{"profiles", "import-file", write_zip("up.r2z", {zfile("export.r2x", list), zfile("../../.bashrc", "x")})},
         "Error: Refused: an entry of the profile file could leave the profile: ../../.bashrc\n"},
        {{"profiles", "import-file", write_zip("link.r2z", {zfile("export.r2x", list),
                                                             vorda::testing::zlink("BepInEx/config/x.cfg", "/etc")})},
         "Error: Refused: the profile file holds a link: BepInEx/config/x.cfg\n"},
        {{"profiles", "import-file", write_zip("name.r2z", {zfile("export.r2x", "profileName: x\nmods:\n  - name: Bad\n    version: {major: 1, minor: 0, patch: 0}\n")})},
         "Error: Not a Namespace-Name mod name in export.r2x: Bad\n"},
    };
    for (const auto& c : cases) {
        auto r = bob.run(c.args);
        // Every row has at least three words, so index 2 is in range; it is the code or archive
        // that tells the cases apart.
        EXPECT_EQ(r.exit_code, 1) << c.args[2];
        // Standard error is compared whole, so a progress line printed before the refusal would
        // fail the case as well.
        EXPECT_EQ(r.err, c.error);
    }
    write_text(bob.root() / "text.r2z", "not a zip");
    EXPECT_HAS(bob.run({"profiles", "import-file", (bob.root() / "text.r2z").string()}).err,
               "Error: This is not a profile file (not a zip)");
    auto missing = bob.run({"profiles", "import-code"});
    // A missing argument is a mistake in the command line and ends with 2, unlike the refused
    // codes and files above, which end with 1. Only the start of the text is checked, as more may
    // follow the first line.
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.err.rfind("Missing: the profile code\n", 0), 0u) << missing.err;
    EXPECT_EQ(profiles_list(bob), before);
    std::error_code ec;
    // Both a missing folder and an empty one pass. The existence check has to come first, since
    // opening an iterator on a missing folder throws.
    EXPECT_FALSE(fs::exists(bob.home() / "data" / "profiles", ec) &&
                 fs::directory_iterator(bob.home() / "data" / "profiles") != fs::directory_iterator());
}

// Ctrl-C while the import downloads: the import stops and takes its folder
// back; nothing is listed.
TEST(CliProfileCodeInterrupt, CtrlCDuringTheImportLeavesNoProfile) {
    vorda::testing::FakeThunderstore ts;
    ts.add_simple("BepInEx", "BepInExPack", "5.4.2100");
    for (int i = 0; i < 8; ++i) ts.add_simple("MyNs", "Mod" + std::to_string(i), "1.0.0");
    // Every answer comes 400 ms late, which stretches the eight downloads enough for the signal to
    // land in the middle of them.
    ts.set_answer_delay(std::chrono::milliseconds(400));
    ts.start();
    TempDir dir;
    std::string list = "profileName: Slow\nmods:\n";
    for (int i = 0; i < 8; ++i)
        list += "  - name: MyNs-Mod" + std::to_string(i) + "\n    version: {major: 1, minor: 0, patch: 0}\n";
    const fs::path file = dir / "slow.r2z";
    vorda::testing::write_zip(file, {zfile("export.r2x", list)});
    fs::create_directories(dir / "vorda");

    std::vector<std::string> args = {(build_dir() / "vorda-cli").string(), "profiles", "import-file", file.string()};
    std::vector<std::string> env = {"VORDA_HOME=" + (dir / "vorda").string(), "HOME=" + dir.path().string(),
                                    "VORDA_IGNORE_RUNNING_GAME=1", "VORDA_TS_BASE=" + ts.base_url(),
                                    "VORDA_GALE_DIR=" + (dir / "gale").string(), "PATH=/usr/bin:/bin"};
    // These arrays point into the strings of `args` and `env`, so neither vector may change or go
    // away before the spawn. Both end in a null pointer, as posix_spawn requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err_pipe[2];
    // Close-on-exec leaves the child with just the copy made by dup2 as its standard error. Once
    // the parent has closed its own write end too, the pipe reports its end when the program
    // exits, and the loop below can stop on it.
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);

    // Interrupted while the packages come in, the folder made.
    std::string err;
    bool sent = false;
    char buf[4096];
    // At most 1200 waits of 50 ms, about a minute; passes that find output are shorter. The loop
    // normally ends earlier, when read() returns 0 because the program has exited.
    for (int waited = 0; waited < 1200; ++waited) {
        pollfd p{err_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
            if (n <= 0) break;
            err.append(buf, static_cast<size_t>(n));
        }
        // The archives come in several at once, on one line.
        const size_t downloading = err.find("Downloading ");
        // The search runs over everything read so far, since a line may arrive in two pieces.
        // `sent` keeps it to a single SIGINT, so the program's orderly cancel is tested and not
        // its answer to a second one.
        if (!sent && downloading != std::string::npos && err.find(" mods", downloading) != std::string::npos) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    }
    ::close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked after waitpid, so the child is reaped even when the download line never came and no
    // signal was sent.
    ASSERT_TRUE(sent) << err;
    // The program has to catch SIGINT, clean up and exit by itself; death by the signal would
    // leave no chance to take the folder back.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << err;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find("The import was cancelled; no profile was made.\n"), std::string::npos) << err;
    std::error_code ec;
    const fs::path profiles = dir / "vorda" / "data" / "profiles";
    EXPECT_TRUE(!fs::exists(profiles, ec) || fs::is_empty(profiles, ec));
    EXPECT_EQ(read_text(dir / "vorda" / "config.json").find("Slow"), std::string::npos);
}

}  // namespace

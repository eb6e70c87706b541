// vorda-cli run as a user runs it: real processes, temporary homes, the fake
// forge and the fake Thunderstore as programs of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_thunderstore.hpp"
#include "support/background_server.hpp"
#include "support/build_dir.hpp"
#include "support/gale_db.hpp"
#include "support/loader_package.hpp"
#include "support/process.hpp"
#include "support/plugin_fixtures.hpp"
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

namespace {

// HelpVersionAndUsageErrors compares this text byte for byte. The output of help must equal it,
// and a usage error must print its message, an empty line and then this text on standard error. A
// change to the program's help therefore needs the same change here, down to the line end that
// closes the text.
const char* const kUsage =
    "Usage: vorda-cli <command> [--profile <name|id>] [-y]\n"
    "\n"
    "Profiles:\n"
    "  profiles list | create <name> [--no-bepinex] | import <name> <folder|gale-name> | add-gale <gale-name>\n"
    "  profiles rename <p> <new name> | remove <p> [--files] | select <p>\n"
    "  profiles import-code <code> [--name <name>] | import-file <file.r2z> [--name <name>]\n"
    "  profiles export-file <p> <out.r2z> | export-code [<p>] [-y]   (export-code uploads to Thunderstore)\n"
    "  gale list\n"
    "Subscribe and update:\n"
    "  join <code> [--new <name> | --profile <p> | --from-gale <gale-name> [--name <name>]]\n"
    "  status | pull [-y] | reinstall [-y] | verify\n"
    "Modpack owner:\n"
    "  login <server> [--token [-]] [--client-id <id>]     (without --token: browser login)\n"
    "  logout <server> | whoami [<server>]\n"
    "  publish --owner <o> --repo <r> [--create] [--name <modpack name>] [--server <s>] [--description <text>]\n"
    "  push \"<message>\" [-y]\n"
    "  invite [--read-token [-]]\n"
    "  webhook set | clear | test        (Discord announcement of each publish; set reads the URL from stdin)\n"
    "  schedule show | set \"<YYYY-MM-DD HH:MM>\" [\"<message>\"] | clear | run   (run: publish what is due; for cron)\n"
    "  history [--page N] | rollback <commit> [-y]\n"
    "Mods:\n"
    "  mods [--updates] [--plugins] | ts search <query> [--page N] | ts install <Ns-Name[-version]|ror2mm-link> [-y]\n"
    "  ts remove <Ns-Name> [-y] | ts toggle <Ns-Name> on|off\n"
    "  ts install-file <mod.zip> [-y] | ts changelog <Ns-Name>\n"
    "Game and troubleshooting:\n"
    "  launch [--vanilla] [--dry-run] [--steam-options] | diag <output.zip> | logs [--tail N]\n"
    "  snapshot list | take [<label>] | restore <id> [-y] | delete <id> [-y]\n"
    "  settings [set <check-on-start|game-dir|zoom|update-repo|download-limit> <value>] | version | help\n"
    "\n"
    "Never give the token on the command line: --token - (or --read-token -) reads standard input.\n";

// One user of the program: a home of their own.
class User {
public:
    // Both homes exist before the first command runs, because run() hands their paths to the
    // program in its environment. The Gale folder is only named, not made: a user has no Gale data
    // until a test writes some, as GaleProfilesListAddCopyAndJoinGuards does.
    User() {
        fs::create_directories(home());
        fs::create_directories(user_home());
    }
    // Also the working directory of commands started by run(), so a relative argument such as
    // "out" or "no-such-folder" resolves to a path under it.
    fs::path root() const { return dir_.path(); }
    fs::path home() const { return dir_ / "vorda"; }
    fs::path user_home() const { return dir_ / "user"; }
    fs::path gale() const { return dir_ / "gale"; }
    // The file is read again on each call, so a check made after a command sees the lines that
    // command added.
    std::string log() const { return read_text(home() / "cache" / "vorda.log"); }

    // Runs vorda-cli from the build folder once and returns its exit status and both output
    // streams. The input goes to standard input, which is no terminal. A command that needs a yes
    // or no therefore fails here unless it is given -y; use run_on_terminal to test the question
    // itself.
    ProcessResult run(std::vector<std::string> args, const std::string& input = "",
                      std::vector<std::pair<std::string, std::optional<std::string>>> extra_env = {}) const {
        ProcessOptions o;
        o.argv.push_back((build_dir() / "vorda-cli").string());
        for (auto& a : args) o.argv.push_back(std::move(a));
        // The environment decides which files the program finds. The settings of whoever runs the
        // tests must not leak in, so the XDG folders and VORDA_LANG are taken out, and the homes,
        // the Gale folder and the Thunderstore address are set to this user's own. Without this, a
        // test could read or change a real profile, or answer in another language.
        o.env = {{"VORDA_HOME", home().string()},
                 {"HOME", user_home().string()},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_CACHE_HOME", std::nullopt},
                 {"VORDA_GALE_DIR", gale().string()},
                 {"VORDA_IGNORE_RUNNING_GAME", "1"},
                 {"VORDA_LANG", std::nullopt},
                 {"VORDA_TS_BASE", ts_base}};
        // Additions come after the defaults, because a test may need to override one of them. The
        // migration test removes VORDA_HOME this way, and LanguageChoice sets VORDA_LANG. Put
        // before the defaults, they would lose to them.
        for (auto& e : extra_env) o.env.push_back(std::move(e));
        o.stdin_text = input;
        o.cwd = root();
        return run_process(o);
    }

    // A loopback address where the tests expect no server, so a Thunderstore request fails without
    // leaving the machine. ProfilesLifecycleAndQuestionsWithoutTerminal depends on that for its
    // "Offline" profile. The fixtures with servers replace the value in SetUp.
    std::string ts_base = "http://127.0.0.1:9";

private:
    // Every path above is derived from this folder, so two users in one test share no files. What
    // passes between them goes through the servers, or through an invite code the test hands over.
    TempDir dir_;
};

// The forge's users and token, and Thunderstore's packages, as seed files.
void write_seeds(const fs::path& dir) {
    // Only alice starts with a token, and it may write. bob exists so that a test can seed a token
    // for a second account, as the invite test does with a read-only one.
    write_text(dir / "forge.json",
               R"({"users": [{"login": "alice", "full_name": "Alice"}, {"login": "bob"}],
                   "tokens": [{"token": "t-alice", "user": "alice", "write": true}]})");
    // MyNs-Cool has two versions with different needs. Installing the newest, 2.0.0, also brings
    // MyNs-Lib, which makes two packages; installing 1.0.0 brings nothing else and leaves an
    // update to 2.0.0 to report. The changelog has a section for each version, so a test can see
    // that only the part newer than the installed version is printed.
    write_text(dir / "ts.json", std::string(R"({"packages": [)") + vorda::test::loader_package_json() + R"(,
        {"namespace": "MyNs", "name": "Lib", "description": "A library",
         "versions": [{"version_number": "1.0.0"}]},
        {"namespace": "MyNs", "name": "Cool", "description": "A cool mod",
         "versions": [{"version_number": "1.0.0"},
                      {"version_number": "2.0.0", "dependencies": ["MyNs-Lib-1.0.0"],
                       "changelog": "# Changelog\n\n## [2.0.0] - 2024-06-01\n- Masks\n\n## [1.0.0]\n- First\n"}]}]})");
}

// The two servers are started once and shared by the tests of this suite, while each test gets new
// users with empty homes. What a test seeds into the forge stays there for the tests after it, so
// repositories made by different tests need different names, such as "empty" and "galepack".
class CliRoads : public ::testing::Test {
protected:
    // The seed files must be written before the servers start, as each server is given the path of
    // its file on the command line. Port 0 lets the system choose a free port, so parallel runs do
    // not collide; the address is known only afterwards, through url().
    static void SetUpTestSuite() {
        seed_dir_ = new TempDir();
        write_seeds(seed_dir_->path());
        forge_ = new BackgroundServer({(build_dir() / "vorda-fake-forge").string(), "--kind", "forgejo", "--port", "0",
                                       "--seed", (seed_dir_->path() / "forge.json").string()});
        ts_ = new BackgroundServer({(build_dir() / "vorda-fake-thunderstore").string(), "--port", "0", "--json",
                                    (seed_dir_->path() / "ts.json").string()});
    }
    // The servers go before the folder that holds their seed files. Deleting them here ends the
    // processes with the suite, which static objects would put off until the whole test program
    // exits.
    static void TearDownTestSuite() {
        delete forge_;
        delete ts_;
        delete seed_dir_;
    }
    // The Thunderstore address is known only once the server runs, so it cannot be a default in
    // User and is set before each test.
    void SetUp() override {
        owner.ts_base = ts_->url();
        friend_.ts_base = ts_->url();
    }

    // The address has no slash at its end. Tests rely on this when they build expected output such
    // as forge() + "/alice/empty", and when they cut this prefix off an address to get its path.
    static std::string forge() { return forge_->url(); }

    static TempDir* seed_dir_;
    static BackgroundServer* forge_;
    static BackgroundServer* ts_;
    // Not static: googletest builds a new fixture object for each test, so logins, profiles and
    // settings never pass from one test to the next.
    User owner;
    User friend_;
};

TempDir* CliRoads::seed_dir_ = nullptr;
BackgroundServer* CliRoads::forge_ = nullptr;
BackgroundServer* CliRoads::ts_ = nullptr;

// A failure does not end the test, and it prints the whole text that was searched. That message is
// built only on failure and evaluates the first argument again. Where the argument is itself a
// command, the command runs a second time and the message shows the second output.
#define EXPECT_HAS(haystack, needle) EXPECT_NE((haystack).find(needle), std::string::npos) << (haystack)

// vorda-cli on a pseudo-terminal: what it printed (both streams) and its
// exit status. `answer` is typed once the program has asked.
struct TerminalRun {
    std::string text;
    // Stays -1 unless the program ended by itself, so a program killed by a signal cannot be taken
    // for one that returned 0 or 1.
    int exit_code = -1;
};

// Gives the program a real terminal, since questions and the secret prompt behave differently
// there than behind run(). A child runs the program on the terminal's far end, and this side
// collects the output and types the answer once. The terminal turns each line feed in the output
// into carriage return and line feed, so a text to look for should not reach past the end of a
// line.
TerminalRun run_on_terminal(const User& u, const std::vector<std::string>& args, const std::string& answer) {
    std::vector<std::string> argv = {(build_dir() / "vorda-cli").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // This is the child's whole environment, not an addition to the test's own. The XDG folders
    // and VORDA_LANG are absent simply because they are not listed. A variable that run() gains
    // and that matters on a terminal has to be added here as well.
    std::vector<std::string> env = {"VORDA_HOME=" + u.home().string(), "HOME=" + u.user_home().string(),
                                    "VORDA_GALE_DIR=" + u.gale().string(), "VORDA_IGNORE_RUNNING_GAME=1",
                                    "PATH=/usr/bin:/bin", "VORDA_TS_BASE=" + u.ts_base};
    int master = -1;
    // The child gets the new terminal as its standard input, output and error and as its
    // controlling terminal. That is why both streams arrive mixed in one text.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // execve wants arrays of pointers that end in a null pointer. They point into the strings
        // of argv and env, which stay alive and unchanged until the call. If it fails, the child
        // leaves with 127 through _exit, so it never runs the exit handlers of the test program it
        // was forked from.
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    TerminalRun run;
    bool answered = false;
    char buf[4096];
    // 600 rounds with a poll of 50 ms make the 30 s. A round in which output arrives ends early,
    // so a program that prints a lot uses its rounds up faster than the clock.
    for (int waited = 0; waited < 600; ++waited) {  // at most 30 s; ends when the program does
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            ssize_t n = ::read(master, buf, sizeof buf);
            // When the program has closed its side, Linux reports an error on this read instead of
            // an end of file. Both results mean that no more output will come, so both end the
            // loop.
            if (n <= 0) break;
            run.text.append(buf, static_cast<size_t>(n));
        }
        // A question ends in a choice such as "[y/N]" or "[i/N]", and the secret prompt ends in
        // "): ". The search covers all text so far, so a prompt split over two reads is still
        // found. Output before the prompt that contains one of these marks would trigger the
        // answer too early.
        if (!answered && (run.text.find("]") != std::string::npos || run.text.find("): ") != std::string::npos)) {
            // The answer must end in "\n" or "\r"; a terminal in its usual mode takes either as
            // the end of the line. It also echoes what is typed, unless the program has switched
            // the echo off, which is what the test of the secret prompt checks.
            ssize_t w = ::write(master, answer.data(), answer.size());
            (void)w;
            answered = true;
        }
    }
    ::close(master);
    // The terminal is closed before the wait. A program still running after the last round is hung
    // up by that, which ends it by default, so the wait does not normally last beyond it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The single profile's folder of a home.
fs::path only_profile_dir(const User& u) {
    // Returns the first entry found. The order of a folder's entries is not defined, so the result
    // means something only while the home has exactly one profile. Without entries the path is
    // empty, and without the profiles folder the iterator throws.
    for (const auto& e : fs::directory_iterator(u.home() / "data" / "profiles")) return e.path();
    return {};
}

// An invite code for a repository, made here as the format defines it.
std::string invite_code_for(const std::string& server, const std::string& owner, const std::string& repo) {
    // The values go into the JSON as they are, so they must hold no quotes or backslashes. No
    // server kind is written, which leaves the joining program to find it out; the Gale test
    // depends on that.
    std::string json = "{\"server\":\"" + server + "\",\"owner\":\"" + owner + "\",\"repo\":\"" + repo +
                       "\",\"package\":\"brevik-files\",\"branch\":\"main\"}";
    // The URL-safe Base64 alphabet: the last two characters are "-" and "_" where the ordinary one
    // has "+" and "/".
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out = "brevik1:";
    size_t i = 0;
    // Three bytes become four characters of six bits each. The JSON starts with {"s, bytes 7B 22
    // 73, which split into 30, 50, 9 and 51 and give "eyJz". The test i + 2 < size avoids a
    // subtraction, which would wrap round for an unsigned size below 2.
    for (; i + 2 < json.size(); i += 3) {
        // The cast to an unsigned byte comes first, because a plain char may be negative and its
        // sign bits would then spill over the other two bytes.
        uint32_t v = (uint8_t(json[i]) << 16) | (uint8_t(json[i + 1]) << 8) | uint8_t(json[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
    }
    // What is left is zero, one or two bytes. One byte gives two characters and two bytes give
    // three, with the missing low bits zero. No "=" padding is added, and nothing is written when
    // the length divides by three.
    if (json.size() - i == 1) {
        uint32_t v = uint8_t(json[i]) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
    } else if (json.size() - i == 2) {
        uint32_t v = (uint8_t(json[i]) << 16) | (uint8_t(json[i + 1]) << 8);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
    }
    return out;
}

std::string first_word_of_line(const std::string& text, size_t line) {
    size_t start = 0;
    for (size_t i = 0; i < line; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find(' ', start) - start);
}

}  // namespace

// The road of an owner and a friend through the real binary, on each kind of
// forge server; every request in the wrong kind's form fails on the other.
class CliForgeRoad : public ::testing::TestWithParam<std::string> {
protected:
    // Unlike CliRoads, each run gets servers of its own. The test reads the forge's request log at
    // the end and expects an exact number of requests, so nothing from another test may be in it.
    void SetUp() override {
        write_seeds(seeds_.path());
        forge_ = std::make_unique<BackgroundServer>(
            std::vector<std::string>{(build_dir() / "vorda-fake-forge").string(), "--kind", GetParam(), "--port", "0",
                                     "--seed", (seeds_.path() / "forge.json").string()});
        ts_ = std::make_unique<BackgroundServer>(std::vector<std::string>{
            (build_dir() / "vorda-fake-thunderstore").string(), "--port", "0", "--json", (seeds_.path() / "ts.json").string()});
        owner.ts_base = ts_->url();
        friend_.ts_base = ts_->url();
    }

    // The parameter is the same word that is passed to the fake forge as --kind, so the
    // expectations follow the server that is really running.
    bool gitlab() const { return GetParam() == "gitlab"; }
    std::string forge() const { return forge_->url(); }
    // A commit's author in the history: the account on Forgejo, the author name on GitLab.
    std::string uploader() const { return gitlab() ? "Alice" : "alice"; }

    // Members are destroyed in reverse order of declaration. The seed folder stands first, so it
    // outlives both servers that were given files in it.
    TempDir seeds_;
    std::unique_ptr<BackgroundServer> forge_;
    std::unique_ptr<BackgroundServer> ts_;
    User owner;
    User friend_;
};

// The lambda makes the kind part of the test's name, so a failure shows which server it happened
// on. googletest accepts only letters, digits and underscores there, which a new kind's word has
// to respect.
INSTANTIATE_TEST_SUITE_P(Kinds, CliForgeRoad, ::testing::Values("forgejo", "gitlab"),
                         [](const auto& info) { return info.param; });

// One long story in which each step builds on the state left by those before: a login, a publish,
// a join, two versions, a rollback and a scheduled publish. Steps that later ones need are checked
// with ASSERT, so a break stops the test there and does not cause a trail of follow-on failures.
// Moving or removing a step changes what the later ones should see.
TEST_P(CliForgeRoad, OwnerPublishesAndFriendJoinsVerifiesAndRepairs) {
    // Owner: login with a token on standard input.
    auto login = owner.run({"login", forge() + "/", "--token", "-"}, "t-alice\n");
    ASSERT_EQ(login.exit_code, 0) << login.err;
    // The login was given the address with a slash at its end and must report it without one.
    // Later commands name the server without the slash and have to find the same login.
    EXPECT_EQ(login.out, "Logged in: alice (" + forge() + ")\n");
    EXPECT_EQ(login.err, "");  // loopback http: no warning, no prompt without a terminal
    struct stat st {};
    ASSERT_EQ(::stat((owner.home() / "credentials.json").c_str(), &st), 0);
    // The mask leaves only the permission bits and drops the file type. The file holds the token
    // as plain text, as the next check shows, so no one but its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(owner.home() / "credentials.json").find("t-alice") != std::string::npos, true);

    auto whoami = owner.run({"whoami"});  // the one known server
    ASSERT_EQ(whoami.exit_code, 0) << whoami.err;
    EXPECT_EQ(whoami.out, "Logged in: alice (" + forge() + ")\n");

    // A profile with BepInExPack from Thunderstore, and a mod with a dependency.
    auto created = owner.run({"profiles", "create", "Friday"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    // The text stops at the bracket because what follows it is not predictable here. The version
    // in the next line is known, as it comes from the seeded loader package.
    EXPECT_HAS(created.out, "Created: Friday (");
    EXPECT_HAS(created.out, "BepInEx installed (5.4.2100).\n");
    fs::path pdir = only_profile_dir(owner);
    EXPECT_TRUE(fs::exists(pdir / "BepInEx/core/BepInEx.dll"));
    EXPECT_TRUE(fs::exists(pdir / "winhttp.dll"));

    auto install = owner.run({"ts", "install", "MyNs-Cool", "-y"});
    ASSERT_EQ(install.exit_code, 0) << install.err;
    // No version was named, so the newest is taken. The dependency stands before the mod that
    // needs it, and both count in the total of two packages.
    EXPECT_HAS(install.out, "Will install:\n  MyNs-Lib-1.0.0\n  MyNs-Cool-2.0.0\n");
    EXPECT_HAS(install.out, "Installed: 2 packages.\n");
    auto mods = owner.run({"mods"});
    ASSERT_EQ(mods.exit_code, 0) << mods.err;
    // Three mods: the two just installed and the BepInEx pack that came with the new profile.
    EXPECT_HAS(mods.out, "3 mods (0 disabled) – Friday\n");
    EXPECT_HAS(mods.out, "  MyNs-Cool-2.0.0\n");
    EXPECT_HAS(mods.out, "  BepInEx-BepInExPack-5.4.2100\n");

    // Publish: a new repository, then the first version.
    auto publish = owner.run({"publish", "--owner", "alice", "--repo", "pack", "--create", "--name", "Friday Pack"});
    ASSERT_EQ(publish.exit_code, 0) << publish.err;
    std::string label = forge() + "/alice/pack";
    EXPECT_HAS(publish.out, "Created: " + label + "\n");
    // publish only makes the repository and ties the profile to it. Nothing is uploaded until
    // push, which is why the invite must come after the push for the friend to find any files.
    EXPECT_HAS(publish.out, "Linked: Friday → " + label + " (\"Friday Pack\"). To upload: vorda-cli push \"message\"\n");
    auto nopush = owner.run({"push", "First"});  // no terminal, no -y: refused before uploading
    EXPECT_EQ(nopush.exit_code, 1);
    EXPECT_HAS(nopush.err, "Error: Upload it? – no terminal to ask on; if you are sure, run it again with -y.\n");
    auto push = owner.run({"push", "First", "-y"});
    ASSERT_EQ(push.exit_code, 0) << push.err;
    EXPECT_HAS(push.out, "mods: +3 new\n");
    // The version and the number of files are not fixed, so only their form is checked: digits and
    // dots, a hyphen and a number.
    EXPECT_TRUE(std::regex_search(push.out, std::regex("\nPublished: [0-9.]+-[0-9]+ – [0-9]+ files uploaded \\(")))
        << push.out;
    // Nothing changed since the push before, and that counts as success, not as an error. No
    // message is given either, and none is asked for.
    auto again = owner.run({"push", "-y"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_HAS(again.out, "No changes since the last upload.\n");

    // The link keeps the server's kind, and so does every invite made from it.
    const std::string kind_entry = std::string("\"kind\": \"") + (gitlab() ? "GitLab" : "Forgejo") + "\"";
    EXPECT_HAS(read_text(owner.home() / "config.json"), kind_entry);
    auto invite = owner.run({"invite"});
    ASSERT_EQ(invite.exit_code, 0) << invite.err;
    // Takes off the line feed that the command prints after the code; the code goes to the friend
    // as an argument, where it would otherwise be part of it.
    std::string code = invite.out.substr(0, invite.out.size() - 1);
    // rfind with position 0 can match only at the very start, so comparing it with 0 asks whether
    // the text begins this way. The same form is used for prefixes throughout these tests.
    ASSERT_EQ(code.rfind("brevik1:", 0), 0u) << code;

    // Friend: join, look, pull, verify.
    auto join = friend_.run({"join", code});
    ASSERT_EQ(join.exit_code, 0) << join.err;
    EXPECT_TRUE(std::regex_search(join.out, std::regex("^Modpack: Friday Pack \\([0-9.]+-[0-9]+, [0-9]+ files, ")))
        << join.out;
    // No name was given to join, so the new profile is called after the modpack and the same name
    // stands on both sides of the arrow.
    EXPECT_HAS(join.out, "Joined: Friday Pack → Friday Pack (");
    EXPECT_HAS(join.out, "). To update: vorda-cli pull\n");
    EXPECT_HAS(read_text(friend_.home() / "config.json"), kind_entry);

    auto status = friend_.run({"status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_HAS(status.out, "Profile: Friday Pack – " + label + "\n");
    EXPECT_HAS(status.out, "\nModpack: Friday Pack ");
    EXPECT_HAS(status.out, "Uploaded by: alice\n");  // the publisher's account, from the manifest
    // The joined profile is still empty, so every file of the pack counts as new and none as
    // changed or to be deleted. join therefore only links the profile; the files come with pull.
    EXPECT_TRUE(std::regex_search(status.out, std::regex("\\+[1-9][0-9]* new, ~0 changed, -0 to be deleted"))) << status.out;

    auto nopull = friend_.run({"pull"});
    EXPECT_EQ(nopull.exit_code, 1);
    EXPECT_HAS(nopull.err, "Error: Proceed? – no terminal to ask on; if you are sure, run it again with -y.\n");
    auto pull = friend_.run({"pull", "-y"});
    ASSERT_EQ(pull.exit_code, 0) << pull.err;
    EXPECT_HAS(pull.out, "\nDone.\n");
    fs::path fdir = only_profile_dir(friend_);
    // The content is compared, not only the presence of the file. Further down it is overwritten
    // with "broken", and reinstall has to bring back exactly these bytes.
    EXPECT_EQ(read_text(fdir / "BepInEx/core/BepInEx.dll"), "core dll");
    auto up_to_date = friend_.run({"status"});
    EXPECT_HAS(up_to_date.out, "✔ Everything is up to date, you can launch the game!\n");
    EXPECT_HAS(up_to_date.out, "Installed version: ");

    auto verify = friend_.run({"verify"});
    ASSERT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_HAS(verify.out, " missing, 0 modified\n");
    EXPECT_HAS(verify.out, "✔ All files are fine.\n");

    // Damage one file: verify reports it and fails; reinstall repairs it.
    write_text(fdir / "BepInEx/core/BepInEx.dll", "broken");
    auto bad = friend_.run({"verify"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_HAS(bad.out, "  modified: BepInEx/core/BepInEx.dll\n");
    // Takes the last line that starts with "Error: ", so that anything printed on standard error
    // before it does not disturb the comparison.
    EXPECT_EQ(bad.err.substr(bad.err.rfind("Error: ")),
              "Error: Differences found. To fix: vorda-cli pull (or vorda-cli reinstall).\n");
    // A command that fails while doing its work leaves a line in the log with the command's name.
    // Usage errors do not, as HelpVersionAndUsageErrors checks.
    EXPECT_HAS(friend_.log(), "Error (vorda-cli verify): Differences found.");
    auto reinstall = friend_.run({"reinstall", "-y"});
    ASSERT_EQ(reinstall.exit_code, 0) << reinstall.err;
    EXPECT_HAS(reinstall.out, "\nReinstall: downloading ");
    EXPECT_EQ(read_text(fdir / "BepInEx/core/BepInEx.dll"), "core dll");
    EXPECT_EQ(friend_.run({"verify"}).exit_code, 0);

    // The friend cannot install mods into the subscribed profile.
    auto refused = friend_.run({"ts", "remove", "MyNs-Cool", "-y"});
    EXPECT_EQ(refused.exit_code, 1);
    // The whole of standard error is compared, so the refusal must come alone, with no progress or
    // warning before it.
    EXPECT_EQ(refused.err,
              "Error: You can't install mods into this profile (subscribed modpack or Gale profile). Make your own copy!\n");

    // History and rollback: a second version, then back to the first.
    auto toggle = owner.run({"ts", "toggle", "MyNs-Cool", "off"});
    ASSERT_EQ(toggle.exit_code, 0) << toggle.err;
    EXPECT_EQ(toggle.out, "MyNs-Cool: Disabled\n");
    // Switching the mod off is the only difference to the first version, yet it is enough to
    // publish a second one. The history now has two entries, which the rollback needs.
    ASSERT_EQ(owner.run({"push", "Second", "-y"}).exit_code, 0);
    auto history = owner.run({"history"});
    ASSERT_EQ(history.exit_code, 0) << history.err;
    // An entry begins with ten hex digits of the commit, then a date with dots between its parts
    // and one after the day, the time and the message. The last bracket holds the name, which
    // depends on the kind of server.
    EXPECT_TRUE(std::regex_search(history.out,
                                  std::regex("^[0-9a-f]{10}  [0-9]{4}\\.[0-9]{2}\\.[0-9]{2}\\. [0-9]{2}:[0-9]{2}  Second \\(.*\\)  \\(" + uploader() + "\\)\n")))
        << history.out;
    // The id as history shows it: the server resolves the prefix.
    std::string first_commit = first_word_of_line(history.out, 1);
    ASSERT_EQ(first_commit.size(), 10u) << history.out;
    // Two entries fit on the first page, so the second one is past the end. That is an answer of
    // its own and not an error.
    auto friend_history = friend_.run({"history", "--page", "2"});  // no login needed for a public pack
    ASSERT_EQ(friend_history.exit_code, 0) << friend_history.err;
    EXPECT_EQ(friend_history.out, "No more entries.\n");

    // Run on a terminal and without -y, so the question is really asked and answered. The other
    // commands of this test that change something use -y or have to be refused.
    auto rollback = run_on_terminal(owner, {"rollback", first_commit}, "y\n");
    ASSERT_EQ(rollback.exit_code, 0) << rollback.text;
    EXPECT_HAS(rollback.text, " modpack back to this version: " + first_commit + "?");
    EXPECT_TRUE(std::regex_search(rollback.text, std::regex("\nDone: version [0-9.]+-[0-9]+ is the latest again \\(")))
        << rollback.text;
    // The same version again: nothing to roll back to, said in the command's language.
    auto same = owner.run({"--lang", "hu", "rollback", first_commit, "-y"});
    EXPECT_EQ(same.exit_code, 0) << same.err;
    EXPECT_HAS(same.out, "Ez a verzió ugyanaz, mint a jelenlegi – nincs mire visszaállni.\n");
    auto subscriber_rollback = friend_.run({"rollback", first_commit, "-y"});
    EXPECT_EQ(subscriber_rollback.exit_code, 1);
    EXPECT_EQ(subscriber_rollback.err,
              "Error: This profile is not your modpack, you only subscribed to it (vorda-cli publish …).\n");

    // Schedule: set, show, and a run of an entry that has come due.
    auto set = owner.run({"schedule", "set", " 2099.05.30. 18:00 ", "Friday"});
    // The time is given with dots, a dot after the day and spaces around it, and is shown in the
    // normal form, so the loose spelling is accepted too. A year far ahead keeps the entry from
    // coming due by itself while the test runs.
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out, "⏰ Publishes on 2099-05-30 18:00\n");
    EXPECT_EQ(owner.run({"schedule", "show"}).out, "⏰ Publishes on 2099-05-30 18:00 – Friday\n");
    // This text is kept for later. The test moves the entry into the past by editing it, and reads
    // the profile's key out of it.
    std::string schedule = read_text(owner.home() / "schedule.json");
    // The closing quote is left out of the search, because an offset that depends on the local
    // time zone follows the time.
    EXPECT_HAS(schedule, "\"at\": \"2099-05-30T18:00:00");
    auto past = owner.run({"schedule", "set", "2001-01-01 10:00"});
    EXPECT_EQ(past.exit_code, 1);
    EXPECT_EQ(past.err, "Error: That time has already passed.\n");
    auto badtime = owner.run({"schedule", "set", "30.05.2025 18:00"});
    EXPECT_EQ(badtime.exit_code, 1);
    EXPECT_HAS(badtime.err, "Error: Not a date and time: “30.05.2025 18:00” (use YYYY-MM-DD HH:MM): ");
    // The two refused times must not have replaced the entry for 2099, so there is still nothing
    // to do.
    EXPECT_EQ(owner.run({"schedule", "run"}).out, "Nothing is due.\n");

    // The rollback made the first version, with this mod switched on, the latest again. Switching
    // it off gives the scheduled run something to upload. Without a difference the run would
    // report that nothing changed, as the second run below does.
    ASSERT_EQ(owner.run({"ts", "toggle", "MyNs-Cool", "off"}).exit_code, 0);
    // The command refuses a time in the past, so the entry is changed in the file. The 19
    // characters are exactly the date and time, 10 for the date, 1 for the T and 8 for the time;
    // the offset behind them stays.
    size_t at = schedule.find("2099-05-30T18:00:00");
    schedule.replace(at, 19, "2001-05-30T18:00:00");
    write_text(owner.home() / "schedule.json", schedule);
    auto run = owner.run({"schedule", "run"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("^Scheduled publish done: Friday Pack [0-9.]+-[0-9]+\n$"))) << run.out;
    EXPECT_HAS(owner.log(), "Scheduled publish of \"Friday\" starts (CLI)");
    // An entry is used up by its run, so the next run cannot publish it a second time.
    EXPECT_EQ(owner.run({"schedule", "show"}).out, "No scheduled publish.\n");
    {
        // A run that was killed outright after its claim: the next run finds
        // its holder gone, says so, and carries the request out.
        std::smatch key;
        // Finds the first key that opens an object, which is the profile's key in the schedule.
        // The raw string has a delimiter of its own because the pattern contains a bracket
        // followed by a quote, which would end a plain one.
        ASSERT_TRUE(std::regex_search(schedule, key, std::regex(R"re("([^"]+)": *\{)re"))) << schedule;
        // A child that ends at once supplies a process number that was real and is now free. The
        // wait below is needed for that: until the parent collects it, an ended child still counts
        // as an existing process under its number.
        pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
        // The claim names the boot it was made in. The current one is used, so the holder has to
        // be recognised as gone by its process and not merely because the machine was restarted
        // since. The line feed at the end of the file is cut off to keep the JSON valid.
        std::string boot = read_text("/proc/sys/kernel/random/boot_id");
        boot.erase(boot.find_last_not_of("\n") + 1);
        // The claim carries its own copy of the request, and the schedule itself has no entry any
        // more. The time is in the past in every zone, so the request is due as soon as the claim
        // is given up.
        write_text(owner.home() / "schedule-claims.json",
                   "{\"" + key[1].str() + R"(": {"at": "2001-05-30T18:00:00+00:00", "message": "Again", "since": 0,)" +
                       R"( "holder": {"pid": )" + std::to_string(gone) + R"(, "start": 1, "boot": ")" + boot + "\"}}}");
        auto again = owner.run({"schedule", "run"});
        ASSERT_EQ(again.exit_code, 0) << again.err;
        // Two lines are expected. The first tells of the abandoned claim, the second of the
        // publish that was then tried, which finds nothing to upload because the scheduled run
        // before it already sent this state.
        EXPECT_EQ(again.out,
                  "Friday: the scheduled publish was claimed by a VORDA that stopped before publishing; it is due "
                  "again.\nFriday: Scheduled publish: nothing changed since the last publish.\n");
        EXPECT_HAS(owner.log(), "that stopped before publishing: it is due again");
        EXPECT_EQ(read_text(owner.home() / "schedule-claims.json"), "{}");
        EXPECT_EQ(owner.run({"schedule", "run"}).out, "Nothing is due.\n");
    }
    auto friend_status = friend_.run({"status"});
    // The friend still has the first version, while the scheduled publish switched one mod off.
    // Only that one difference may be listed.
    EXPECT_HAS(friend_status.out, "Mods: 1 toggled\n  disabled: MyNs-Cool-2.0.0\n");
    // In Hungarian: the automatic snapshot's label is stored in the language
    // the update ran in, as the desktop's and the owner's are.
    auto update = friend_.run({"--lang", "hu", "pull", "-y"});
    ASSERT_EQ(update.exit_code, 0) << update.err;
    EXPECT_HAS(update.out, "\nKész.\n");
    auto before_update = friend_.run({"snapshot", "list"});
    EXPECT_TRUE(std::regex_search(before_update.out, std::regex("  \\[auto\\] a\\(z\\) [0-9.]+-[0-9]+ frissítés előtt  \\(")))
        << before_update.out;
    EXPECT_HAS(friend_.run({"status"}).out, "✔ Everything is up to date, you can launch the game!\n");

    // An expired token: the login is dropped with a clear message, and a new login cures it.
    httplib::Client admin(forge());
    // The forge takes changes while it runs. The token the owner has stored is turned into an
    // expired one, so the owner's next request with it is refused, and a second token is added for
    // the new login.
    ASSERT_TRUE(admin.Post("/__fake/seed", R"({"tokens": [{"token": "t-alice", "user": "alice", "expired": true},
                                                          {"token": "t-alice-2", "user": "alice", "write": true}]})",
                           "application/json"));
    auto expired = owner.run({"whoami"});
    EXPECT_EQ(expired.exit_code, 1);
    EXPECT_EQ(expired.err, "Error: The login has expired, please log in again.\n");
    auto relogin = owner.run({"login", forge(), "--token", "-"}, "t-alice-2\n");
    ASSERT_EQ(relogin.exit_code, 0) << relogin.err;
    EXPECT_EQ(owner.run({"whoami"}).out, "Logged in: alice (" + forge() + ")\n");
    // The mod goes back on so that the third push has a difference to upload. It shows that the
    // new login can write, not only that it is known.
    ASSERT_EQ(owner.run({"ts", "toggle", "MyNs-Cool", "on"}).exit_code, 0);
    auto third = owner.run({"push", "Third", "-y"});
    ASSERT_EQ(third.exit_code, 0) << third.err;
    EXPECT_HAS(third.out, "\nPublished: ");

    // Only the two logins asked the server for its kind; links and invites
    // carried it everywhere else. Nothing reached GitLab in the other form.
    auto log = admin.Get("/__fake/requests");
    ASSERT_TRUE(log);
    // The request log covers the whole test, from the first login on. One counter is for the
    // question about the server's kind, the other for all further requests in the Forgejo form.
    size_t probes = 0, other_forms = 0;
    for (const auto& r : nlohmann::json::parse(log->body)) {
        std::string target = r.at("target").get<std::string>();
        // The version address also starts with /api/v1/, so it has to be tested first; otherwise
        // the questions about the kind would be counted as wrong requests.
        if (target == "/api/v1/version") ++probes;
        else if (target.rfind("/api/v1/", 0) == 0) ++other_forms;
    }
    // One for the first login and one for the login after the token expired. A third would mean
    // that a join, a pull or a push asked again although the kind was already known.
    EXPECT_EQ(probes, 2u);
    // On Forgejo the /api/v1/ addresses are the right ones and are used all the time, so only the
    // GitLab run can demand that there are none.
    if (gitlab()) {
        EXPECT_EQ(other_forms, 0u);
    }
}

// One profile goes through all the steps, and later ones use what earlier ones left: the game
// folder set for the launch is still shown by the settings, and the "out" folder made for the
// diagnostics later serves as a wrong game folder.
TEST_F(CliRoads, WebhookLaunchDiagLogsSnapshotAndSettings) {
    ASSERT_EQ(owner.run({"profiles", "create", "Solo", "--no-bepinex"}).exit_code, 0);
    fs::path pdir = only_profile_dir(owner);

    // Webhooks: only Discord addresses, read from standard input.
    auto wrong = owner.run({"webhook", "set"}, "https://example.com/api/webhooks/1/abc\n");
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.err, "Error: This is not a Discord webhook URL (https://discord.com/api/webhooks/…).\n");
    // A refused address must not be stored, so the file should not even exist yet.
    EXPECT_FALSE(fs::exists(owner.home() / "webhooks.json"));
    auto wrong_hu = owner.run({"--lang", "hu", "webhook", "set"}, "https://example.com/api/webhooks/1/abc\n");
    // The reason is translated, while the word "Error:" in front of it stays the same in every
    // language.
    EXPECT_EQ(wrong_hu.err, "Error: Ez nem Discord webhook URL (https://discord.com/api/webhooks/…).\n");
    // Only spaces and a line end count as no input at all, and give a different message from an
    // address of the wrong kind.
    auto empty = owner.run({"webhook", "set"}, "  \n");
    EXPECT_EQ(empty.err, "Error: Empty Discord webhook URL: give it on standard input.\n");
    auto set = owner.run({"webhook", "set"}, "https://discord.com/api/webhooks/123/token-abc\n");
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out, "Discord webhook saved.\n");
    EXPECT_HAS(owner.log(), "Discord webhook set for \"Solo\"");
    // The last part of the webhook's address works like a password, so the log may say that one
    // was set but not which.
    EXPECT_EQ(owner.log().find("token-abc"), std::string::npos);
    EXPECT_EQ(owner.run({"webhook", "clear"}).out, "Discord webhook removed.\n");
    // The webhook was cleared just before, so this ends with an error and no message is sent. It
    // is the only time the test sends an announcement command, which keeps the real service out of
    // it.
    auto test = owner.run({"webhook", "test"});
    EXPECT_EQ(test.exit_code, 1);
    EXPECT_EQ(test.err, "Error: This profile has no Discord webhook (webhook set).\n");

    // Launch --dry-run prints the Steam command under a game folder of our own.
    fs::path game = owner.root() / "Lethal Company";
    // A folder is taken as the game's when this file is in it. With the file present the setting
    // is saved without a question; further down the same command on a folder without it needs -y.
    write_text(game / "Lethal Company.exe", "exe");
    auto gd = owner.run({"settings", "set", "game-dir", game.string()});
    ASSERT_EQ(gd.exit_code, 0) << gd.err;
    EXPECT_EQ(gd.out, "Saved.\n");
    fs::path steam = owner.root() / "bin" / "steam";
    write_text(steam, "#!/bin/sh\nexit 0\n");
    fs::permissions(steam, fs::perms::owner_all);
    auto vanilla = owner.run({"launch", "--dry-run", "--vanilla"}, "", {{"VORDA_STEAM", steam.string()}});
    ASSERT_EQ(vanilla.exit_code, 0) << vanilla.err;
    // Both spellings of the switch are given, because older and newer Doorstop versions know
    // different ones, and a vanilla start has to turn the loader off under either.
    EXPECT_EQ(vanilla.out, steam.string() + " -applaunch 1966720 --doorstop-enable false --doorstop-enabled false\n");
    // Modded, without a BepInEx loader in the profile: the severe finding is
    // shown, and the command is still printed; under Proton the override comes first.
    auto dry = owner.run({"launch", "--dry-run"}, "", {{"VORDA_STEAM", steam.string()}});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    // Standard output must begin with the command itself. The finding goes to standard error, so
    // the printed line can be copied or piped without it.
    EXPECT_EQ(dry.out.rfind("WINEDLLOVERRIDES=winhttp=n,b " + steam.string() + " -applaunch 1966720 ", 0), 0u) << dry.out;
    EXPECT_EQ(dry.err.rfind("Error: ", 0), 0u) << dry.err;
    // The same finding that a dry run only reports stops a real launch, and no command is printed.
    auto launch = owner.run({"launch"}, "", {{"VORDA_STEAM", steam.string()}});
    EXPECT_EQ(launch.exit_code, 1);
    EXPECT_EQ(launch.out, "");
    // The Steam launch options: refused without a loader as a launch is; with
    // one, only the text on standard output and what it cannot do on standard error.
    auto no_loader = owner.run({"launch", "--steam-options"});
    EXPECT_EQ(no_loader.exit_code, 1);
    EXPECT_EQ(no_loader.out, "");
    EXPECT_HAS(no_loader.err, "There is no BepInEx in this profile");
    // The least that counts as a loader here: the preloader file and a version file that names
    // Doorstop 4. After this the options that were just refused are printed.
    write_text(pdir / "BepInEx/core/BepInEx.Preloader.dll", "MZ");
    write_text(pdir / ".doorstop_version", "4.1.0\n");
    auto options = owner.run({"launch", "--steam-options"});
    ASSERT_EQ(options.exit_code, 0) << options.err;
    // Under Wine the drive Z: stands for the root of the file system, so the Linux path behind it
    // is valid for the Windows program.
    EXPECT_EQ(options.out, "WINEDLLOVERRIDES=\"winhttp=n,b\" %command% --doorstop-enabled true "
                           "--doorstop-target-assembly Z:" + (pdir / "BepInEx/core/BepInEx.Preloader.dll").string() + "\n");
    EXPECT_EQ(options.err.rfind("Paste this into the game's Properties \u2192 Launch Options in Steam", 0), 0u) << options.err;
    // The placeholder belongs only to the text meant for pasting. If the hint contained it too, it
    // could be copied by mistake.
    EXPECT_EQ(options.err.find("%command%"), std::string::npos) << options.err;
    fs::remove_all(pdir / "BepInEx/core");
    fs::remove(pdir / ".doorstop_version");
    // A Doorstop 4 loader whose version file an editor saved with a BOM gets
    // Doorstop 4's switches, in UTF-16 too.
    write_text(pdir / "winhttp.dll", "MZ doorstop");
    // The first text has a UTF-8 mark, the second is UTF-16 with two bytes per character: FF FE,
    // then "4", "." and "1". Its length of 8 is given because a plain C string would end at the
    // first zero byte. The literals are split so that a following digit is not read as part of the
    // escape before it.
    for (const std::string& version : {std::string("\xEF\xBB\xBF" "4.1.0\r\n"), std::string("\xFF\xFE" "4\0.\0" "1\0", 8)}) {
        write_text(pdir / ".doorstop_version", version);
        auto v4 = owner.run({"launch", "--dry-run"}, "", {{"VORDA_STEAM", steam.string()}});
        ASSERT_EQ(v4.exit_code, 0) << v4.err;
        EXPECT_HAS(v4.out, " -applaunch 1966720 --doorstop-enabled true --doorstop-target-assembly ");
    }

    // Diagnostics into a folder, and the log list.
    fs::create_directories(owner.root() / "out");
    // Given a folder, the command chooses the file name itself, with the date and time in it. Only
    // the form of the name can be checked.
    auto diag = owner.run({"diag", (owner.root() / "out").string()});
    ASSERT_EQ(diag.exit_code, 0) << diag.err;
    EXPECT_TRUE(std::regex_search(diag.out, std::regex("^Done: .*/out/vorda-diagnosztika-[0-9]{8}-[0-9]{6}\\.zip\n"
                                                       "Send this file to the modpack owner\\.\n$")))
        << diag.out;
    write_text(pdir / "BepInEx/LogOutput.log", "one\ntwo\nthree\n");
    auto logs = owner.run({"logs", "--tail", "2"});
    ASSERT_EQ(logs.exit_code, 0) << logs.err;
    // The size is that of the text just written: 4 bytes for "one", 4 for "two" and 6 for "three",
    // each with its line feed, make 14.
    EXPECT_HAS(logs.out, "BepInEx (LogOutput.log): " + (pdir / "BepInEx/LogOutput.log").string() + " (14 B)\n");
    EXPECT_HAS(logs.out, "    three\n");
    EXPECT_HAS(logs.out, "VORDA: ");
    // A line in a Windows code page shows as it was written.
    write_text(pdir / "BepInEx/LogOutput.log", "one\nRen\xE9\n");
    EXPECT_HAS(owner.run({"logs", "--tail", "1"}).out, "    Ren\u00e9\n");
    // The last game session's report, with what a missing dependency needs.
    const fs::path lll = pdir / "BepInEx/plugins/IAmBatby-LethalLevelLoader";
    // The dependency in this manifest has the same two names as the first missing plugin in the
    // log line below, joined by a hyphen and not a dot. That likeness lets the report suggest a
    // package. The second missing plugin has no such entry, so it gets no suggestion.
    write_text(lll / "manifest.json",
               R"({"name":"LethalLevelLoader","version_number":"1.3.10","dependencies":[)"
               R"("MaxWasUnavailable-LethalModDataLib-1.2.0"]})");
    // The line ends in carriage return and line feed, as on Windows. The carriage return must not
    // end up in the name of the last dependency.
    write_text(pdir / "BepInEx/LogOutput.log",
               "[02:06:10.1817735] [Error  :   BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has "
               "missing dependencies: MaxWasUnavailable.LethalModDataLib, nobody.knows\r\n");
    auto session = owner.run({"logs"});
    ASSERT_EQ(session.exit_code, 0) << session.err;
    EXPECT_HAS(session.out,
               "\nLast game session: 1 error(s); 1 of them name IAmBatby-LethalLevelLoader.\n"
               "  Missing dependency: MaxWasUnavailable.LethalModDataLib (needed by LethalLevelLoader 1.3.10)\n"
               "    the Thunderstore package MaxWasUnavailable-LethalModDataLib-1.2.0 probably provides it: vorda-cli ts "
               "install MaxWasUnavailable-LethalModDataLib\n"
               "  Missing dependency: nobody.knows (needed by LethalLevelLoader 1.3.10)\n");
    // Nothing may follow the second dependency. A suggestion for it would be a guess, and this
    // check would catch it even though the one before only looks for a part of the text.
    EXPECT_TRUE(session.out.ends_with("(needed by LethalLevelLoader 1.3.10)\n")) << session.out;
    // The mod was only needed for the report. It is taken away again so that the following steps
    // work on the profile as it was.
    fs::remove_all(lll);
    write_text(pdir / "BepInEx/LogOutput.log", "one\nRen\xE9\n");

    // Snapshots: take, list, restore with its undo line, delete.
    write_text(pdir / "BepInEx/config/a.cfg", "v1");
    auto take = owner.run({"snapshot", "take", "clean"});
    ASSERT_EQ(take.exit_code, 0) << take.err;
    EXPECT_TRUE(std::regex_search(take.out, std::regex("^Snapshot taken: [0-9]{8}-[0-9]{6}(-[0-9]+)? \\([0-9]+ files\\)\n$")))
        << take.out;
    // "Snapshot taken: " is 16 characters long, so the id starts there and ends at the next space.
    // Changing that message means changing this number, and the same one in the test with three
    // time zones.
    std::string id = take.out.substr(16, take.out.find(' ', 16) - 16);
    // Without a change after the snapshot the restore would have nothing to do and would make no
    // undo snapshot.
    write_text(pdir / "BepInEx/config/a.cfg", "v2");
    auto list = owner.run({"snapshot", "list"});
    EXPECT_HAS(list.out, id + "  ");
    EXPECT_HAS(list.out, "  clean  (");
    auto restore = owner.run({"snapshot", "restore", id, "-y"});
    ASSERT_EQ(restore.exit_code, 0) << restore.err;
    EXPECT_HAS(restore.out, "Restored. Undo: vorda-cli snapshot restore ");
    EXPECT_EQ(read_text(pdir / "BepInEx/config/a.cfg"), "v1");
    // The undo id is the last word of the output. It starts one past the last space, and the
    // length is 2 less than the distance from that space to the end, one for the space and one for
    // the line feed.
    const std::string undo_id = restore.out.substr(restore.out.rfind(' ') + 1, restore.out.size() - restore.out.rfind(' ') - 2);
    // Asked again, it finds nothing to do and adds no snapshot.
    auto again = owner.run({"snapshot", "restore", id, "-y"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "Nothing to restore: the profile already matches snapshot " + id + "\n");
    // The undo snapshot is never cleaned up, and the list says so.
    auto listed = owner.run({"snapshot", "list"});
    // One line for the snapshot taken by hand and one for the undo snapshot. The restore that
    // found nothing to do must not have added a third.
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
    EXPECT_HAS(listed.out, undo_id + "  ");
    EXPECT_HAS(listed.out, "  [kept] before restoring " + id + "  (");
    EXPECT_EQ(listed.out.find("[auto]"), std::string::npos) << listed.out;
    // The id has the right form but belongs to no snapshot, so it is the search that fails and not
    // the reading of the argument.
    auto missing = owner.run({"snapshot", "delete", "19990101-000000", "-y"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Error: No snapshot “19990101-000000” (vorda-cli snapshot list)\n");
    auto del = owner.run({"snapshot", "delete", id, "-y"});
    ASSERT_EQ(del.exit_code, 0) << del.err;
    EXPECT_EQ(del.out, "Snapshot deleted.\n");

    // Settings: values round-trip through config.json and the display.
    ASSERT_EQ(owner.run({"settings", "set", "download-limit", "0.1"}).exit_code, 0);
    // A decimal comma is understood as well as a point, and the value is shown as 1.25 further
    // down.
    ASSERT_EQ(owner.run({"settings", "set", "zoom", "1,25"}).exit_code, 0);
    ASSERT_EQ(owner.run({"settings", "set", "update-repo", "   "}).exit_code, 0);
    // The Hungarian word for "off" is accepted although the command runs in English, so the words
    // for on and off do not depend on the chosen language.
    ASSERT_EQ(owner.run({"settings", "set", "check-on-start", "ki"}).exit_code, 0);
    auto show = owner.run({"settings"});
    ASSERT_EQ(show.exit_code, 0) << show.err;
    EXPECT_HAS(show.out, "check-on-start: off\ngame-dir: " + game.string() + "\n  (the game folder: " + game.string() + ")\n"
                         "zoom: 1.25\nupdate-repo: -\ndownload-limit: 0.1 MB/s\n");
    // The limit is given in MB/s and stored in whole KiB: 0.1 times 1024 is 102.4, stored as 102.
    // Going back, 102 divided by 1024 is just under 0.1 and is shown as 0.1 again, so the rounding
    // does not show.
    EXPECT_HAS(read_text(owner.home() / "config.json"), "\"download_limit_kib\": 102");
    // With -y the question is answered in advance, but the warning is still printed, and the path
    // is stored in full and not as it was typed.
    auto forced = owner.run({"settings", "set", "game-dir", "out", "-y"});  // relative to the current folder
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.err, "Warning: it does not contain Lethal Company.exe (" + (owner.root() / "out").string() + ").\n"
                          "Launch copies the BepInEx launcher files (winhttp.dll, doorstop_config.ini) into this folder, so "
                          "it can only be the game's own folder.\n");
    EXPECT_HAS(owner.run({"settings"}).out, "game-dir: " + (owner.root() / "out").string() + "\n");
    EXPECT_EQ(owner.run({"settings", "set", "game-dir", "no-such-folder"}).err,
              "Error: The folder does not exist: " + (owner.root() / "no-such-folder").string() + "\n");
    ASSERT_EQ(owner.run({"settings", "set", "game-dir", "auto"}).exit_code, 0);
    EXPECT_HAS(owner.run({"settings"}).out, "game-dir: auto\n");
    // The same folder without -y and without a terminal: the warning comes first, then the
    // question fails because no one can answer it.
    auto nogame = owner.run({"settings", "set", "game-dir", (owner.root() / "out").string()});
    EXPECT_EQ(nogame.exit_code, 1);
    EXPECT_HAS(nogame.err, "Warning: it does not contain Lethal Company.exe (");
    EXPECT_HAS(nogame.err, "Error: Are you sure this is the game folder? – no terminal to ask on;");
}

TEST_F(CliRoads, BrowserLoginInviteWithReadTokenAndEmptyPack) {
    httplib::Client admin(forge());
    // The seeds add what a browser login needs: two registered applications, and the user in whose
    // name the forge gives its approval without a login page. The read-only token and the
    // repository without any content are for the invite in the second half.
    auto seeded = admin.Post("/__fake/seed", R"({
        "oauth_apps": [{"client_id": "myapp", "redirect_uris": ["http://127.0.0.1/callback"]},
                       {"client_id": "d57cb8c4-630c-4168-8324-ec79935e18d4", "redirect_uris": ["http://127.0.0.1"]}],
        "oauth_approver": "alice",
        "tokens": [{"token": "rt-secret", "user": "bob", "write": false}],
        "repos": [{"owner": "alice", "name": "empty"}]})", "application/json");
    // The pointer-like result is tested first, because there is no status to read when no answer
    // came.
    ASSERT_TRUE(seeded && seeded->status == 204);
    // The "browser": xdg-open leaves the address in a file, and this test
    // follows the login page's redirect back to the program's loopback listener.
    fs::path bin = owner.root() / "bin";
    fs::path opened = owner.root() / "opened.txt";
    // The address is written to a second file, which is then renamed. A rename happens in one
    // step, so the loop that waits for the file never sees it half written.
    write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + opened.string() + ".part' && mv '" +
                                     opened.string() + ".part' '" + opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string path = bin.string() + ":" + std::getenv("PATH");
    // The login blocks until the browser has come back to it, so the program runs in a thread of
    // its own while this one plays the browser: it waits for the address, asks the forge for it
    // and passes the redirect on to the waiting program.
    auto login_in_browser = [&](const User& u, std::vector<std::string> args) {
        // Without this, the second login would find the address left by the first and follow that
        // one.
        fs::remove(opened);
        ProcessResult result;
        // The lambda works on variables of the caller, so the thread has to be joined before they
        // go away, and the result may be read only after the join.
        std::thread cli([&] { result = u.run(std::move(args), "", {{"PATH", path}}); });
        // At most 2400 waits of 25 ms, which is 60 s. The loop ends as soon as the file is there,
        // so the limit matters only when the login goes wrong.
        for (int i = 0; i < 2400 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::string url = read_text(opened);
        if (!url.empty()) url.pop_back();
        httplib::Client page(forge());
        // The client already knows the server, so only the path and the query are passed. They are
        // what remains after the forge's address at the start.
        auto answer = page.Get(url.substr(forge().size()));
        // The client does not follow redirects by itself, which leaves the address of the
        // program's listener to be read from the answer.
        if (answer && answer->status == 302) {
            std::string back = answer->get_header_value("Location");
            size_t slash = back.find('/', std::string("http://").size());
            httplib::Client listener(back.substr(0, slash));
            (void)listener.Get(back.substr(slash));
        }
        cli.join();
        return result;
    };

    // The id has spaces around it and must be used and stored without them.
    auto own_app = login_in_browser(owner, {"login", forge(), "--client-id", " myapp "});
    ASSERT_EQ(own_app.exit_code, 0) << own_app.err;
    EXPECT_EQ(own_app.out.rfind("Allow VORDA access in the browser, then come back here.\n"
                                "If it did not open by itself, open this address:\n" + forge() + "/login/oauth/authorize?", 0),
              0u)
        << own_app.out;
    EXPECT_HAS(own_app.out, "client_id=myapp");
    // Progress text comes before the result, so only the part from the last "Logged in" on is
    // compared.
    EXPECT_EQ(own_app.out.substr(own_app.out.rfind("Logged in")), "Logged in: alice (" + forge() + ")\n");
    EXPECT_HAS(read_text(owner.home() / "config.json"), "\"client_id\": \"myapp\"");
    auto stored_app = login_in_browser(owner, {"login", forge()});  // the stored client id is used
    ASSERT_EQ(stored_app.exit_code, 0) << stored_app.err;
    EXPECT_EQ(stored_app.out.find("“tea”"), std::string::npos);
    EXPECT_HAS(stored_app.out, "client_id=myapp");

    // The friend has stored no client id for this server, so the login falls back to an
    // application the server already knows, and the user is told which name the browser will show.
    auto builtin = login_in_browser(friend_, {"login", forge() + "/"});
    ASSERT_EQ(builtin.exit_code, 0) << builtin.err;
    EXPECT_EQ(builtin.out.rfind("In the browser you will appear as “tea” (the server has no VORDA app of its own configured).\n", 0),
              0u)
        << builtin.out;
    auto logout = friend_.run({"logout"});
    ASSERT_EQ(logout.exit_code, 0) << logout.err;
    EXPECT_EQ(logout.out, "Logged out: " + forge() + "\n");
    auto whoami = friend_.run({"whoami", forge()});
    EXPECT_EQ(whoami.exit_code, 1);
    EXPECT_EQ(whoami.err, "Error: You are not logged in to " + forge() + "\n");

    // An invite that carries a read token, to a pack that is still empty.
    ASSERT_EQ(owner.run({"profiles", "create", "Mine", "--no-bepinex"}).exit_code, 0);
    // The repository was seeded and exists, so --create is left out. Nothing is pushed afterwards,
    // because the friend is to meet a modpack without any version.
    auto publish = owner.run({"publish", "--owner", "alice", "--repo", "empty", "--description", "  "});
    ASSERT_EQ(publish.exit_code, 0) << publish.err;
    auto plain = owner.run({"invite"});
    auto with_token = owner.run({"invite", "--read-token", "-"}, "rt-secret\n");
    ASSERT_EQ(with_token.exit_code, 0) << with_token.err;
    // The two codes have to differ, or the token was not put into the second one. That it arrives
    // is checked later in the friend's settings.
    EXPECT_NE(plain.out, with_token.out);
    std::string code = with_token.out.substr(0, with_token.out.size() - 1);
    auto join = friend_.run({"join", code, "--new", "Theirs"});
    ASSERT_EQ(join.exit_code, 0) << join.err;
    // The profile's id is made at random, so its 8 characters are taken from the output itself,
    // just after the last bracket. Everything else in the text is compared exactly.
    EXPECT_EQ(join.out, "Modpack: " + forge() + "/alice/empty – still empty, the owner has not uploaded anything yet\n"
                        "Joined: empty → Theirs (" + join.out.substr(join.out.rfind('(') + 1, 8) +
                            "). To update: vorda-cli pull\n");
    std::string config = read_text(friend_.home() / "config.json");
    EXPECT_HAS(config, "\"read_token\": \"rt-secret\"");
    EXPECT_HAS(config, "\"client_id\": \"myapp\"");  // the invite's client id, stored for its server
    EXPECT_EQ(friend_.run({"pull", "-y"}).out, "Profile: Theirs – " + forge() + "/alice/empty\nThe modpack is still empty.\n");

    // A plain folder becomes a folder profile that may be written; the other
    // profile on the same modpack is named in a warning.
    fs::path folder = friend_.root() / "somewhere";
    // A file that belongs to neither a Gale profile nor the game, so the folder looks unfamiliar
    // and the first of the two warnings is due.
    write_text(folder / "notes.txt", "mine");
    auto into_folder = friend_.run({"join", code, folder.string()});
    ASSERT_EQ(into_folder.exit_code, 0) << into_folder.err;
    EXPECT_HAS(into_folder.err, "Warning: This folder does not look like a Gale profile or the game folder.");
    EXPECT_HAS(into_folder.err, "Warning: another of your profiles is already joined to this modpack: Theirs\n");
    EXPECT_HAS(into_folder.out, "Joined: empty → empty (");
    auto listed = friend_.run({"profiles"});
    EXPECT_HAS(listed.out, "  empty  [folder] (subscribed)  " + folder.string() + "\n");
    auto again = friend_.run({"join", code, folder.string() + "/"});  // the same folder: relinked, no question
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // The list must be the same to the letter. A second entry for the folder, or a new id, would
    // mean that the slash at the end made it look like another folder.
    EXPECT_EQ(friend_.run({"profiles"}).out, listed.out);

    // The percent sign is not in the code's alphabet, so decoding fails before any server is
    // asked.
    auto bad_code = friend_.run({"join", "brevik1:%%%"});
    EXPECT_EQ(bad_code.exit_code, 1);
    EXPECT_EQ(bad_code.err.rfind("Error: The invite code is corrupt – did you copy the whole thing?", 0), 0u) << bad_code.err;
}

TEST_F(CliRoads, ThunderstoreSearchAndUpdates) {
    auto search = owner.run({"ts", "search", "cool"});
    ASSERT_EQ(search.exit_code, 0) << search.err;
    EXPECT_HAS(search.out, "MyNs-Cool  ");
    EXPECT_HAS(search.out, "  A cool mod\n");
    auto none = owner.run({"ts", "search", "nothing-like-this"});
    EXPECT_EQ(none.out, "No results.\n");

    ASSERT_EQ(owner.run({"profiles", "create", "Old", "--no-bepinex"}).exit_code, 0);
    // Thunderstore's "Install with Mod Manager" link names the version.
    auto install = owner.run({"ts", "install", "ror2mm://v1/install/thunderstore.io/MyNs/Cool/1.0.0/", "-y"});
    ASSERT_EQ(install.exit_code, 0) << install.err;
    // Version 1.0.0 has no dependency, so the plan holds a single package. If the version in the
    // link were ignored, 2.0.0 and its library would appear here.
    EXPECT_HAS(install.out, "Will install:\n  MyNs-Cool-1.0.0\n");
    auto bad_link = owner.run({"ts", "install", "ror2mm://v1/install/example.com/MyNs/Cool/1.0.0/", "-y"});
    // Status 2 stands for a command that was given wrongly, and status 1 for one that was
    // understood but failed.
    EXPECT_EQ(bad_link.exit_code, 2);
    EXPECT_HAS(bad_link.err, "Not a Thunderstore install link: only packages of thunderstore.io are known");
    auto updates = owner.run({"mods", "--updates"});
    ASSERT_EQ(updates.exit_code, 0) << updates.err;
    EXPECT_HAS(updates.out, "1 mods (0 disabled) – Old\n  MyNs-Cool-1.0.0\n");
    // Works only because the older version was installed above; with the newest one there would be
    // nothing to list.
    EXPECT_HAS(updates.out, "\nUpdates available:\n  MyNs-Cool 1.0.0 → 2.0.0\n");
    // The plugins the mod's assemblies declare.
    if (!std::string(VORDA_PLUGIN_FIXTURES).empty()) {
        // The file goes into a folder below the mod's own, so the search for plugins has to look
        // into subfolders to find it.
        const fs::path sub = only_profile_dir(owner) / "BepInEx/plugins/MyNs-Cool/sub";
        fs::create_directories(sub);
        fs::copy_file(vorda::testing::plugin_fixture("LethalThings.dll"), sub / "LethalThings.dll");
        auto plugins = owner.run({"mods", "--plugins"});
        ASSERT_EQ(plugins.exit_code, 0) << plugins.err;
        EXPECT_HAS(plugins.out, "  MyNs-Cool-1.0.0\n      Plugin GUIDs: evaisa.lethalthings\n");
    }

    auto unknown = owner.run({"ts", "install", "MyNs-Nothing", "-y"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, "Error: Not found on Thunderstore: MyNs-Nothing\n");
    // Read as a path, this name leads out of the folder where the mods live. The command has to
    // refuse it, and the next check makes sure the folder it points to is still there.
    auto outside = owner.run({"ts", "remove", "../../BepInEx", "-y"});
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_TRUE(fs::exists(only_profile_dir(owner) / "BepInEx"));
    auto removed = owner.run({"ts", "remove", "MyNs-Cool", "-y"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed: MyNs-Cool\n");
    EXPECT_HAS(owner.run({"mods"}).out, "0 mods (0 disabled) – Old\n");
}

// A mod's zip goes in with its dependency from Thunderstore and is listed as
// local, never checked for updates; a refused zip leaves the profile as it was.
// The changelog of an installed mod tells what the newest version changed.
TEST_F(CliRoads, InstallFromAZipFileAndChangelogs) {
    ASSERT_EQ(owner.run({"profiles", "create", "Zips", "--no-bepinex"}).exit_code, 0);
    const fs::path pdir = only_profile_dir(owner);
    const fs::path zips = owner.user_home() / "zips";
    vorda::testing::write_zip(zips / "nomanifest.zip", {vorda::testing::zfile("Fix.dll", "MZ")});
    // Counts everything below the folder before and after the refused zip. Going through a folder
    // that does not exist would throw, so its absence counts as 0. Equal counts mean that nothing
    // was unpacked before the refusal.
    auto before = fs::exists(pdir / "BepInEx") ? std::distance(fs::recursive_directory_iterator(pdir / "BepInEx"),
                                                                 fs::recursive_directory_iterator())
                                               : 0;
    auto refused = owner.run({"ts", "install-file", (zips / "nomanifest.zip").string(), "-y"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_HAS(refused.err, "The zip has no manifest.json");
    auto after = fs::exists(pdir / "BepInEx") ? std::distance(fs::recursive_directory_iterator(pdir / "BepInEx"),
                                                                fs::recursive_directory_iterator())
                                              : 0;
    EXPECT_EQ(after, before);

    // The manifest starts with a byte order mark and has Windows line ends, as some editors write
    // it, and must still be read. The author and the name in it together make the mod's full name,
    // Jane-Fix.
    vorda::testing::write_zip(
        zips / "Fix.zip",
        {vorda::testing::zfile("manifest.json", "\xEF\xBB\xBF{\r\n\"name\": \"Fix\", \"version_number\": \"1.0.0\", "
                                                "\"author\": \"Jane\", \"dependencies\": [\"MyNs-Lib-1.0.0\"]}\r\n"),
         vorda::testing::zfile("Fix/plugins/Fix.dll", "MZ fix")});
    auto installed = owner.run({"ts", "install-file", (zips / "Fix.zip").string(), "-y"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_HAS(installed.out, "Will install:\n  MyNs-Lib-1.0.0\n  Jane-Fix-1.0.0  (local mod)\n");
    EXPECT_HAS(installed.out, "Installed: 2 packages.\n");
    // The zip has the file under Fix/plugins, but it lands directly in the mod's own folder. The
    // folders of the zip are therefore not copied as they stand.
    EXPECT_EQ(read_text(pdir / "BepInEx/plugins/Jane-Fix/Fix.dll"), "MZ fix");
    // A mod with a newer version is installed beside the local one, so that the list below has an
    // update to show. Otherwise the absence of the local mod would prove nothing.
    auto again = owner.run({"ts", "install", "MyNs-Cool-1.0.0", "-y"});
    ASSERT_EQ(again.exit_code, 0) << again.err;

    auto listed = owner.run({"mods", "--updates"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_HAS(listed.out, "  Jane-Fix-1.0.0  [local]\n");
    EXPECT_HAS(listed.out, "\nUpdates available:\n  MyNs-Cool 1.0.0 → 2.0.0\n");
    // The space and the arrow are part of the search, because the mod itself stands in the list as
    // Jane-Fix-1.0.0 and must be there.
    EXPECT_EQ(listed.out.find("Jane-Fix 1.0.0 →"), std::string::npos) << listed.out;

    auto changes = owner.run({"ts", "changelog", "MyNs-Cool"});
    ASSERT_EQ(changes.exit_code, 0) << changes.err;
    // From 1.0.0 to 2.0.0 only the section of 2.0.0 is new. The title of the file and the section
    // of the installed version are left out.
    EXPECT_EQ(changes.out, "MyNs-Cool 1.0.0 → 2.0.0\n\n## [2.0.0] - 2024-06-01\n- Masks\n");
    auto none = owner.run({"ts", "changelog", "MyNs-Lib"});
    ASSERT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(none.out, "No changelog.\n");
    auto local = owner.run({"ts", "changelog", "Jane-Fix"});
    EXPECT_EQ(local.exit_code, 1);
    EXPECT_HAS(local.err, "This is a local mod");
}

// A dependency that fails next to one Thunderstore keeps refusing: the
// install ends soon with the failure. A wait the server asks for is told on
// standard error while it lasts, and the install goes on after it.
TEST_F(CliRoads, AFailedResolutionEndsSoonAndALongRateLimitWaitIsTold) {
    // This Thunderstore runs inside the test, so single addresses can be made to fail or to ask
    // for a wait. The one shared by the suite stays untouched and goes on working for the other
    // tests.
    vorda::testing::FakeThunderstore ts;
    ts.start();
    ts.add_simple("Ns", "Broken", "1.0.0");
    ts.add_simple("Ns", "Refused", "1.0.0");
    ts.add_simple("Ns", "Slow", "1.0.0");
    ts.add_simple("Ns", "Failing", "1.0.0", {"Ns-Broken-1.0.0", "Ns-Refused-1.0.0"});
    ts.add_simple("Ns", "Waiting", "1.0.0", {"Ns-Slow-1.0.0"});
    // Refused for good: a 5xx would be asked again for 15 s, long enough for
    // the throttled lookup to come to its long wait first.
    ts.fail_path("/api/experimental/package/Ns/Broken/", 403, -1, "refused by the server");
    // The wait asked for is four times the limit checked below. The install can stay within the
    // limit only if the failure of the other dependency ends this lookup as well.
    ts.throttle_path("/api/experimental/package/Ns/Refused/", -1, 100);
    // Replaces the shared server's address that SetUp has put in.
    owner.ts_base = ts.base_url();
    ASSERT_EQ(owner.run({"profiles", "create", "Mine", "--no-bepinex"}).exit_code, 0);

    // The steady clock is not moved when the system's time is set, so the measured span is real.
    auto t0 = std::chrono::steady_clock::now();
    auto failed = owner.run({"ts", "install", "Ns-Failing-1.0.0", "-y"});
    // The refused one's 100 s waits are not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_HAS(failed.err, "HTTP 403");
    EXPECT_HAS(failed.err, "refused by the server");
    // The failure comes while the dependencies are still being looked up, before a plan is shown,
    // so nothing was installed in part.
    EXPECT_EQ(failed.out.find("Will install"), std::string::npos);
    // The notice about a wait must not appear, because the install ended before that wait began.
    EXPECT_EQ(failed.err.find("asks to wait"), std::string::npos) << failed.err;

    // Refused through the request's own retries, then asked to wait 4 s.
    ts.throttle_path("/api/experimental/package/Ns/Slow/", 4, 4);
    auto waited = owner.run({"ts", "install", "Ns-Waiting-1.0.0", "-y"});
    ASSERT_EQ(waited.exit_code, 0) << waited.err;
    EXPECT_HAS(waited.err, "\n== Thunderstore asks to wait 4 s…\n");
    // After the wait the install goes through in full, with the dependency that was delayed in its
    // usual place before the mod.
    EXPECT_HAS(waited.out, "Will install:\n  Ns-Slow-1.0.0\n  Ns-Waiting-1.0.0\n");
}

TEST_F(CliRoads, GaleProfilesListAddCopyAndJoinGuards) {
    httplib::Client admin(forge());
    ASSERT_TRUE(admin.Post("/__fake/seed", R"({"repos": [{"owner": "alice", "name": "galepack"}]})", "application/json"));
    // The folders follow Gale's own layout, the game and then its profiles. Both this folder and
    // the database entry below are needed: the entry names the profile and its mods, the folder
    // holds the files.
    fs::path main = friend_.gale() / "lethal-company" / "profiles" / "Main";
    write_text(main / "BepInEx/core/BepInEx.dll", "core");
    write_text(main / "BepInEx/plugins/MyNs-Cool/Cool.dll", "cool");
    vorda::testing::GaleDb db(friend_.gale());
    // The list of mods comes from this entry. One of them is disabled, which gives "2 mods (1
    // disabled)" further down. The number 7 is the one shown at the start of the line by gale
    // list.
    db.add_profile(7, "Main", main.string(),
                   R"([{"fullName":"BepInEx-BepInExPack-5.4.2100"},{"fullName":"MyNs-Cool-2.0.0","enabled":false}])",
                   R"({"owner":{"name":"Anna"}})");
    db.set_active(7);

    auto list = friend_.run({"gale", "list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "7  Main  2 mod, active in Gale, sync: Anna  " + main.string() + "\n");
    // Written in small letters although the profile is called "Main", as "MAIN" is used later: the
    // case of a Gale profile's name does not matter.
    auto added = friend_.run({"profiles", "add-gale", "main"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_HAS(added.out, "Added (local, read-only): Main (");
    EXPECT_EQ(added.err, "Warning: Gale may overwrite this profile on launch (synced from: Anna).\n");
    // Without a further word the gale command does the same as gale list. The line now also names
    // the profile in VORDA that points to it.
    EXPECT_EQ(friend_.run({"gale"}).out, "7  Main  2 mod, active in Gale, sync: Anna, VORDA: Main  " + main.string() + "\n");
    auto mods = friend_.run({"mods"});
    EXPECT_EQ(mods.out, "2 mods (1 disabled) – Main\n  BepInEx-BepInExPack-5.4.2100\n  MyNs-Cool-2.0.0  [disabled]\n");
    auto toggle = friend_.run({"ts", "toggle", "MyNs-Cool", "on"});
    EXPECT_EQ(toggle.exit_code, 1);
    EXPECT_EQ(toggle.err, "Error: You can't install mods into this profile (subscribed modpack or Gale profile). Make your own copy!\n");

    std::string code = invite_code_for(forge(), "alice", "galepack");
    // A folder inside the Gale profile, not the profile itself. It is refused outright, while the
    // profile's own folder below leads to a question.
    auto inside = friend_.run({"join", code, (main / "BepInEx").string()});
    EXPECT_EQ(inside.exit_code, 1);
    EXPECT_HAS(inside.err, "Error: This folder is inside Gale's data (" + (main / "BepInEx").string() + " – " + main.string() +
                               "). You cannot join it:");
    auto relink = friend_.run({"join", code, main.string()});  // the Gale profile already listed: asks first
    EXPECT_EQ(relink.exit_code, 1);
    EXPECT_HAS(relink.err, "Warning: this is a Gale profile (" + main.string() + "); the update writes the Gale profile's files directly.\n");
    EXPECT_HAS(relink.err, "Error: Allow writing into this Gale profile? – no terminal to ask on;");

    auto copy = friend_.run({"join", code, "--from-gale", "MAIN", "--name", "Copy"});
    ASSERT_EQ(copy.exit_code, 0) << copy.err;
    EXPECT_HAS(copy.out, "Copied from the Gale profile “Main”: Copy (");
    EXPECT_HAS(copy.out, "The modpack is still empty, nothing to download.\n");
    // The invite named no server kind; the copy's link keeps the one found.
    EXPECT_HAS(read_text(friend_.home() / "config.json"), "\"kind\": \"Forgejo\"");
    // A copy is reported with a line of its own, which takes the place of the usual one about
    // joining.
    EXPECT_EQ(copy.out.find("Joined"), std::string::npos);
    // Here the source is a name, not a path. There is no such folder under the working directory,
    // so it is looked up among the Gale profiles; the next command shows the error when neither
    // exists.
    auto imported = friend_.run({"profiles", "import", "Imp", "Main"});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_HAS(imported.out, "Imported: Imp (");
    auto nowhere = friend_.run({"profiles", "import", "X", "nowhere"});
    EXPECT_EQ(nowhere.exit_code, 1);
    EXPECT_EQ(nowhere.err, "Error: No such folder, and no Gale profile with this name: nowhere\n");
    auto status = friend_.run({"status", "--profile", "Copy"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "Profile: Copy – " + forge() + "/alice/galepack\nThe modpack is still empty.\n");
}

// Needs no servers: removing a profile is local, and the logins use an address where no one
// answers.
TEST(CliTerminalRuns, QuestionsAndSecretPromptOnATerminal) {
    User u;
    ASSERT_EQ(u.run({"profiles", "create", "Keep", "--no-bepinex"}).exit_code, 0);
    auto no = run_on_terminal(u, {"profiles", "remove", "Keep"}, "n\r");
    // A refusal by the user gives status 1, so a script can tell that nothing was done. It is not
    // treated as an error otherwise, neither on the screen nor in the log.
    EXPECT_EQ(no.exit_code, 1);
    EXPECT_HAS(no.text, "Remove the profile “Keep” from the list? (The files will be kept.) [y/N]");
    EXPECT_HAS(no.text, "Cancelled.");
    EXPECT_EQ(no.text.find("Error"), std::string::npos);
    EXPECT_EQ(u.log().find("Error (vorda-cli"), std::string::npos);
    EXPECT_HAS(u.run({"profiles"}).out, "  Keep  ");

    // In Hungarian the answer is a Hungarian word, and neither capitals nor spaces around it
    // matter.
    auto igen = run_on_terminal(u, {"--lang", "hu", "profiles", "remove", "Keep"}, " IGEN \r");
    EXPECT_EQ(igen.exit_code, 0) << igen.text;
    EXPECT_HAS(igen.text, " [i/N]");
    EXPECT_HAS(igen.text, "Törölve: Keep");

    // --token without the "-" asks for the token on the terminal. An empty answer gets an error of
    // its own.
    auto secret = run_on_terminal(u, {"login", "http://127.0.0.1:9", "--token"}, "\r");
    EXPECT_EQ(secret.exit_code, 1);
    EXPECT_HAS(secret.text, "Token (from standard input): ");
    EXPECT_HAS(secret.text, "Error: Empty Token: give it on standard input.");
    // A typed secret is not echoed back to the screen.
    auto typed = run_on_terminal(u, {"login", "http://127.0.0.1:9", "--token"}, "tok-visible\r");
    EXPECT_EQ(typed.exit_code, 1);
    // The prompt must have been shown, or the missing token in the next check would only mean that
    // it was never typed.
    EXPECT_HAS(typed.text, "Token (from standard input): ");
    EXPECT_EQ(typed.text.find("tok-visible"), std::string::npos) << typed.text;
}

TEST_F(CliRoads, LegacyWriteTokenMovesToTheTokenStore) {
    // The token has spaces around it, as if pasted by hand. The address of the forge changes with
    // each run, so the text is put together around it.
    write_text(owner.home() / "config.json", R"({"version": 2, "profiles": [], "legacy_write_token": " t-alice ",
        "legacy_write_server": ")" + forge() + R"("})");
    // Even a command as small as version makes the move, so it belongs to the start of the program
    // and not to one command.
    auto version = owner.run({"version"});
    ASSERT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, "vorda 1.2.0\n");
    // The move is told where the user looks: on the terminal, not only in the log.
    EXPECT_EQ(version.err, "The legacy write token was moved to the token store: " + forge() + "\n");
    std::string config = read_text(owner.home() / "config.json");
    EXPECT_EQ(config.find("t-alice"), std::string::npos) << config;
    EXPECT_HAS(read_text(owner.home() / "credentials.json"), "t-alice");
    EXPECT_HAS(owner.log(), "The legacy write token was moved to the token store: " + forge());
    // The server accepts the moved token, so it was stored without its spaces and under the right
    // address.
    EXPECT_EQ(owner.run({"whoami", forge()}).out, "Logged in: alice (" + forge() + ")\n");
}

// ---- Without servers ----

TEST(CliCommandLine, HelpVersionAndUsageErrors) {
    User u;
    auto help = u.run({"help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, kUsage);
    // --help is honoured even after a command that does not exist.
    EXPECT_EQ(u.run({"frob", "--help"}).out, kUsage);
    // Asking for help must leave no trace in the user's folders.
    EXPECT_FALSE(fs::exists(u.home() / "config.json"));

    // A settings file that cannot be read must not stop the program. It is renamed, not deleted,
    // and the loop below looks for the new name, whose ending is not known in advance.
    write_text(u.home() / "config.json", "{ not json");
    auto version = u.run({"version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "vorda 1.2.0\n");
    bool set_aside = false;
    for (const auto& e : fs::directory_iterator(u.home())) {
        if (e.path().filename().string().rfind("config.json.broken-", 0) == 0) set_aside = true;
    }
    EXPECT_TRUE(set_aside);

    // Each row is a wrong command line and the first line expected for it. The last row has both
    // an unknown option and --help: the option is reported, whereas the unknown command with
    // --help above got the help.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "Missing command."},
        {{"--lang=hu", "status"}, "Unknown option: --lang"},
        {{"status", "--yes=1"}, "The --yes flag takes no value."},
        {{"status", "extra"}, "Unexpected argument: extra"},
        {{"verify", "--tail", "3", "--create"}, "The --create flag cannot be used here."},
        {{"login", "https://git.example.com", "--token", "abc"},
         "Never put the token on the command line: put `-` after --token (--token -) and give the token on standard input."},
        {{"history", "--page=0"}, "--page: expected a positive integer, not 0"},
        {{"whoami"}, "Give the server (e.g. --server https://git.example.com)."},
        {{"unknown", "--bogus", "--help"}, "Unknown option: --bogus"},
    };
    for (auto& c : cases) {
        auto r = u.run(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.message;
        EXPECT_EQ(r.out, "");
        // Errors of this kind write to standard error only, so the output of a script's command
        // never contains the help by accident.
        EXPECT_EQ(r.err, c.message + "\n\n" + kUsage) << c.message;
    }
    EXPECT_EQ(u.log().find("Error (vorda-cli"), std::string::npos);  // usage errors are not logged
}

TEST(CliCommandLine, LanguageChoice) {
    User u;
    const std::string english = "No profiles yet. To join: vorda-cli join <invite code>\n";
    const std::string hungarian = "Még nincsenek profilok. Csatlakozás: vorda-cli join <meghívókód>\n";
    // A settings record with a field of the wrong type: the language is still read from it.
    // The file is then set aside, which the first line (in the chosen language) says.
    auto run = [&](std::vector<std::string> args, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        // Written anew for each call, because the run before has set the file aside. The language
        // in it is valid, while the zoom is a text where a number belongs.
        write_text(u.home() / "config.json", R"({"version": 2, "settings": {"language": "hu", "zoom": "big"}})");
        auto r = u.run(std::move(args), "", std::move(env));
        // Cuts off the first line, which is the notice about the file. Only the command's own
        // message stays in the result, which the callers compare as a whole.
        size_t end = r.err.find('\n');
        std::string first = r.err.substr(0, end);
        const bool en = std::regex_match(first, std::regex("Warning: config\\.json cannot be read .*, set aside: .*"));
        const bool hu = std::regex_match(first, std::regex("Figyelem: a config\\.json nem olvasható .*, félretéve: .*"));
        EXPECT_TRUE(en || hu) << r.err;
        // With no line end at all, everything is removed; otherwise the line goes together with
        // its line end.
        r.err.erase(0, end == std::string::npos ? end : end + 1);
        // Both sides must agree: a Hungarian notice goes with a Hungarian message and an English
        // one with an English message. A mix of the two in one run fails here.
        EXPECT_EQ(hu, r.err == hungarian) << "the notice speaks the command's language: " << first;
        return r;
    };
    EXPECT_EQ(run({"profiles"}).err, hungarian);
    EXPECT_EQ(run({"--lang", "en", "profiles"}).err, english);  // --lang decides, the file is not read
    EXPECT_EQ(run({"profiles", "--lang"}).err, hungarian);         // a lone --lang is dropped; the file decides
    // The variable is stronger than the file, and the full name of a language works as well as its
    // short form. The next call shows that an empty variable counts as not set.
    EXPECT_EQ(run({"profiles"}, {{"VORDA_LANG", "english"}}).err, english);
    EXPECT_EQ(run({"profiles"}, {{"VORDA_LANG", ""}}).err, hungarian);
    EXPECT_EQ(run({"--lang", "hu", "profiles"}).err, hungarian);
    EXPECT_EQ(run({"profiles"}, {{"VORDA_LANG", "Magyar"}}).err, hungarian);
}

TEST(CliCommandLine, CorruptConfigSetAsideIsToldOnce) {
    User u;
    write_text(u.home() / "config.json", "{\"version\": 2, \"profiles\": [");
    auto list = u.run({"profiles", "list"});
    EXPECT_EQ(list.exit_code, 0);
    // The message that there are no profiles goes to standard error, so a script that reads the
    // list gets an empty one.
    EXPECT_EQ(list.out, "");
    std::smatch m;
    // The group catches the notice without "Warning: ", since that exact text has to be found in
    // the log as well.
    ASSERT_TRUE(std::regex_match(list.err, m, std::regex("Warning: (config\\.json cannot be read \\(config\\.json is corrupt: "
                                                          "[^\n]*\\), set aside: [^\n]*config\\.json\\.broken-[0-9-]+)\n"
                                                          "No profiles yet\\. [^\n]*\n")))
        << list.err;
    // The warning is the log's own line.
    EXPECT_NE(u.log().find(m[1].str()), std::string::npos) << u.log();
    // The file was moved once: the next command has nothing to tell.
    auto again = u.run({"profiles", "list"});
    EXPECT_EQ(again.err, "No profiles yet. To join: vorda-cli join <invite code>\n");
}

TEST(CliCommandLine, OutsideTextReachesTheTerminalWithoutControlCharacters) {
    User u;
    // The UTF-8 form of U+FFFD, the replacement character, which is shown in place of each control
    // character.
    const std::string r = "\xEF\xBF\xBD";
    // The name is valid JSON, but it contains an escape character and a line feed. Printed as it
    // is, it would clear the screen and add a line that looks like another profile.
    const std::string config = R"({"version": 2, "profiles": [{"id": "a1b2c3d4", "name": "Evil\u001b[2J\nfake line",
        "kind": {"type": "managed"}, "path": ")" + (u.root() / "p").string() + R"(", "allow_write": true,
        "keep_local": [], "custom_args": "", "created": "2024-01-01T00:00:00+00:00"}], "active_profile": "a1b2c3d4"})";
    write_text(u.home() / "config.json", config);
    auto list = u.run({"profiles", "list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("Evil" + r + "[2J" + r + "fake line"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
    // One profile gives one line. A second line end would mean that the one in the name got
    // through.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << list.out;
    // The file keeps the name as it is.
    EXPECT_EQ(read_text(u.home() / "config.json"), config);

    auto unknown = u.run({"mods", "--profile", "x\x1b]0;title\x07\ny"});
    EXPECT_EQ(unknown.exit_code, 1);
    // Text from the command line is treated like text from a file. The escape, the bell and the
    // line feed each become one replacement character, the last two side by side.
    EXPECT_EQ(unknown.err, "Error: No such profile: x" + r + "]0;title" + r + r + "y (vorda-cli profiles list)\n");
}

TEST(CliCommandLine, ProfilesLifecycleAndQuestionsWithoutTerminal) {
    User u;
    ASSERT_EQ(u.run({"profiles", "create", "  Friday  ", "--no-bepinex"}).exit_code, 0);
    ASSERT_EQ(u.run({"profiles", "create", "Second", "--no-bepinex"}).exit_code, 0);
    auto list = u.run({"profiles", "list"});
    ASSERT_EQ(list.exit_code, 0);
    // Both profiles are listed in the order they were made, the first without the spaces typed
    // around its name. The star marks the active one, which is the profile created last.
    EXPECT_TRUE(std::regex_search(list.out, std::regex("^  [0-9a-f]{8}  Friday  \\[own\\]  .*\n\\* [0-9a-f]{8}  Second  \\[own\\]  ")))
        << list.out;
    auto rename = u.run({"profiles", "rename", "friday", "  Weekend "});
    // The message repeats the new name as it was typed, spaces included, while the stored name has
    // none, as the next command shows. Profiles are found without regard to capitals.
    EXPECT_EQ(rename.out, "Renamed:   Weekend \n");
    auto select = u.run({"profiles", "select", "weekend"});
    EXPECT_EQ(select.out, "Selected: Weekend\n");
    // Makes the profile that is about to be removed the active one, so the removal also has to
    // choose a new active profile.
    ASSERT_EQ(u.run({"profiles", "select", "Second"}).exit_code, 0);

    auto ask = u.run({"profiles", "remove", "Second"});
    EXPECT_EQ(ask.exit_code, 1);
    EXPECT_EQ(ask.out, "");
    EXPECT_EQ(ask.err,
              "Error: Remove the profile “Second” from the list? (The files will be kept.) – no terminal to ask on; if you are "
              "sure, run it again with -y.\n");
    auto removed = u.run({"profiles", "remove", "Second", "--files", "-y"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Deleted: Second\n");
    EXPECT_TRUE(std::regex_search(u.run({"profiles"}).out, std::regex("^\\* [0-9a-f]{8}  Weekend  "))) << "first becomes active";

    // Thunderstore cannot be reached: the profile stays, without BepInExPack.
    auto offline = u.run({"profiles", "create", "Offline"});
    // A failed BepInEx installation is only a warning: the profile was made and can be used, so
    // the command succeeds.
    EXPECT_EQ(offline.exit_code, 0);
    EXPECT_HAS(offline.out, "Created: Offline (");
    EXPECT_HAS(offline.err, "Warning: BepInEx installation failed: ");
    EXPECT_EQ(offline.out.find("BepInEx installed"), std::string::npos);
    // No pack version may be recorded for it, or the program would later take BepInEx for
    // installed.
    EXPECT_EQ(read_text(u.home() / "config.json").find("bepinex_pack\": \""), std::string::npos);

    auto unknown = u.run({"mods", "--profile", "Nobody"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, "Error: No such profile: Nobody (vorda-cli profiles list)\n");

    auto status = u.run({"status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.err, "Error: This profile is not linked to a modpack (vorda-cli join … or publish …)\n");
}

// One home used from three zones in turn (travel, a cron job set up in UTC):
// every listing, in every zone, puts the snapshot taken last first, though
// the ids are local times that read the other way round.
TEST(CliCommandLine, SnapshotsTakenInThreeZonesListByWhenTheyWereTaken) {
    User u;
    ASSERT_EQ(u.run({"profiles", "create", "Trip", "--no-bepinex"}).exit_code, 0);
    write_text(only_profile_dir(u) / "BepInEx/config/a.cfg", "v1");
    // At noon UTC the local times are 17:45 in Kathmandu, 7:00 in New York in winter and 12:00 in
    // UTC. Sorted by id, the first snapshot would come out on top, although the one in UTC was
    // taken last. The order of the zones is chosen to make that difference.
    const std::vector<std::string> zones = {"Asia/Kathmandu", "America/New_York", "UTC"};
    std::vector<std::string> taken;
    for (const std::string& zone : zones) {
        auto take = u.run({"snapshot", "take", zone}, "", {{"TZ", zone}});
        ASSERT_EQ(take.exit_code, 0) << take.err;
        // Position 16 is the end of "Snapshot taken: ", as in the test of the snapshot commands.
        taken.push_back(take.out.substr(16, take.out.find(' ', 16) - 16));
    }
    for (const std::string& zone : zones) {
        auto list = u.run({"snapshot", "list"}, "", {{"TZ", zone}});
        ASSERT_EQ(list.exit_code, 0) << list.err;
        std::vector<std::string> listed;
        for (size_t line = 0; line < 3; ++line) listed.push_back(first_word_of_line(list.out, line));
        // The newest first, which is the order of taking turned round, and the same in whichever
        // zone the list is printed.
        EXPECT_EQ(listed, (std::vector<std::string>{taken[2], taken[1], taken[0]})) << zone << "\n" << list.out;
    }
}

// A config.json left in place (not UTF-8, a newer version's) is named on
// standard error by every command, so "No profiles yet" is not read as the truth;
// a profile that could not be recorded leaves no folder behind.
TEST(CliCommandLine, AConfigLeftInPlaceIsToldAndNothingIsMadeBesideIt) {
    // Each row has a file that cannot be used but is not damaged in the ordinary sense, and a part
    // of the reason that must be told. The text is a std::string because the file is later
    // compared with it byte for byte.
    struct Row {
        const char* what;
        std::string text;
        const char* told;
    } rows[] = {
        {"not UTF-8", "{\"version\": 2, \"profiles\": [], \"x\": \"\xff\"}", "stream did not contain valid UTF-8"},
        {"newer version", R"({"version": 9})", "written by a newer VORDA version"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new home for each row, so that nothing from the first can hide a fault in the second.
        User u;
        write_text(u.home() / "config.json", r.text);
        for (std::vector<std::string> args : {std::vector<std::string>{"profiles", "list"},
                                              std::vector<std::string>{"status"}}) {
            auto run = u.run(args);
            EXPECT_NE(run.err.find("Warning: config.json cannot be used and is left unchanged: "), std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find(r.told), std::string::npos) << run.err;
        }
        auto create = u.run({"profiles", "create", "Friday", "--no-bepinex"});
        EXPECT_EQ(create.exit_code, 1) << create.out;
        EXPECT_EQ(create.out.find("Created"), std::string::npos) << create.out;
        fs::path profiles = u.home() / "data" / "profiles";
        // The folder for the profiles may have been made or not. What counts is that no profile
        // folder is left in it, since no settings would ever point to it.
        EXPECT_TRUE(!fs::exists(profiles) || fs::is_empty(profiles)) << "an orphan folder was left";
        EXPECT_EQ(read_text(u.home() / "config.json"), r.text);
    }
}

// Every change over a config.json of a newer version is refused with one
// text, the one the warning at the start names, before any profile is looked
// up in the empty configuration the start fell back to.
TEST(CliCommandLine, EveryChangeOverANewerConfigIsRefusedWithOneText) {
    User u;
    // The file does have a profile called A. A command that searched the empty settings first
    // would say that there is no such profile, which would be misleading.
    const std::string newer =
        R"({"version": 3, "profiles": [{"id": "aaaaaaaa", "name": "A", "kind": {"type": "folder"}, "path": "/a"}]})";
    write_text(u.home() / "config.json", newer);
    fs::create_directories(u.root() / "folder");
    const std::string text =
        "The settings were written by a newer VORDA version (version 3). Update the app! While this version runs, "
        "settings cannot be saved.";
    const std::vector<std::vector<std::string>> commands = {
        {"profiles", "create", "New", "--no-bepinex"},
        {"profiles", "import", "Copy", (u.root() / "folder").string()},
        {"profiles", "select", "A"},
        {"profiles", "rename", "A", "B"},
        {"profiles", "remove", "A", "-y"},
        {"settings", "set", "zoom", "1.5"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        auto run = u.run(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        // The same sentence appears twice, as a warning at the start and as the reason for the
        // refusal, and nothing else is printed.
        EXPECT_EQ(run.err, "Warning: config.json cannot be used and is left unchanged: " + text + "\nError: " + text + "\n");
        EXPECT_EQ(read_text(u.home() / "config.json"), newer);
    }
}

// config.json kept in another folder behind a link: every change goes into
// the file the link leads to, and the link stays.
TEST(CliCommandLine, AConfigBehindALinkIsChangedThroughIt) {
    User u;
    const fs::path kept = u.root() / "dotfiles" / "config.json";
    fs::create_directories(kept.parent_path());
    // At this moment the link leads nowhere; its folder exists, the file does not.
    fs::create_symlink(kept, u.home() / "config.json");
    // The link leads to no file yet: the first change makes it there.
    ASSERT_EQ(u.run({"profiles", "create", "Friday", "--no-bepinex"}).exit_code, 0);
    ASSERT_EQ(u.run({"profiles", "create", "Second", "--no-bepinex"}).exit_code, 0);
    auto select = u.run({"profiles", "select", "Friday"});
    EXPECT_EQ(select.out, "Selected: Friday\n") << select.err;
    EXPECT_EQ(u.run({"settings", "set", "zoom", "1.5"}).out, "Saved.\n");
    // Saving by renaming a new file over config.json would replace the link by a plain file, and
    // the one in the other folder would no longer follow. These two checks catch that.
    EXPECT_TRUE(fs::is_symlink(u.home() / "config.json"));
    EXPECT_EQ(fs::read_symlink(u.home() / "config.json"), kept);
    // The lock lies beside the link and not beside the file. Programs that use this home then meet
    // at the same lock, and the other folder stays free of extra files.
    EXPECT_TRUE(fs::exists(u.home() / "config.lock"));
    EXPECT_FALSE(fs::exists(kept.parent_path() / "config.lock"));
    const std::string text = read_text(kept);
    EXPECT_NE(text.find("\"name\": \"Friday\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\": \"Second\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"zoom\": 1.5"), std::string::npos) << text;
    // Owner read and write only, for the file behind the link too. The mask drops the special bits
    // from the comparison.
    EXPECT_EQ((fs::status(kept).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

// Behind another program's lock of a state file, the command says after a
// moment what it waits for, once, in the UI language, then goes on.
TEST(CliCommandLine, AWaitForAnotherProgramsLockIsTold) {
    User u;
    ASSERT_EQ(u.run({"profiles", "create", "Friday", "--no-bepinex"}).exit_code, 0);
    // Each row names the command, the lock file it needs and what it must say. An empty expected
    // output means that it is not checked for that row.
    struct Row {
        std::vector<std::string> args;
        const char* lock;
        std::string out;
        std::string told;
    } rows[] = {
        {{"settings", "set", "zoom", "1.5"}, "config.lock", "Saved.\n",
         "Waiting for config.json: another vorda program is changing it…\n"},
        {{"--lang", "hu", "schedule", "clear"}, "schedule.lock", "",
         "Várakozás erre: schedule.json – egy másik vorda program éppen módosítja…\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lock);
        // Made if it is not there yet, since the command may not have needed it before. O_CLOEXEC
        // matters: the lock belongs to the open file, and a copy inherited by the command would
        // keep it held after this side has closed its own.
        int fd = ::open((u.home() / r.lock).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        struct stat st {};
        // The kernel's list of locks names files by their inode, so it is read here for the thread
        // to look for.
        ASSERT_EQ(::fstat(fd, &st), 0);
        // The command tells of its wait before it blocks on the lock: the
        // lock is let go once the kernel lists it as blocked, however slowly
        // the command started.
        std::thread releaser([fd, inode = static_cast<unsigned long long>(st.st_ino)] {
            // A line in /proc/locks has the device and the inode joined by colons, with a space
            // after them. The colon before and the space after keep 123 from matching 4123 or
            // 1234.
            const std::string mark = ":" + std::to_string(inode) + " ";
            auto blocked = [&] {
                std::ifstream locks("/proc/locks");
                std::string line;
                while (std::getline(locks, line))
                    if (line.find("-> FLOCK") != std::string::npos && line.find(mark) != std::string::npos) return true;
                return false;
            };
            // After 60 s the lock is let go in any case. A command that never gets to wait then
            // fails the checks, and does not leave the test hanging.
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!blocked() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(fd);
        });
        auto run = u.run(r.args);
        // The thread uses the descriptor of this row, so it has to end before the next row opens
        // another.
        releaser.join();
        EXPECT_EQ(run.exit_code, 0) << run.err;
        if (!r.out.empty()) EXPECT_EQ(run.out, r.out);
        EXPECT_NE(run.err.find(r.told), std::string::npos) << run.err;
        // The first and the last place found are the same, so the notice appears exactly once.
        EXPECT_EQ(run.err.find(r.told), run.err.rfind(r.told)) << "told once: " << run.err;
    }
    // Without a wait nothing is said.
    EXPECT_EQ(u.run({"settings", "set", "zoom", "2"}).err, "");
}

// The start-up's migration asks for config.lock only when it has a profile
// path to rewrite. Behind another program's lock a command with nothing to
// migrate answers at once; one with a path to rewrite says what it waits
// for, goes on after a bounded wait and leaves the rewrite to the next start.
TEST(CliCommandLine, TheStartUpMigrationNeverHoldsACommandAtTheDoor) {
    User u;
    // Without VORDA_HOME the programs use the per-user folders, and migrate.
    const std::vector<std::pair<std::string, std::optional<std::string>>> per_user = {{"VORDA_HOME", std::nullopt}};
    // With the XDG variables taken out, the settings, the data and the cache lie in their usual
    // places below HOME, and these paths follow from that.
    const fs::path config_dir = u.user_home() / ".config" / "vorda";
    const fs::path former_profile = u.user_home() / ".local" / "share" / "brevik" / "profiles" / "friday";
    const fs::path current_profile = u.user_home() / ".local" / "share" / "vorda" / "profiles" / "friday";
    const fs::path log = u.user_home() / ".cache" / "vorda" / "vorda.log";
    auto config_with_path = [](const fs::path& path) {
        return R"({"version": 2, "profiles": [{"id": "a1b2c3d4", "name": "Friday", "kind": {"type": "managed"}, "path": ")" +
               path.string() + R"(", "allow_write": true, "keep_local": [], "custom_args": "",
               "created": "2024-01-01T00:00:00+00:00"}], "active_profile": "a1b2c3d4"})";
    };
    const std::string waiting = "Waiting for config.json: another vorda program is changing it…\n";

    fs::create_directories(config_dir);
    // This lock is held during the first two commands. They run on this same thread, so no one can
    // release it meanwhile, and a command that waited without a limit would not return by itself.
    int fd = ::open((config_dir / "config.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    // Nothing to migrate: the lock held all along is never asked for.
    fs::create_directories(current_profile);
    write_text(config_dir / "config.json", config_with_path(current_profile));
    auto plain = u.run({"profiles", "list"}, "", per_user);
    // A command stuck on the lock would show up here as timed out.
    EXPECT_FALSE(plain.timed_out);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_NE(plain.out.find("Friday"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err.find(waiting), std::string::npos) << plain.err;

    // A former profile path to rewrite: the wait is told and bounded; the
    // folders move, config.json is left for the next start, and the log says so.
    fs::remove_all(current_profile.parent_path().parent_path());
    // The new place was removed just before and the old one is made, so the data looks as it did
    // before the move and there is something to migrate.
    fs::create_directories(former_profile);
    const std::string former_config = config_with_path(former_profile);
    write_text(config_dir / "config.json", former_config);
    auto held = u.run({"profiles", "list"}, "", per_user);
    EXPECT_FALSE(held.timed_out);
    EXPECT_EQ(held.exit_code, 0) << held.err;
    EXPECT_NE(held.err.find(waiting), std::string::npos) << held.err;
    EXPECT_EQ(held.err.find(waiting), held.err.rfind(waiting)) << "told once: " << held.err;
    EXPECT_TRUE(fs::is_directory(current_profile));
    // The folder is already in its new place while the settings still name the old one. The
    // command works all the same, and the file must be byte for byte what it was.
    EXPECT_EQ(read_text(config_dir / "config.json"), former_config);
    EXPECT_NE(read_text(log).find("Migration: cannot rewrite profile paths: another vorda program is changing "
                                  "config.json; the paths are rewritten at the next start: Cannot lock: "),
              std::string::npos)
        << read_text(log);

    // The next start, with the lock free, makes the rewrite.
    ::close(fd);
    auto next = u.run({"profiles", "list"}, "", per_user);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find(waiting), std::string::npos) << next.err;
    // Now the new path stands in the file. Together with the log line below it shows that the
    // put-off step was made up for and not forgotten.
    EXPECT_NE(read_text(config_dir / "config.json").find(current_profile.string()), std::string::npos);
    EXPECT_NE(read_text(log).find("Migration: profile path rewritten: " + former_profile.string() + " → " +
                                  current_profile.string()),
              std::string::npos);
}

// Text that is not UTF-8 would make config.json (or a snapshot's record)
// unreadable for every program: each such argument is refused before the
// command does anything, and the file goes on loading.
TEST(CliCommandLine, ArgumentsThatAreNotUtf8AreRefusedBeforeAnythingIsDone) {
    User u;
    ASSERT_EQ(u.run({"profiles", "create", "Friday", "--no-bepinex"}).exit_code, 0);
    // Every refused command is compared with this copy, so even a rewrite with the same meaning
    // would be noticed.
    const std::string config = read_text(u.home() / "config.json");
    const std::string r = "\xEF\xBF\xBD";
    // The second field is the text as the refusal shows it. A broken sequence becomes one
    // replacement character, even the three bytes ED A0 80 and the two bytes C0 AF. For an option
    // the message names the option too, in the same form whether it was written with a space or
    // with "=".
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"profiles", "create", "bad\xff" "name", "--no-bepinex"}, "bad" + r + "name"},
        {{"profiles", "import", "Imp\xc3", (u.root() / "somewhere").string()}, "Imp" + r},
        {{"profiles", "rename", "Friday", "Fri\xe9" "day"}, "Fri" + r + "day"},
        {{"settings", "set", "update-repo", "owner/\xff"}, "owner/" + r},
        {{"snapshot", "take", "before \xed\xa0\x80 update"}, "before " + r + " update"},
        {{"snapshot", "take", "--", "\xc0\xaf"}, r},
        {{"join", "code", "--new", "New\xff"}, "--new New" + r},
        {{"mods", "--profile=Fri\xff"}, "--profile Fri" + r},
    };
    for (const auto& c : cases) {
        auto run = u.run(c.args);
        // Status 1 and not 2: the form of the command is right, only its text cannot be used, so
        // the help is not printed either.
        EXPECT_EQ(run.exit_code, 1) << c.shown;
        EXPECT_EQ(run.out, "") << c.shown;
        EXPECT_EQ(run.err, "Error: Not valid UTF-8: " + c.shown + "\n") << c.shown;
        EXPECT_EQ(read_text(u.home() / "config.json"), config) << c.shown;
    }
    // Nothing was made on the way: no profile folder, no snapshot.
    EXPECT_EQ(std::distance(fs::directory_iterator(u.home() / "data" / "profiles"), fs::directory_iterator()), 1);
    // Two of the refused commands would take a snapshot, and the folder must not even have been
    // made.
    EXPECT_FALSE(fs::exists(u.home() / "data" / "snapshots"));
    auto list = u.run({"profiles", "list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_NE(list.out.find("Friday"), std::string::npos) << list.out;
    EXPECT_EQ(list.err, "");
    // In Hungarian the refusal is translated too.
    auto hu = u.run({"--lang", "hu", "profiles", "create", "x\xff"});
    EXPECT_EQ(hu.exit_code, 1);
    EXPECT_EQ(hu.err, "Error: Nem érvényes UTF-8: x" + r + "\n");
}

// A logout that finds credentials.json damaged sets it aside and cannot take
// the login out of the copy: it says where the copy is and never "Logged out".
TEST(CliCommandLine, ALogoutOverADamagedTokenFileSaysTheLoginMayRemain) {
    User u;
    // The text breaks off in the middle, as after an interrupted write. The login is still
    // readable in it, which is why the user has to be told about the copy.
    const std::string damaged =
        R"({"https://git.example": {"server": "https://git.example", "kind": "token", "access": "tok-secret", "log)";
    write_text(u.home() / "credentials.json", damaged);
    auto logout = u.run({"logout", "https://git.example/"});
    EXPECT_EQ(logout.exit_code, 1);
    EXPECT_EQ(logout.out, "");
    std::smatch m;
    // The group catches the path of the copy. It must be complete, because the user is asked to
    // delete that very file and the test opens it next.
    ASSERT_TRUE(std::regex_match(logout.err, m, std::regex("Error: credentials\\.json could not be read and was set aside at "
                                                            "([^\n]*credentials\\.json\\.broken-[0-9-]+); it may still hold "
                                                            "the login to https://git\\.example: delete that file yourself\n")))
        << logout.err;
    EXPECT_EQ(read_text(m[1].str()), damaged) << "the copy is kept as it was";
    EXPECT_FALSE(fs::exists(u.home() / "credentials.json"));
}

// holds.json, webhooks.json or schedule.json damaged: a change sets it aside
// and says so on standard error; the fresh file does not pretend the old
// entries are gone without a word.
TEST(CliCommandLine, BrokenStateFileIsSetAsideWithAWarning) {
    User u;
    ASSERT_EQ(u.run({"profiles", "create", "Friday", "--no-bepinex"}).exit_code, 0);
    // The comma before the last bracket makes this invalid JSON, although the entry in it is
    // complete and easy to read for a person.
    const std::string damaged = "{\"00000000\": {\"at\": \"2026-11-06T18:00:00+01:00\", \"message\": \"\"},}";
    write_text(u.home() / "schedule.json", damaged);
    auto clear = u.run({"schedule", "clear"});
    EXPECT_EQ(clear.exit_code, 0) << clear.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(clear.err, m, std::regex("Warning: [^\n]*schedule\\.json could not be read; kept it as "
                                                           "([^\n]*schedule\\.json\\.broken-[0-9-]+)\n")))
        << clear.err;
    EXPECT_EQ(read_text(m[1].str()), damaged);
    // The notice also goes to the log, so it can be found later even if no one read the terminal.
    EXPECT_NE(u.log().find("schedule.json could not be read; kept it as "), std::string::npos);

    // In Hungarian the notices are Hungarian, the system's own detail aside;
    // the log keeps its English line.
    write_text(u.home() / "schedule.json", damaged);
    // The first run left a sound file or none, so the damaged text had to be written again for
    // this one.
    auto hu = u.run({"--lang", "hu", "schedule", "clear"});
    EXPECT_EQ(hu.exit_code, 0) << hu.err;
    EXPECT_TRUE(std::regex_search(hu.err, std::regex("Figyelem: a\\(z\\) [^\n]*schedule\\.json nem olvasható; megtartva ezen a "
                                                     "néven: [^\n]*schedule\\.json\\.broken-[0-9-]+\n")))
        << hu.err;
    write_text(u.home() / "config.json", "{\"version\": 2, \"profiles\": [");
    auto config = u.run({"--lang", "hu", "profiles", "list"});
    EXPECT_TRUE(std::regex_search(config.err, std::regex("^Figyelem: a config\\.json nem olvasható \\(config\\.json is corrupt: "
                                                         "[^\n]*\\), félretéve: [^\n]*config\\.json\\.broken-[0-9-]+\n")))
        << config.err;
    // The command ran in Hungarian, but its log line is in English, so a log can be read by
    // someone who does not know the user's language.
    EXPECT_NE(u.log().find("config.json cannot be read (config.json is corrupt"), std::string::npos);
}

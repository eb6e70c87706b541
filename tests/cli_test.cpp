// The command-line program's parser, value readers, terminal routines,
// profile selection and config edits, exercised in-process.
#include <gtest/gtest.h>

#include "lib/retry.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "bin/cli/args.hpp"
#include "bin/cli/commands.hpp"
#include "bin/cli/context.hpp"
#include "bin/cli/terminal.hpp"
#include "config/config.hpp"
#include "config/config_edit.hpp"
#include "manifest/manifest.hpp"
#include "push/discord.hpp"
#include "remote/remote.hpp"

#include "pull/pull.hpp"
#include "push/push.hpp"
#include "lib/fsutil.hpp"
#include "fakes/fake_discord.hpp"
#include "fakes/fake_forge.hpp"
#include "lib/i18n.hpp"
#include "profiles/profiles.hpp"
#include "profiles/snapshots.hpp"
#include "schedule/schedule.hpp"
#include "scope/scope.hpp"
#include "support/fd_redirect.hpp"
#include "support/config_file_states.hpp"
#include "support/config_helpers.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::testing::TempHome;
using vorda::testing::read_text;
using vorda::testing::write_text;

namespace {

// Gives the outermost message alone, without the causes behind it. Tests that care about the whole
// chain use full() instead.
std::string error_text(const CliError& e) { return e.error.message(); }

using vorda::testing::FdRedirect;

// Standard input fed from the given bytes, seen as a terminal or not.
class FakeStdin {
public:
    // Members are initialised in the order they are declared, whatever the order here: the file is
    // filled before the redirect opens it for reading. The lambda copies `terminal`, so it stays
    // valid after the constructor returns.
    FakeStdin(const std::string& bytes, bool terminal)
        : file_(dir_ / "stdin"), write_(write_file(file_, bytes)), redirect_(STDIN_FILENO, file_, O_RDONLY) {
        set_stdin_terminal_check([terminal] { return terminal; });
    }
    // The terminal check is one setting for the whole process. Without this reset, later tests
    // would go on getting this object's answer.
    ~FakeStdin() { set_stdin_terminal_check({}); }

private:
    // Returns a value only so that it can initialise a member, which puts the write inside the
    // initialiser list.
    static bool write_file(const std::filesystem::path& p, const std::string& bytes) {
        write_text(p, bytes);
        return true;
    }
    vorda::testing::TempDir dir_;
    std::filesystem::path file_;
    // Its place matters, its value does not: it must stay between `file_` and `redirect_`. Below
    // `redirect_`, the redirect would try to open a file that does not exist yet.
    bool write_;
    FdRedirect redirect_;
};

// Collects what is written to standard error.
class CaptureStderr {
public:
    CaptureStderr() : file_(dir_ / "stderr"), redirect_(std::make_unique<FdRedirect>(STDERR_FILENO, file_, O_WRONLY | O_CREAT | O_TRUNC)) {}
    // Ends the capture before reading, so everything written has reached the file and gtest's own
    // messages go to the real standard error again. Output after the first call is no longer
    // collected.
    std::string text() {
        redirect_.reset();
        return read_text(file_);
    }

private:
    vorda::testing::TempDir dir_;
    std::filesystem::path file_;
    // Held by pointer so that text() can end the redirect while the object, and the folder with
    // the file, live on.
    std::unique_ptr<FdRedirect> redirect_;
};

}  // namespace

// ---- Parsing ----

TEST(CliParse, OptionsAndPositionals) {
    // An option that takes a value swallows the next word whatever it looks like: `--yes` becomes
    // the profile's name, and the yes flag stays unset.
    auto a = parse_cli_words({"--profile", "--yes", "status"});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->positionals, std::vector<std::string>{"status"});
    EXPECT_EQ(option_value(a->options, "profile"), "--yes");
    EXPECT_FALSE(has_flag(a->options, "yes"));

    // The address behind `--token` is not taken as the token. It stays a positional, and the
    // option only records that the token comes from standard input.
    auto b = parse_cli_words({"login", "--token", "https://git.example.com/"});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->positionals, (std::vector<std::string>{"login", "https://git.example.com/"}));
    EXPECT_EQ(b->options.at("token").kind, OptionValue::Kind::ReadStdin);

    // Everything behind `--` is positional, even words that are flags elsewhere; the `-y` in front
    // of it still counts as a flag.
    auto c = parse_cli_words({"-y", "x", "--", "--files", "-h", "-y"});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->positionals, (std::vector<std::string>{"x", "--files", "-h", "-y"}));
    EXPECT_TRUE(has_flag(c->options, "yes"));
    EXPECT_FALSE(has_flag(c->options, "help"));

    // A lone dash, unknown short options and an empty word all pass as positionals. Values are
    // stored as text without being judged: `-3` is kept here and refused only when
    // option_positive_int reads it. `--read-token` does not swallow the `-y` behind it.
    auto d = parse_cli_words({"-", "-x", "-yes", "", "--token=-", "--page=+7", "--page", "-3", "--read-token", "-y"});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->positionals, (std::vector<std::string>{"-", "-x", "-yes", ""}));
    EXPECT_EQ(d->options.at("token").kind, OptionValue::Kind::ReadStdin);
    EXPECT_EQ(option_value(d->options, "page"), "-3");  // the later value wins
    EXPECT_EQ(d->options.at("read-token").kind, OptionValue::Kind::ReadStdin);
    EXPECT_TRUE(has_flag(d->options, "yes"));

    // The dash belongs to `--read-token` and must not turn up as a positional, where the command
    // would see an unexpected argument.
    auto e = parse_cli_words({"invite", "--read-token", "-"});
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->positionals, std::vector<std::string>{"invite"});
}

TEST(CliParse, Refusals) {
    const std::string token_msg =
        "Never put the token on the command line: put `-` after --{n} (--{n} -) and give the token on standard input.";
    // The option's name stands twice in the message, so both places have to be filled in.
    auto token_text = [&](const std::string& n) { return fill_placeholder(token_msg, "{n}", n); };
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"--yes=1"}, "The --yes flag takes no value."},
        {{"status", "--lang=hu"}, "Unknown option: --lang"},
        {{"--frobnicate", "--help"}, "Unknown option: --frobnicate"},
        {{"history", "--page"}, "Missing value: --page"},
        {{"login", "--token="}, token_text("token")},
        {{"login", "--token=abc"}, token_text("token")},
        {{"invite", "--read-token", "secret"}, token_text("read-token")},
        {{"login", "--token", ""}, token_text("token")},
    };
    for (auto& c : cases) {
        auto r = parse_cli_words(c.words);
        ASSERT_FALSE(r.ok()) << c.words.front();
        // Each refusal counts as a usage error. The message for a token given as text is the same
        // for `--token=abc` as for `--token=`, so the secret itself is never echoed.
        EXPECT_TRUE(r.error().is_usage());
        EXPECT_EQ(error_text(r.error()), c.message);
    }
}

// Zero can mark the refused rows because zero is itself refused. The limit is that of 32 bits:
// 4294967295 passes, and 4294967296 must be refused rather than wrap round to 0.
TEST(CliParse, PositiveIntegerOption) {
    struct Case {
        std::string text;
        uint32_t value;  // 0: refused
    } cases[] = {{"1", 1}, {"+7", 7}, {"4294967295", 4294967295u}, {"0", 0}, {"-3", 0}, {"abc", 0},
                 {"", 0},  {"+", 0},  {"-", 0},                    {"4294967296", 0}, {"12a", 0}, {"++1", 0}};
    for (const auto& c : cases) {
        CliOptions o;
        o["page"] = OptionValue{OptionValue::Kind::Value, c.text};
        auto r = option_positive_int(o, "page");
        if (c.value) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(r.value(), c.value);
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(error_text(r.error()), "--page: expected a positive integer, not " + c.text);
        }
    }
    // An option that was not given is no error and counts as 1, so callers need no separate case
    // for it.
    auto absent = option_positive_int(CliOptions{}, "page");
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(absent.value(), 1u);
}

// The usage text is looked up whole, so any change to the English text must
// be carried into its Hungarian entry, line for line.
TEST(CliUsage, HungarianTextFollowsTheEnglishLineForLine) {
    // The language is a setting of the whole process. It goes back to English before the first
    // assertion, since a failing ASSERT leaves the test at once.
    set_ui_language(UiLanguage::Hungarian);
    std::string hu(tr(kUsageText));
    set_ui_language(UiLanguage::English);
    ASSERT_NE(hu, kUsageText);
    EXPECT_EQ(hu.rfind("Használat: vorda-cli", 0), 0u);
    // Empty lines and the piece behind the last line break are kept: "a\n" gives "a" and "". The
    // counts therefore also differ when one text lacks the final line break.
    auto lines = [](std::string_view s) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1)
            out.emplace_back(s.substr(start, nl - start));
        out.emplace_back(s.substr(start));
        return out;
    };
    auto en_lines = lines(kUsageText);
    auto hu_lines = lines(hu);
    ASSERT_EQ(hu_lines.size(), en_lines.size());
    // Command lines begin with the same command words in both languages.
    for (size_t i = 0; i < en_lines.size(); ++i) {
        // Only indented lines are command lines. For "  status …" the search from column 2 finds
        // the blank behind the word, so "  status" is compared. A deeper indented line has a blank
        // at column 2 already, and only its indent is compared; a line without a further blank is
        // compared whole.
        if (en_lines[i].rfind("  ", 0) != 0) continue;
        auto word_end = en_lines[i].find(' ', 2);
        EXPECT_EQ(hu_lines[i].substr(0, word_end), en_lines[i].substr(0, word_end)) << en_lines[i];
    }
    EXPECT_NE(hu.find("download-limit"), std::string::npos);
}

TEST(CliRules, CommandLineChecks) {
    struct Case {
        std::vector<std::string> words;
        std::string message;  // empty: accepted
    } cases[] = {
        {{"status"}, ""},
        {{"status", "now"}, "Unexpected argument: now"},
        {{"frob"}, "Unknown command: frob"},
        {{"profiles"}, ""},
        {{"profiles", "rename", "x"}, "Missing: the new name"},
        {{"profiles", "rename"}, "Missing: the profile"},
        {{"profiles", "import", "a"}, "Missing: the source folder"},
        {{"profiles", "create", "a", "--files"}, "The --files flag cannot be used here."},
        {{"profiles", "create", "a", "--no-bepinex"}, ""},
        {{"profiles", "nuke"}, "Unknown profiles command: nuke"},
        {{"verify", "--tail", "3", "--create"}, "The --create flag cannot be used here."},
        {{"join", "code", "folder", "--new", "x"}, "Give only one of: --new, --profile, --from-gale or a folder."},
        {{"join", "code", "--profile", "p", "--from-gale", "g"}, "Give only one of: --new, --profile, --from-gale or a folder."},
        {{"join", "code", "--name", "x"}, "--name can only be used with --from-gale (for a new profile: --new <name>)."},
        {{"join"}, "Missing: the invite code"},
        {{"login"}, "Missing: the server address"},
        {{"login", "HTTPS://git.example.com"}, "The server address must start with http:// or https://: HTTPS://git.example.com"},
        {{"login", "https://git.example.com/"}, ""},
        {{"whoami", "ftp://x", "--server", "https://a"}, "The server address must start with http:// or https://: ftp://x"},
        {{"logout", "--server", "nope"}, "The server address must start with http:// or https://: nope"},
        {{"publish", "--repo", "r"}, "Missing: --owner <user or organization>"},
        {{"publish", "--owner", " ", "--repo", "r"}, "Missing: --owner <user or organization>"},
        {{"publish", "--owner", "o"}, "Missing: --repo <repo name>"},
        {{"invite", "tok"}, "Do not give the read token on the command line: invite --read-token - (reads standard input)."},
        {{"webhook"}, "Missing: set, clear or test"},
        {{"webhook", "ping"}, "Unknown webhook command: ping (set, clear, test)"},
        {{"schedule"}, "schedule show | set \"<YYYY-MM-DD HH:MM>\" [\"<message>\"] | clear | run"},
        {{"schedule", "set"}, "Missing: the time (YYYY-MM-DD HH:MM)"},
        {{"schedule", "set", "2030-01-01 10:00", "msg"}, ""},
        {{"history", "--page", "0"}, "--page: expected a positive integer, not 0"},
        {{"ts"}, "Missing: ts command (search, install, install-file, changelog, remove, toggle)"},
        {{"ts", "search", "a", "b", "c", "d"}, ""},
        {{"ts", "install", "BepInEx"}, "Expected Ns-Name or Ns-Name-version, got: BepInEx"},
        {{"ts", "toggle", "A-B"}, "Missing: on or off"},
        {{"ts", "toggle", "A-B", "ON"}, "Expected on or off, got: ON"},
        {{"ts", "fly"}, "Unknown ts command: fly"},
        {{"ts", "install-file"}, "Missing: the mod's zip file"},
        {{"ts", "install-file", "mod.zip", "-y"}, ""},
        {{"ts", "changelog"}, "Missing: the mod (Ns-Name)"},
        {{"ts", "changelog", "BepInEx"}, "Expected Ns-Name or Ns-Name-version, got: BepInEx"},
        {{"ts", "changelog", "A-B"}, ""},
        {{"launch", "--steam-options"}, ""},
        {{"launch", "--steam-options", "--vanilla"}, "The --vanilla flag cannot be used here."},
        {{"launch", "--dry-run", "--steam-options"}, "The --dry-run flag cannot be used here."},
        {{"diag"}, "Missing: the output .zip file"},
        {{"logs", "--tail", "0"}, "--tail: expected a positive integer, not 0"},
        {{"snapshot"}, "snapshot list | take [<label>] | restore <id> | delete <id>"},
        {{"snapshot", "restore"}, "Missing: the snapshot id (snapshot list)"},
        {{"settings", "set", "language", "hu"},
         "Unknown setting: language (check-on-start, game-dir, zoom, update-repo, download-limit)"},
        {{"settings", "set", "mcp_autostart", "on"},
         "Unknown setting: mcp_autostart (check-on-start, game-dir, zoom, update-repo, download-limit)"},
        {{"settings", "set", "zoom", "9"}, "Zoom must be a number between 0.5 and 3.0."},
        {{"settings", "set", "zoom"}, "Missing: the value"},
        {{"settings", "show"}, "Unknown settings command: show"},
        {{"rollback"}, "Missing: the commit id (vorda-cli history)"},
    };
    for (auto& c : cases) {
        auto args = parse_cli_words(c.words);
        // A row the parser refuses belongs in the Refusals test above; here it would never reach
        // the rules.
        ASSERT_TRUE(args.ok()) << c.words.front();
        auto r = check_command_rules(args.value());
        if (c.message.empty()) {
            EXPECT_TRUE(r.ok()) << c.words.front() << ": " << (r.ok() ? "" : error_text(r.error()));
        } else {
            ASSERT_FALSE(r.ok()) << c.message;
            // All of these are mistakes in the command line, so each must be marked as a usage
            // error and not only carry the right text.
            EXPECT_TRUE(r.error().is_usage());
            EXPECT_EQ(error_text(r.error()), c.message);
        }
    }
}

// ---- Value readers ----

TEST(CliValues, OnOffAndPackageRefs) {
    // English and Hungarian words are both accepted without any language being set. A recognised
    // "off" is a successful result holding false, while "ON", "yes" or "1" is no result at all;
    // the third loop checks ok() for that reason.
    for (const char* w : {"on", "be", "true", "igen"}) EXPECT_TRUE(parse_on_off(w).value()) << w;
    for (const char* w : {"off", "ki", "false", "nem"}) EXPECT_FALSE(parse_on_off(w).value()) << w;
    for (const char* w : {"ON", "yes", "1", ""}) EXPECT_FALSE(parse_on_off(w).ok()) << w;

    // The last part is split off as the version only when there is one: "Ns-Name-1.2.3" gives
    // three parts, "Ns-Some Name" two and an empty version.
    auto full = parse_package_ref("Ns-Name-1.2.3");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->namespace_, "Ns");
    EXPECT_EQ(full->name, "Name");
    EXPECT_EQ(full->version, "1.2.3");
    auto bare = parse_package_ref("Ns-Some Name");  // the name part is not validated here
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->name, "Some Name");
    EXPECT_FALSE(bare->version);
    // No dash, nothing before it and nothing behind it: in each case one of the two required parts
    // is missing.
    for (const char* w : {"Name", "-Name", "Name-"}) {
        auto r = parse_package_ref(w);
        ASSERT_FALSE(r.ok()) << w;
        EXPECT_EQ(error_text(r.error()), std::string("Expected Ns-Name or Ns-Name-version, got: ") + w);
    }
}

TEST(CliValues, ZoomAndDownloadLimit) {
    // A decimal comma works like a point, and both ends of the range are allowed. "nan" and "inf"
    // are readable as floating-point numbers, so they need a refusal of their own. Blanks in front
    // are refused here, unlike in the download limit below.
    EXPECT_FLOAT_EQ(parse_zoom_value("1,5").value(), 1.5f);
    EXPECT_FLOAT_EQ(parse_zoom_value("0.5").value(), 0.5f);
    EXPECT_FLOAT_EQ(parse_zoom_value("3.0").value(), 3.0f);
    for (const char* v : {" 1.5", "0.49", "3.01", "nan", "inf", "abc", ""}) EXPECT_FALSE(parse_zoom_value(v).ok()) << v;

    // The limit is given in MB/s and kept in KiB/s: 2.5 × 1024 is 2560, and 0.1 × 1024 is 102.4,
    // kept as 102. A result of 0 means no limit, which "off" and "0" give. "0.0" is read as a
    // number instead and falls below the range. The unit may stand more than once, but only in
    // this spelling.
    struct Case {
        std::string text;
        uint64_t kib;
        std::string error;
    } cases[] = {
        {"0.1", 102, ""},
        {"500", 512000, ""},
        {" 2,5 MB/s ", 2560, ""},
        {"1MB/s", 1024, ""},
        {"1 MB/sMB/s", 1024, ""},
        {"OFF", 0, ""},
        {"0", 0, ""},
        {"0.0", 0, "The limit must be between 0.1 and 500 MB/s (or off)."},
        {"501", 0, "The limit must be between 0.1 and 500 MB/s (or off)."},
        {"5 mb/s", 0, "Not a speed in MB/s: 5 mb/s"},
        {"fast", 0, "Not a speed in MB/s: fast"},
    };
    for (auto& c : cases) {
        auto r = parse_download_limit(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(r.value(), c.kib) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(error_text(r.error()), c.error);
        }
    }
}

TEST(CliValues, ServerAddressAndOwnerRepo) {
    // Blanks and any number of closing slashes are removed, so the same server typed in different
    // ways is stored as one address.
    EXPECT_EQ(check_server_address("  https://git.example.com//  ").value(), "https://git.example.com");
    EXPECT_EQ(check_server_address("http://127.0.0.1:3000").value(), "http://127.0.0.1:3000");
    EXPECT_FALSE(check_server_address("http://").ok());  // normalised to "http:"
    EXPECT_FALSE(check_server_address("Https://git.example.com").ok());

    CliOptions o;
    o["owner"] = OptionValue{OptionValue::Kind::Value, " me "};
    o["repo"] = OptionValue{OptionValue::Kind::Value, "pack"};
    auto r = require_owner_and_repo(o);
    ASSERT_TRUE(r.ok());
    // The blanks round the owner are gone. Since trimming comes first, a value made only of blanks
    // counts as missing, as the rules table above shows.
    EXPECT_EQ(r->first, "me");
    EXPECT_EQ(r->second, "pack");
    o["owner"] = OptionValue{};  // given as a flag, without a value
    EXPECT_EQ(error_text(require_owner_and_repo(o).error()), "Missing: --owner <user or organization>");
}

// ---- Profiles and paths ----

namespace {
Profile named(std::string id, std::string name) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
}
}  // namespace

TEST(CliProfiles, SelectByIdThenExactThenFoldedName) {
    // Each entry sets a trap: two names differ only in case, the third is named like the first
    // one's id, and the fourth needs case folding beyond ASCII.
    std::vector<Profile> list = {named("aaaaaaaa", "Friday"), named("bbbbbbbb", "friday"), named("cccccccc", "aaaaaaaa"),
                                 named("dddddddd", "Árvíz")};
    // "Friday" comes first in the list and matches when case is ignored, yet the exact match
    // further down is chosen.
    EXPECT_EQ(select_profile(list, "friday").value().id, "bbbbbbbb");
    EXPECT_EQ(select_profile(list, "aaaaaaaa").value().id, "aaaaaaaa");  // an id wins over a name
    EXPECT_EQ(select_profile(list, "árvíz").value().id, "dddddddd");
    // Nothing matches exactly and two names match when case is ignored, so neither is picked; the
    // message lists both ids to choose from.
    auto amb = select_profile(list, "FRIDAY");
    ASSERT_FALSE(amb.ok());
    EXPECT_EQ(error_text(amb.error()),
              "Multiple profiles with this name: FRIDAY (aaaaaaaa, bbbbbbbb) – give the id instead.");
    auto none = select_profile(list, "Monday");
    ASSERT_FALSE(none.ok());
    EXPECT_FALSE(none.error().is_usage());
    EXPECT_EQ(error_text(none.error()), "No such profile: Monday (vorda-cli profiles list)");

    // An exact match does not settle it either when two profiles share the very same name.
    std::vector<Profile> twins = {named("11111111", "Same"), named("22222222", "Same")};
    EXPECT_EQ(error_text(select_profile(twins, "Same").error()),
              "Multiple profiles with this name: Same (11111111, 22222222) – give the id instead.");

    CliContext ctx;
    ctx.config.profiles = list;
    // The active id belongs to no profile in the list, as after a removal elsewhere. It is treated
    // as if nothing were selected.
    ctx.config.active_profile = "deadbeef";
    EXPECT_EQ(error_text(selected_profile(ctx, {}).error()), "No profile selected (vorda-cli profiles list / select / join …)");
    ctx.config.active_profile = "cccccccc";
    EXPECT_EQ(selected_profile(ctx, {}).value().id, "cccccccc");
}

TEST(CliPaths, AbsoluteAndSamePath) {
    vorda::testing::TempDir dir;
    // The working folder belongs to the whole process, so it is noted here and put back right
    // after the one call that depends on it.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The temporary folder may be reached through a symbolic link, while the working folder comes
    // back resolved; the expected path is resolved as well so that the two can match.
    auto canonical_dir = std::filesystem::canonical(dir.path());
    EXPECT_EQ(make_absolute_path("a/./b/../c"), canonical_dir / "a/c");
    std::filesystem::current_path(old);
    // Going up from the root stays at the root, and an empty path stays empty instead of turning
    // into the working folder.
    EXPECT_EQ(make_absolute_path("/.."), std::filesystem::path("/"));
    EXPECT_EQ(make_absolute_path(""), std::filesystem::path());

    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    // Existing paths are the same when their links lead to the same place. Paths that do not exist
    // can still be compared, and a closing slash makes no difference.
    EXPECT_TRUE(is_same_path(dir / "real", dir / "link"));
    EXPECT_TRUE(is_same_path(dir / "missing", (dir / "missing").string() + "/"));
    EXPECT_FALSE(is_same_path(dir / "real", dir / "missing"));
}

// ---- Terminal ----

TEST(CliTerminal, QuestionsWithoutTerminalOrWithYes) {
    {
        // Standard input is no terminal here, so this also shows that -y is looked at before the
        // terminal check that would refuse the question.
        FakeStdin in("y\n", false);
        auto r = ask_yes_no(true, "Go?");
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.value());
        // -y did not read standard input: the answer is still there.
        char c = 0;
        EXPECT_EQ(::read(STDIN_FILENO, &c, 1), 1);
        EXPECT_EQ(c, 'y');
    }
    FakeStdin in("y\n", false);
    auto r = ask_yes_no(false, "Go?");
    // Without a terminal the question is refused outright, not answered with no, so a script
    // learns that it needs -y. It is not a usage error: the command line itself was right.
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().is_usage());
    EXPECT_EQ(error_text(r.error()), "Go? – no terminal to ask on; if you are sure, run it again with -y.");
}

TEST(CliTerminal, AnswerWords) {
    // The answer is trimmed, its case ignored and the whole word compared, so "yess" is a no. An
    // empty line and the end of input are also a no, and the last line needs no line break to
    // count.
    struct Case {
        std::string input;
        bool yes;
    } cases[] = {{"Y\n", true},  {"  YES \n", true}, {"I\n", true}, {"igen\n", true}, {"IGEN", true},
                 {"n\n", false}, {"no\n", false},    {"\n", false}, {"", false},      {"yess\n", false}};
    for (const auto& c : cases) {
        FakeStdin in(c.input, true);
        auto r = ask_yes_no(false, "Go?");
        ASSERT_TRUE(r.ok()) << c.input;
        EXPECT_EQ(r.value(), c.yes) << c.input;
    }
    FakeStdin in("n\n", true);
    // Turns a no into an error that is marked as the user's own decision, so a command can simply
    // pass it on and callers can still tell it from a failure.
    auto cancelled = confirm_or_cancel(false, "Go?");
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is_cancelled_by_user());
    EXPECT_EQ(error_text(cancelled.error()), "Cancelled.");
}

TEST(CliTerminal, SecretsFromStandardInput) {
    {
        // Only the first line is the secret, with the blanks and tabs round it removed; whatever
        // follows is ignored.
        FakeStdin in("  s3cret \t\nnext line\n", false);
        EXPECT_EQ(read_secret_from_stdin("Token").value(), "s3cret");
    }
    // No input at all and a line of blanks give the same refusal, so an empty secret never reaches
    // a caller.
    for (const char* input : {"", "   \n"}) {
        FakeStdin in(input, false);
        auto r = read_secret_from_stdin("Token");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(error_text(r.error()), "Empty Token: give it on standard input.");
    }
    // These bytes are not valid UTF-8. The outer message stays general, and the detail has to be
    // kept as its cause.
    FakeStdin in("\xff\xfe\n", false);
    auto bad = read_secret_from_stdin("Token");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(error_text(bad.error()), "Cannot read standard input");
    EXPECT_NE(bad.error().error.cause(), nullptr);
}

TEST(CliTerminal, ProgressLinesAreThrottledAndEnded) {
    TempHome home;
    auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto now = t0;
    // The clock is read through a reference to `now`, so the test moves time by assigning to it
    // and needs no waiting.
    set_clock_seam_for_testing({.monotonic_now = [&] { return now; }});
    // Takes the clock away again even when an assertion leaves the test early. It is declared
    // after `now`, so it runs before `now` is gone and no call can reach a dead variable.
    struct Restore {
        ~Restore() { set_clock_seam_for_testing({}); }
    } restore;
    // Has to be made after the clock is in place: the first count is measured from the printer's
    // start at t0, which is why the one at 100 ms is dropped.
    CliProgress printer;
    CaptureStderr err;
    now = t0 + std::chrono::milliseconds(100);
    printer(ProgressCount{1, 10});  // too early: dropped
    now = t0 + std::chrono::milliseconds(500);
    printer(ProgressCount{2, 10});  // exactly 500 ms: still dropped
    now = t0 + std::chrono::milliseconds(601);
    // The first count more than 500 ms after the start, so it is printed. It leaves its line open,
    // without a line break, for the next count to overwrite.
    printer(ProgressCount{3, 10});
    now = t0 + std::chrono::milliseconds(700);
    printer(ProgressCount{4, 10});  // 99 ms after the last line: dropped
    printer(ProgressStep{"Next"});  // ends the pending count line first
    // Gets through at the very moment at which 4/10 was dropped, because a step has come in
    // between. A count this large is shown as a size: 10001 / 1024 is 9.77, printed as 9.8 KB.
    printer(ProgressCount{10001, 10001});
    printer(ProgressMessage{"note"});
    std::string text = err.text();
    // Traced: "\r   3/10" stays open, one line break closes it, and the step brings its own blank
    // line and heading. The size line is closed in the same way before the note. The blanks behind
    // a count cover the rest of a longer one it overwrites.
    EXPECT_EQ(text, "\r   3/10      \n\n== Next\n\r   9.8 KB / 9.8 KB      \n   note\n");
}

TEST(CliTerminal, OutsideTextCannotDriveTheTerminal) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // Each control character becomes one replacement mark and the harmless rest of its sequence
    // stays readable. Line breaks are replaced too, since shown() is meant for text inside one
    // line, while tabs are kept. Some literals are split because a hex escape would take the
    // digits after it as its own, and the one with a NUL needs its length of 8 given.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x1b[2J\x1b]0;owned\x07", r + "[2J" + r + "]0;owned" + r},
        {"two\nlines\r", "two" + r + "lines" + r},
        {"tab\tkept", "tab\tkept"},
        {std::string("nul\0del\x7f", 8), "nul" + r + "del" + r},
        {"c1 \xC2\x9B" "31m \xC2\x85", "c1 " + r + "31m " + r},  // CSI and NEL in UTF-8
        {"Mod \xC3\xA9 \xC2\xA0 \xE2\x9C\x94", "Mod \xC3\xA9 \xC2\xA0 \xE2\x9C\x94"},
        {"\xff\xfe", "\xff\xfe"},  // not UTF-8: left alone, it starts no sequence
        // Bidirectional controls go: U+202E, U+2066 to U+2069, U+061C, U+200F.
        {"Ns-Mod\xE2\x80\xAE" "exe.gpj", "Ns-Modexe.gpj"},
        {"\xE2\x81\xA6pack\xE2\x81\xA9 \xD8\x9C\xE2\x80\x8Fv1", "pack v1"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.out) << ::testing::PrintToString(c.in);

    // What goes out keeps its own line breaks; escapes inside it do not pass.
    TempHome home;
    CaptureStderr err;
    // cli_err prints a finished text, so its line break stays while the escape in it is replaced.
    // In a progress message even the line break is replaced, or a mod's name could pass for a line
    // of the program's own.
    cli_err("Warning: \x1b[31mred\tx\n");
    CliProgress printer;
    printer(ProgressMessage{"Downloading Ns-\x1b[1mMod\nfake line"});
    EXPECT_EQ(err.text(), "Warning: " + r + "[31mred\tx\n   Downloading Ns-" + r + "[1mMod" + r + "fake line\n");
}

// Counts and messages of the worker threads of one transfer: every message
// starts a line of its own, never behind a count left open by another thread.
TEST(CliTerminal, ThreadsShareTheLineWithoutMixing) {
    TempHome home;
    std::atomic<int64_t> tick{0};
    auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Every reading of the clock is a second later than the one before, more than the half second
    // of the throttle. Counts are thus hardly held back, and nearly every message meets a line
    // left open. The counter is atomic because all the workers read the clock.
    set_clock_seam_for_testing({.monotonic_now = [&] { return t0 + std::chrono::seconds(++tick); }});
    struct Restore {
        ~Restore() { set_clock_seam_for_testing({}); }
    } restore;
    CaptureStderr err;
    ProgressCallback progress = print_cli_progress();
    constexpr int kThreads = 8, kEach = 60;
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The count leaves its line open and the message right behind it needs a line of
                // its own. Between the two calls any other thread may print, which is the mix the
                // test is after.
                progress(ProgressCount{++done, kThreads * kEach});
                progress(ProgressMessage{fmt::format("Uploaded: t{}-{}", t, i)});
            }
        });
    }
    for (auto& w : workers) w.join();
    // The last thing printed may be a count without a line break. Closing it lets the loop below
    // insist that every line ends.
    end_pending_progress_line();
    std::string text = err.text();
    size_t messages = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        ASSERT_NE(nl, std::string::npos) << "the output ends inside a line";
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        // Searched for anywhere in the line but expected at its start: a message stuck behind a
        // count is still found here and then fails the check.
        if (line.find("Uploaded:") != std::string::npos) {
            EXPECT_EQ(line.rfind("   Uploaded: t", 0), 0u) << ::testing::PrintToString(line);
            ++messages;
        } else {
            // What is no message must be a count, which starts with a carriage return, or an empty
            // line.
            EXPECT_TRUE(line.empty() || line[0] == '\r') << ::testing::PrintToString(line);
        }
    }
    // 8 threads with 60 messages each make 480; none may be lost or merged into another.
    EXPECT_EQ(messages, static_cast<size_t>(kThreads * kEach));
}

TEST(CliTerminal, ErrorChainsKeepTheirLineBreaks) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // Unlike shown(), this keeps line breaks: CR LF becomes a plain line feed, and a carriage
    // return alone is replaced, since it would let later text overwrite the line. Escapes and
    // direction marks are treated as in shown().
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Upload: HTTP 500\nbad gateway", "Upload: HTTP 500\nbad gateway"},
        {"HTTP 404\r\n<html>\r\n", "HTTP 404\n<html>\n"},
        {"lone\rreturn", "lone" + r + "return"},
        {"\x1b[2Jwiped\n\x1b]0;t\x07", r + "[2Jwiped\n" + r + "]0;t" + r},
        {"tab\tkept", "tab\tkept"},
        {"HTTP 403\nrepo \xE2\x80\xAE" "gnp.exe\xE2\x81\xA9 denied", "HTTP 403\nrepo gnp.exe denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_lines(c.in), c.out) << ::testing::PrintToString(c.in);

    // Only the forge's answer keeps its lines; a name further out stays on one.
    HttpResponse answer;
    answer.status = 502;
    answer.body = "Bad gateway\r\n\x1b[2Jretry";
    // The chain has three layers: the server's answer innermost, "Uploading" round it and the
    // publishing step outermost. The pack's name in the outer layer carries a line break with a
    // false error behind it.
    Error chain = forge_api_error("Uploading", answer).context("Publishing \"Crew\nError: fake\"");
    EXPECT_EQ(shown_error_chain(chain),
              "Publishing \"Crew" + r + "Error: fake\": Uploading: HTTP 502\nBad gateway\n" + r + "[2Jretry");
    // An ordinary error's text is no server answer, so its line break is replaced even in the
    // innermost layer.
    EXPECT_EQ(shown_error_chain(Error("plain\nline").context("outer")), "outer: plain" + r + "line");
}

// ---- Join ----

// A forge that was reached but answers too slowly is no reason to doubt the
// invite code; one that cannot be reached still may be.
TEST(CliJoin, ASlowServerIsNotABadInviteCode) {
    TempHome home;
    auto fake = fakes::make_fake_forgejo();
    ASSERT_TRUE(fake->start());
    fake->add_user("alice");
    fake->add_repo("alice", "pack");
    RemoteConfig remote = new_remote_config(fake->url(), "alice", "pack");
    remote.kind = ServerKind::Forgejo;
    CliContext ctx;
    ctx.config = load_or_recover_config();
    CliArgs args;
    args.positionals = {"join", make_invite_code(remote, "")};

    // Late on every try of the read; the waits between them pass at once.
    set_forge_time_limits_for_testing(ForgeTimeLimits{1, 30, 30, 30});
    // Replaces only the sleep, so the pauses between tries cost nothing, while the limit on the
    // answer still runs in real time.
    set_clock_seam_for_testing(ClockSeam{.sleep = [](std::chrono::nanoseconds) {}});
    // One late answer for the first try and one for each retry. With one fewer, the last try would
    // succeed and no error would be left to check.
    fake->answer_late_next("GET", "", 4000, 1 + static_cast<int>(kTransferRetries));
    auto slow = cmd_join(ctx, args);
    // Both settings go back before the first assertion, so a failure here cannot slow down or
    // mislead the tests that follow.
    set_clock_seam_for_testing({});
    set_forge_time_limits_for_testing(std::nullopt);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().error.full(), "The server 127.0.0.1 did not answer in 1 s: No data was received for 1 seconds");

    // With the server stopped, the same call fails to connect instead of waiting, and only then
    // does the message question the invite code. Just its beginning is compared, as the end
    // depends on the system's wording.
    fake->stop();
    auto down = cmd_join(ctx, args);
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().error.full().rfind("The modpack is not available – check the invite code: Failed to reach the server: ", 0), 0u)
        << down.error().error.full();
}

// ---- Config edits ----

TEST(CliConfigEdits, StartsFromFileOrMemoryAndRefusesWithLoadProblem) {
    TempHome home;
    CliContext ctx;
    ctx.config = load_or_recover_config();
    // Added in memory only, so whatever the file holds after the first edit can only have come
    // from this record.
    ctx.config.profiles.push_back(named("aaaaaaaa", "Mine"));
    // No file yet: the edit starts from the in-memory record and creates the file.
    ASSERT_TRUE(edit_config(ctx, [](AppConfig& c) -> CliStatus {
                    c.active_profile = "aaaaaaaa";
                    return {};
                }).ok());
    // Reads the file itself instead of trusting `ctx`, which would show the profile even if
    // nothing had been written.
    auto on_disk = load_config(config_file_path(), home.gale());
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk.value().profiles.size(), 1u);

    // Another program adds a profile: the next edit keeps it.
    AppConfig other = on_disk.value();
    other.profiles.push_back(named("bbbbbbbb", "Theirs"));
    // Saved past `ctx`, which still knows one profile. An edit that wrote out the memory copy
    // would lose "Theirs" here.
    ASSERT_TRUE(save_config(other).ok());
    // The change runs on the file's current content, adds the record and returns its id, and
    // store_new_profile makes that id the active one. The order Mine, Theirs, New shows that the
    // file was read again first, and `ctx` then takes over the result.
    auto stored = store_new_profile(ctx, [](AppConfig& c) -> CliResult<std::string> {
        c.profiles.push_back(named("cccccccc", "New"));
        return std::string("cccccccc");
    });
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(ctx.config.profiles.size(), 3u);
    EXPECT_EQ(ctx.config.profiles[1].id, "bbbbbbbb");
    EXPECT_EQ(ctx.config.profiles.back().id, "cccccccc");
    EXPECT_EQ(ctx.config.active_profile, "cccccccc");

    // A failing change saves nothing.
    std::string before = read_text(config_file_path());
    // The list is cleared before the failure on purpose: the change works on a copy, so neither
    // the file nor `ctx` may show the empty list.
    EXPECT_FALSE(edit_config(ctx, [](AppConfig& c) -> CliStatus {
                     c.profiles.clear();
                     return plain_error("no");
                 }).ok());
    EXPECT_EQ(read_text(config_file_path()), before);
    EXPECT_EQ(ctx.config.profiles.size(), 3u);

    // A load problem left from the start refuses with exactly its text.
    ctx.config.load_problem = "The file was unusable";
    // Even a change that does nothing is refused, so the refusal comes before the question whether
    // anything would be written.
    auto refused = edit_config(ctx, [](AppConfig&) -> CliStatus { return {}; });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error.full(), "The file was unusable");
    EXPECT_EQ(read_text(config_file_path()), before);
}

// Over a config.json of a newer version every change is refused with one
// text, the load problem's own, whether the start found the file so or it
// became so while the command ran; the file stays untouched.
TEST(CliConfigEdits, NewerFileStaysUntouchedAndEveryRefusalSaysTheSame) {
    const std::string newer = R"({"version": 3, "profiles": []})";
    const std::string text =
        "The settings were written by a newer VORDA version (version 3). Update the app! While this version runs, "
        "settings cannot be saved.";
    // At the start, loading finds the newer file and records the problem. Written later, the file
    // is met only when the edit reads it again, and `ctx` holds no problem by then; two different
    // paths have to end in the same text.
    for (bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "newer at the start" : "newer since the start");
        TempHome home;
        if (at_start) write_text(config_file_path(), newer);
        CliContext ctx;
        ctx.config = load_or_recover_config();
        EXPECT_EQ(ctx.config.load_problem.has_value(), at_start);
        if (!at_start) write_text(config_file_path(), newer);
        auto edited = edit_config(ctx, [](AppConfig&) -> CliStatus { return {}; });
        ASSERT_FALSE(edited.ok());
        EXPECT_EQ(edited.error().error.full(), text);
        // The refusal also has to hold for the path that adds a profile, since that one goes on to
        // select it.
        auto stored = store_new_profile(ctx, [](AppConfig& c) -> CliResult<std::string> {
            c.profiles.push_back(named("cccccccc", "New"));
            return std::string("cccccccc");
        });
        ASSERT_FALSE(stored.ok());
        EXPECT_EQ(stored.error().error.full(), text);
        EXPECT_EQ(read_text(config_file_path()), newer);
    }
}

// Words made only of harmless characters stay bare and anything else goes into single quotes. An
// empty word needs '' or the shell would drop it. A quote inside closes the quoted part, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
TEST(CliShell, QuoteShellWord) {
    EXPECT_EQ(quote_shell_word("winhttp=n,b"), "winhttp=n,b");
    EXPECT_EQ(quote_shell_word("a%2B-_./:=,+@"), "a%2B-_./:=,+@");
    EXPECT_EQ(quote_shell_word(""), "''");
    EXPECT_EQ(quote_shell_word("it's"), "'it'\\''s'");
    EXPECT_EQ(quote_shell_word("/games/Lethal Company"), "'/games/Lethal Company'");
    EXPECT_EQ(quote_shell_word("C:\\x"), "'C:\\x'");
    EXPECT_EQ(quote_shell_word("árvíz"), "'árvíz'");
}

TEST(CliMatching, SameRemoteAndGaleNames) {
    RemoteConfig a = new_remote_config("https://Git.Example.com/", "Alice", "Pack");
    // Case, surrounding blanks and closing slashes are ignored in the address, and case also in
    // owner and repository. A different scheme makes a different server.
    struct Case {
        std::string server, owner, repo;
        bool same;
    } cases[] = {
        {"https://git.example.com", "alice", "pack", true},
        {"  https://GIT.example.com//", "ALICE", "PACK", true},
        {"https://git.example.com", "alice", "pack2", false},
        {"https://git.example.org", "alice", "pack", false},
        {"http://git.example.com", "alice", "pack", false},
    };
    for (const auto& c : cases) {
        RemoteConfig b = new_remote_config(c.server, c.owner, c.repo);
        b.package = "other";  // package, branch and tokens do not matter
        b.read_token = "t";
        EXPECT_EQ(is_same_remote(a, b), c.same) << c.server << " " << c.owner << " " << c.repo;
    }

    std::vector<GaleProfile> gale(2);
    gale[0].name = "Default";
    gale[1].name = "default";
    EXPECT_EQ(find_gale_profile_by_name(gale, "default").value().name, "default");  // the exact match, though later
    EXPECT_EQ(find_gale_profile_by_name(gale, "DEFAULT").value().name, "Default");  // else the first folded match
    auto none = find_gale_profile_by_name(gale, "Other");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().error.message(), "No such Gale profile: Other (vorda-cli gale list)");
}

// ---- A command run in-process, against fakes the test owns ----

namespace {

// What one command did, in three parts. The error a command ends with is read from `status`; `err`
// has the progress, warnings and notes it printed on its way.
struct InProcessRun {
    CliStatus status;
    std::string out;
    std::string err;
};

// Runs a command inside the test's own process, so the fakes, the clock and the time limits set by
// a test apply to it. Standard input is never a terminal here: a question without -y is refused,
// and `input` serves for tokens and webhook addresses.
InProcessRun run_words(const std::vector<std::string>& words, const std::string& input = "") {
    vorda::testing::TempDir dir;
    FakeStdin in(input, false);
    // Text still waiting in the buffer would otherwise be written after the redirect and turn up
    // in this command's output.
    std::fflush(stdout);
    InProcessRun r;
    {
        FdRedirect out(STDOUT_FILENO, dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
        FdRedirect err(STDERR_FILENO, dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
        r.status = run_cli_command(words);
        // Both steps belong inside the scope: an open count line is closed and the buffer emptied
        // while the files still stand in for the streams. After the scope they would go to the
        // test's own output.
        end_pending_progress_line();
        std::fflush(stdout);
    }
    // Read only after the redirects have ended and the streams are back in place.
    r.out = read_text(dir / "out");
    r.err = read_text(dir / "err");
    return r;
}

}  // namespace

TEST(CliPush, AnnouncesEachPublishOnTheProfilesWebhook) {
    TempHome home;
    auto forge = vorda::fakes::make_fake_forgejo();
    forge->add_user("alice");
    forge->add_token("t-alice", "alice");
    ASSERT_TRUE(forge->start(0));
    vorda::fakes::FakeDiscord discord;
    discord.add_webhook("123", "tok");
    ASSERT_TRUE(discord.start(0));
    // Announcements to Discord are sent to the fake from here on, although the webhook address set
    // below names the real service. The last line of the test takes this back.
    set_discord_base_for_testing(discord.url());

    ASSERT_TRUE(run_words({"login", forge->url(), "--token", "-"}, "t-alice\n").status.ok());
    ASSERT_TRUE(run_words({"profiles", "create", "Solo", "--no-bepinex"}).status.ok());
    AppConfig config = load_or_recover_config();
    ASSERT_EQ(config.profiles.size(), 1u);
    std::filesystem::path dir = config.profiles[0].path;
    // Gives the new profile a file, so that the first push has something to upload.
    write_text(dir / "BepInEx/core/BepInEx.dll", "core");
    ASSERT_TRUE(run_words({"publish", "--owner", "alice", "--repo", "solo", "--create"}).status.ok());
    auto hook = run_words({"webhook", "set"}, "https://discord.com/api/webhooks/123/tok\n");
    ASSERT_TRUE(hook.status.ok()) << hook.err;

    auto first = run_words({"push", "First", "-y"});
    ASSERT_TRUE(first.status.ok()) << first.err;
    EXPECT_NE(first.out.find("\nPublished: "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Announced on Discord.\n"), std::string::npos) << first.out;
    auto posts = discord.posts();
    ASSERT_EQ(posts.size(), 1u);
    // The content is optional, so it is checked before the lines below look into it.
    ASSERT_TRUE(posts[0].content);
    EXPECT_NE(posts[0].content->find("Solo"), std::string::npos);
    EXPECT_NE(posts[0].content->find(std::string("<") + kAnnouncementLink + ">"), std::string::npos) << *posts[0].content;

    // A failed announcement is a warning: the version stays published and recorded.
    write_text(dir / "BepInEx/config/x.cfg", "changed");
    // The fake rejects the next announcement, which is sent after the version is on the server;
    // there is nothing left to undo by then.
    discord.fail_next(404);
    auto second = run_words({"push", "Second", "-y"});
    ASSERT_TRUE(second.status.ok()) << second.err;
    EXPECT_NE(second.err.find("Discord announcement failed: Discord rejected the webhook (deleted or wrong URL?)."),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find("Announced on Discord."), std::string::npos);
    config = load_or_recover_config();
    // The version is read back from config.json and compared with the printed one, so the failed
    // announcement neither stopped the record nor changed what the user is told.
    ASSERT_TRUE(config.profiles[0].link && config.profiles[0].link->installed_version);
    std::string version = *config.profiles[0].link->installed_version;
    EXPECT_NE(second.out.find("\nPublished: " + version + " – "), std::string::npos) << second.out;

    auto test = run_words({"webhook", "test"});
    ASSERT_TRUE(test.status.ok()) << test.err;
    EXPECT_EQ(test.out, "Test message sent to Discord.\n");
    EXPECT_EQ(*discord.posts().back().content, "👋 VORDA test: announcements of **Solo** will appear here.");

    // The local record fails after the version reached the server: the
    // friends still hear of it, then the command fails.
    write_text(dir / "BepInEx/config/y.cfg", "changed again");
    // Runs when the request for the manifest arrives: the command has long since read its
    // settings, and the commit still goes through. Only the recording afterwards meets the folder.
    forge->before_next("", "contents/manifest.json", [] {
        // config.json cannot be read any more: a folder stands in its place.
        std::filesystem::remove(config_file_path());
        std::filesystem::create_directories(config_file_path() / "x");
    });
    // Counted at this point because the test message above is among the posts too; the third push
    // must add exactly one.
    const size_t announced = discord.posts().size();
    auto third = run_words({"push", "Third", "-y"});
    EXPECT_FALSE(third.status.ok());
    EXPECT_NE(third.out.find("\nPublished: "), std::string::npos) << third.out;
    EXPECT_NE(third.out.find("Announced on Discord.\n"), std::string::npos) << third.out;
    EXPECT_EQ(discord.posts().size(), announced + 1);
    // The folder has to go before the test ends its work with the settings, and the real Discord
    // address is restored after it.
    std::filesystem::remove_all(config_file_path());
    set_discord_base_for_testing(std::nullopt);
}

// A forge behind a proxy that gives up on it and answers its own 504 page:
// a creation, a push and a scheduled publish that the server made are made,
// recorded and announced; a push that it did not make fails, in one line of
// the server's words.
TEST(CliPush, WhatTheServerDidBehindAProxysTimeoutIsWhatTheCommandSays) {
    TempHome home;
    auto forge = vorda::fakes::make_fake_forgejo();
    forge->add_user("alice");
    forge->add_token("t-alice", "alice");
    ASSERT_TRUE(forge->start(0));
    vorda::fakes::FakeDiscord discord;
    discord.add_webhook("123", "tok");
    ASSERT_TRUE(discord.start(0));
    set_discord_base_for_testing(discord.url());
    const auto gateway_timeout = vorda::fakes::proxy_gateway_timeout();

    ASSERT_TRUE(run_words({"login", forge->url(), "--token", "-"}, "t-alice\n").status.ok());
    ASSERT_TRUE(run_words({"profiles", "create", "Solo", "--no-bepinex"}).status.ok());
    const std::string id = load_or_recover_config().profiles.at(0).id;
    std::filesystem::path dir = load_or_recover_config().profiles.at(0).path;
    write_text(dir / "BepInEx/core/BepInEx.dll", "core");
    // The `true` means that the server carries out the request before the proxy answers 504; with
    // `false`, as further down, the request never takes effect. The command cannot tell the two
    // apart from the answer and has to look at the server.
    forge->proxy_next("POST", "/api/v1/user/repos", true, gateway_timeout);
    auto created = run_words({"publish", "--owner", "alice", "--repo", "solo", "--create"});
    ASSERT_TRUE(created.status.ok()) << created.err;
    EXPECT_NE(created.out.find("Created: "), std::string::npos) << created.out;
    // The topic is set after the repository is made, so its presence shows that the command went
    // on after the 504 instead of stopping at it.
    EXPECT_EQ(forge->topics("alice", "solo"), std::vector<std::string>{"brevik-modpack"});
    ASSERT_TRUE(run_words({"webhook", "set"}, "https://discord.com/api/webhooks/123/tok\n").status.ok());

    // Reads config.json anew on each call, so the comparisons are about what was recorded and not
    // about a copy in memory.
    auto installed = [] { return load_or_recover_config().profiles.at(0).link->installed_version.value_or(""); };
    // Empty when there is no manifest or it cannot be read, so a missing version cannot equal a
    // real one.
    auto on_server = [&] {
        auto text = forge->file_content("alice", "solo", "main", "manifest.json");
        if (!text) return std::string();
        auto m = check_manifest(*text);
        return m.ok() ? m->version : std::string();
    };
    // The first push creates the manifest with POST; the later ones replace it with PUT, and the
    // rules below are set on that method.
    forge->proxy_next("POST", "/contents/manifest.json", true, gateway_timeout);
    auto first = run_words({"push", "First", "-y"});
    ASSERT_TRUE(first.status.ok()) << first.err;
    EXPECT_NE(first.out.find("\nPublished: " + on_server() + " – "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Announced on Discord.\n"), std::string::npos) << first.out;
    EXPECT_EQ(installed(), on_server());
    EXPECT_EQ(discord.posts().size(), 1u);

    write_text(dir / "BepInEx/config/x.cfg", "changed");
    // Kept before the failing push, to show afterwards that neither the server nor the profile has
    // moved.
    const std::string published = on_server();
    forge->proxy_next("PUT", "/contents/manifest.json", false, gateway_timeout);
    auto lost = run_words({"push", "Second", "-y"});
    ASSERT_FALSE(lost.status.ok());
    const std::string lost_text = lost.status.error().error.full();
    // The proxy's answer is a web page. Its words follow the status as plain text, and the next
    // check makes sure that no markup comes with them.
    EXPECT_NE(lost_text.find("it was not published: Uploading manifest: HTTP 504\n504 Gateway Time-out"),
              std::string::npos)
        << lost_text;
    EXPECT_EQ(lost_text.find("<html"), std::string::npos) << lost_text;
    EXPECT_EQ(on_server(), published);
    EXPECT_EQ(installed(), published);
    EXPECT_EQ(discord.posts().size(), 1u);

    // Long overdue, so the next run takes it. The entry is written straight into the file under
    // the profile's id.
    write_text(schedule_file_path(), schedule_json({{id, Scheduled{"2001-01-01T10:00:00+00:00", "Third"}}}));
    forge->proxy_next("PUT", "/contents/manifest.json", true, gateway_timeout);
    auto run = run_words({"schedule", "run"});
    ASSERT_TRUE(run.status.ok()) << run.err;
    EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
    EXPECT_NE(on_server(), published);
    EXPECT_EQ(installed(), on_server());
    // First and Third. The lost push in between announced nothing, and the scheduled one counts
    // because the server did make it.
    EXPECT_EQ(discord.posts().size(), 2u);
    set_discord_base_for_testing(std::nullopt);
}

// Linking an existing repository marks it as a modpack as a new one is
// marked, on both kinds; its other topics stay.
TEST(CliPublish, LinkingAnExistingRepoSetsTheModpackTopic) {
    // The two servers keep topics through interfaces of their own, so each goes through the same
    // steps with a fresh home.
    for (bool gitlab : {false, true}) {
        SCOPED_TRACE(gitlab ? "GitLab" : "Forgejo");
        TempHome home;
        auto forge = gitlab ? vorda::fakes::make_fake_gitlab() : vorda::fakes::make_fake_forgejo();
        forge->add_user("alice");
        forge->add_token("t-alice", "alice");
        forge->add_repo("alice", "crew");
        forge->set_topics("alice", "crew", {"lethal"});
        ASSERT_TRUE(forge->start(0));
        ASSERT_TRUE(run_words({"login", forge->url(), "--token", "-"}, "t-alice\n").status.ok());
        ASSERT_TRUE(run_words({"profiles", "create", "Solo", "--no-bepinex"}).status.ok());
        auto linked = run_words({"publish", "--owner", "alice", "--repo", "crew"});
        ASSERT_TRUE(linked.status.ok()) << linked.err;
        // The topic that was there stays in front and the modpack's is added behind it; replacing
        // the list would drop "lethal".
        EXPECT_EQ(forge->topics("alice", "crew"), (std::vector<std::string>{"lethal", "brevik-modpack"}));
    }
}

// A commit whose answer is long in coming gets one line that the push waits
// for the server, then the push goes on; a quick answer gets none.
TEST(CliPush, ALongWaitForTheCommitIsToldOnce) {
    TempHome home;
    auto forge = vorda::fakes::make_fake_forgejo();
    forge->add_user("alice");
    forge->add_token("t-alice", "alice");
    ASSERT_TRUE(forge->start(0));
    ASSERT_TRUE(run_words({"login", forge->url(), "--token", "-"}, "t-alice\n").status.ok());
    ASSERT_TRUE(run_words({"profiles", "create", "Solo", "--no-bepinex"}).status.ok());
    std::filesystem::path dir = load_or_recover_config().profiles.at(0).path;
    write_text(dir / "BepInEx/core/BepInEx.dll", "core");
    ASSERT_TRUE(run_words({"publish", "--owner", "alice", "--repo", "solo", "--create"}).status.ok());

    // A step is printed as a blank line and a heading, so this text also says that nothing comes
    // between the two headings.
    const std::string waiting = "== Publishing modpack version\n\n== Waiting for the server to confirm the new version…\n";
    ForgeTimeLimits limits;
    // The notice is due after one second here, which keeps the test short. The other limits keep
    // their defaults, so the late answer below is waited for and not given up.
    limits.commit_notice_s = 1;
    set_forge_time_limits_for_testing(limits);
    auto quick = run_words({"push", "First", "-y"});
    ASSERT_TRUE(quick.status.ok()) << quick.err;
    EXPECT_EQ(quick.err.find("Waiting for the server"), std::string::npos) << quick.err;

    write_text(dir / "BepInEx/config/x.cfg", "changed");
    // 2.5 seconds is more than twice the notice time: a notice repeated every second would appear
    // twice, and the comparison of first and last occurrence below would catch it.
    forge->answer_late_next("PUT", "contents/manifest.json", 2500);
    auto slow = run_words({"push", "Second", "-y"});
    set_forge_time_limits_for_testing(std::nullopt);
    ASSERT_TRUE(slow.status.ok()) << slow.err;
    EXPECT_NE(slow.err.find(waiting), std::string::npos) << slow.err;
    EXPECT_EQ(slow.err.find("Waiting for the server"), slow.err.rfind("Waiting for the server")) << slow.err;
    EXPECT_NE(slow.out.find("\nPublished: "), std::string::npos) << slow.out;
}

// Alice's profile "Solo" with one published mod, linked to her repository
// "solo" on `forge` and pushed once.
void publish_owned_solo(vorda::fakes::FakeForge& forge, std::filesystem::path& dir, std::filesystem::path& snapshots) {
    // Returns its two paths through parameters because gtest's ASSERT macros need a function
    // without a result. A failing ASSERT leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    forge.add_user("alice");
    forge.add_token("t-alice", "alice");
    ASSERT_TRUE(forge.start(0));
    ASSERT_TRUE(run_words({"login", forge.url(), "--token", "-"}, "t-alice\n").status.ok());
    ASSERT_TRUE(run_words({"profiles", "create", "Solo", "--no-bepinex"}).status.ok());
    AppConfig config = load_or_recover_config();
    ASSERT_EQ(config.profiles.size(), 1u);
    dir = config.profiles[0].path;
    // The folder need not exist yet: snapshots_dir only gives the place that belongs to this
    // profile's id.
    snapshots = snapshots_dir(config.profiles[0].id);
    write_text(dir / "BepInEx/core/BepInEx.dll", "core");
    write_text(dir / "BepInEx/plugins/Me-Done/done.dll", "published");
    ASSERT_TRUE(run_words({"publish", "--owner", "alice", "--repo", "solo", "--create"}).status.ok());
    auto pushed = run_words({"push", "First", "-y"});
    ASSERT_TRUE(pushed.status.ok()) << pushed.err;
}

// The owner's own profile: a reinstall says how many unpublished files it
// deletes and keeps them in an automatic snapshot first.
TEST(CliReinstall, OwnersUnpublishedFilesGoIntoASnapshotFirst) {
    TempHome home;
    auto forge = vorda::fakes::make_fake_forgejo();
    std::filesystem::path dir, snapshots;
    ASSERT_NO_FATAL_FAILURE(publish_owned_solo(*forge, dir, snapshots));
    // The one file the published version does not have, and so the 1 in the question and in the
    // result below.
    write_text(dir / "BepInEx/plugins/Me-WorkInProgress/wip.dll", "work in progress");

    // Without a terminal to ask on: refused, with the count in the question.
    auto asked = run_words({"reinstall"});
    ASSERT_FALSE(asked.status.ok());
    EXPECT_EQ(error_text(asked.status.error()),
              "This is your own modpack: 1 file(s) that the published version does not hold will be deleted (what "
              "is not uploaded yet is kept in a snapshot first), and every file will be downloaded and replaced "
              "again. Proceed? – no terminal to ask on; if you are sure, run it again with -y.");
    EXPECT_EQ(read_text(dir / "BepInEx/plugins/Me-WorkInProgress/wip.dll"), "work in progress");
    // A refused question comes before any work, so no snapshot may be left behind by it.
    EXPECT_TRUE(list_snapshots(snapshots).empty());

    auto done = run_words({"reinstall", "-y"});
    ASSERT_TRUE(done.status.ok()) << done.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "BepInEx/plugins/Me-WorkInProgress/wip.dll"));
    EXPECT_EQ(read_text(dir / "BepInEx/plugins/Me-Done/done.dll"), "published");
    auto list = list_snapshots(snapshots);
    // Exactly one, marked as automatic, and the unpublished file is read back from it: the copy
    // was made before the deletion.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].auto_);
    EXPECT_EQ(read_text(list[0].path / "BepInEx/plugins/Me-WorkInProgress/wip.dll"), "work in progress");
    EXPECT_NE(done.out.find("deleting 1.\n"), std::string::npos) << done.out;
    // The three files are the loader, done.dll and wip.dll: the snapshot holds the whole profile
    // and not only what is at risk.
    EXPECT_NE(done.out.find("Snapshot taken: " + list[0].id + " (3 files)\n"), std::string::npos) << done.out;

    // No snapshot, no change.
    write_text(dir / "BepInEx/plugins/Me-WorkInProgress/wip.dll", "more work");
    std::filesystem::remove_all(snapshots);
    // A plain file now stands where the snapshot folder belongs, so making the snapshot fails. The
    // reinstall has to stop there, with the unpublished file still in place.
    write_text(snapshots, "not a folder");
    auto failed = run_words({"reinstall", "-y"});
    ASSERT_FALSE(failed.status.ok());
    EXPECT_EQ(failed.status.error().error.full().rfind("The automatic snapshot failed, nothing was changed: Cannot create: ", 0),
              0u)
        << failed.status.error().error.full();
    EXPECT_EQ(read_text(dir / "BepInEx/plugins/Me-WorkInProgress/wip.dll"), "more work");
}

// Reinstalling the owner's profile that holds only what is published puts
// nothing at risk: no snapshot, however often it runs. A reinstall or a pull
// refused for a busy profile or a running game takes none either, though it
// would have deleted an unpublished file.
TEST(CliReinstall, AnOwnersProfileGetsASnapshotOnlyWhenSomethingIsAtRisk) {
    TempHome home;
    auto forge = vorda::fakes::make_fake_forgejo();
    std::filesystem::path dir, snapshots;
    ASSERT_NO_FATAL_FAILURE(publish_owned_solo(*forge, dir, snapshots));
    // Several runs, because a snapshot might also be taken for something the previous reinstall
    // left behind.
    for (int i = 0; i < 4; ++i) {
        auto done = run_words({"reinstall", "-y"});
        ASSERT_TRUE(done.status.ok()) << done.err;
        EXPECT_EQ(done.out.find("Snapshot"), std::string::npos) << done.out;
    }
    EXPECT_TRUE(list_snapshots(snapshots).empty());

    const std::string wip = "BepInEx/plugins/Me-WorkInProgress/wip.dll";
    write_text(dir / wip, "work in progress");
    for (const char* command : {"reinstall", "pull"}) {
        SCOPED_TRACE(command);
        {
            // The test holds the profile's lock for the length of this block, as another running
            // operation would. It has to be free again before the next block, or the busy message
            // would hide the one about the game.
            auto lock = profile_lock(dir);
            ASSERT_TRUE(lock.ok());
            auto busy = run_words({command, "-y"});
            ASSERT_FALSE(busy.status.ok());
            EXPECT_EQ(busy.status.error().error.full(), kProfileBusy);
        }
        {
            vorda::testing::FakeGame game;
            // Takes away the variable that makes the program overlook a running game, for this
            // block alone; otherwise the fake game would go unnoticed.
            vorda::testing::ScopedEnv running("VORDA_IGNORE_RUNNING_GAME", std::nullopt);
            auto running_game = run_words({command, "-y"});
            ASSERT_FALSE(running_game.status.ok());
            EXPECT_EQ(running_game.status.error().error.full(), kGameRunningUpdate);
        }
    }
    // All four refusals come before the snapshot step, although wip.dll would have been reason
    // enough to take one.
    EXPECT_TRUE(list_snapshots(snapshots).empty());
    EXPECT_EQ(read_text(dir / wip), "work in progress");
}

// A pull of the owner's own profile keeps the unpublished files in a snapshot
// that no later automatic one prunes, and without it changes nothing.
TEST(CliPull, OwnersUnpublishedFilesGoIntoAKeptSnapshotFirst) {
    TempHome home;
    auto forge = vorda::fakes::make_fake_forgejo();
    std::filesystem::path dir, snapshots;
    ASSERT_NO_FATAL_FAILURE(publish_owned_solo(*forge, dir, snapshots));

    // The question says where the owner's changes go, in both languages.
    write_text(dir / "BepInEx/plugins/Me-Wip/wip0.dll", "work 0");
    for (auto [language, question] :
         {std::pair{UiLanguage::English, "This is your own modpack: the update overwrites local changes you have not "
                                         "uploaded yet; they are kept in a snapshot first (vorda-cli snapshot list). "
                                         "Proceed?"},
          std::pair{UiLanguage::Hungarian, "Ez a saját modpacked: a frissítés felülírja a még fel nem töltött helyi "
                                           "változtatásaidat; ezek előbb egy pillanatképbe kerülnek (vorda-cli "
                                           "snapshot list). Folytatod?"}}) {
        set_ui_language(language);
        auto asked = run_words({"pull"});
        // Set back before the assertions, so a failure in the Hungarian round does not leave the
        // language changed for other tests.
        set_ui_language(UiLanguage::English);
        ASSERT_FALSE(asked.status.ok());
        // Only the beginning is compared, since the note about the missing terminal follows the
        // question in either language.
        EXPECT_EQ(asked.status.error().error.full().rfind(question, 0), 0u) << asked.status.error().error.full();
    }
    EXPECT_EQ(read_text(dir / "BepInEx/plugins/Me-Wip/wip0.dll"), "work 0");

    // Each round adds a file of its own and the pull deletes it again, so every one of the four
    // kept snapshots is the only place its file can be found.
    for (int i = 1; i <= 4; ++i) {
        const std::string wip = "BepInEx/plugins/Me-Wip/wip" + std::to_string(i) + ".dll";
        write_text(dir / wip, "work " + std::to_string(i));
        auto pulled = run_words({"pull", "-y"});
        ASSERT_TRUE(pulled.status.ok()) << pulled.err;
        ASSERT_FALSE(std::filesystem::exists(dir / wip));
        EXPECT_NE(pulled.out.find("Snapshot taken: "), std::string::npos) << pulled.out;
    }
    // Beside the kept ones, the ordinary automatic snapshot of every pull,
    // pruned as a subscriber's are.
    auto list = list_snapshots(snapshots);
    // One for each pull. wip0.dll was still there at the first of them and needs none of its own.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Snapshot& s) { return snapshot_is_kept(s); }), 4);
    const auto ordinary = std::count_if(list.begin(), list.end(), [](const Snapshot& s) {
        return s.auto_ && !snapshot_is_kept(s) && s.label.rfind("before update", 0) == 0;
    });
    // How many of these survive depends on the pruning, so only the bounds are fixed: at least one
    // is left, and four pulls cannot have made more than four.
    EXPECT_GE(ordinary, 1);
    EXPECT_LE(ordinary, 4);
    for (int i = 1; i <= 4; ++i) {
        const std::string wip = "BepInEx/plugins/Me-Wip/wip" + std::to_string(i) + ".dll";
        // Looks through all the snapshots and compares the content too, so an empty or wrong copy
        // under the right name does not count.
        EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const Snapshot& s) {
            return std::filesystem::is_regular_file(s.path / wip) && read_text(s.path / wip) == "work " + std::to_string(i);
        })) << wip;
    }

    write_text(dir / "BepInEx/plugins/Me-Wip/more.dll", "more work");
    std::filesystem::remove_all(snapshots);
    // The same obstacle as in the reinstall test: a file in place of the folder makes the snapshot
    // fail, and the pull must then leave more.dll alone.
    write_text(snapshots, "not a folder");
    auto failed = run_words({"pull", "-y"});
    ASSERT_FALSE(failed.status.ok());
    EXPECT_EQ(failed.status.error().error.full().rfind("The automatic snapshot failed, nothing was changed: ", 0), 0u)
        << failed.status.error().error.full();
    EXPECT_EQ(read_text(dir / "BepInEx/plugins/Me-Wip/more.dll"), "more work");
}

// A push with nothing new still leaves the server and the profile right: the
// head committed by a publish that was cut short before it was recorded is
// recorded, and a file the package lost or holds damaged is uploaded again.
TEST(CliPush, AnUnchangedPushRecordsTheHeadAndRepairsTheServer) {
    TempHome home;
    auto forge = vorda::fakes::make_fake_forgejo();
    forge->add_user("alice");
    forge->add_token("t-alice", "alice");
    ASSERT_TRUE(forge->start(0));
    ASSERT_TRUE(run_words({"login", forge->url(), "--token", "-"}, "t-alice\n").status.ok());
    ASSERT_TRUE(run_words({"profiles", "create", "Solo", "--no-bepinex"}).status.ok());
    std::filesystem::path dir = load_or_recover_config().profiles.at(0).path;
    write_text(dir / "BepInEx/core/BepInEx.dll", "core loader");
    ASSERT_TRUE(run_words({"publish", "--owner", "alice", "--repo", "solo", "--create"}).status.ok());
    ASSERT_TRUE(run_words({"push", "First", "-y"}).status.ok());

    // The second version reaches the server, and the program is killed before it records it.
    write_text(dir / "BepInEx/config/x.cfg", "changed");
    // A copy of the record as it stood after the first push. The direct call below works on it and
    // bypasses the command, whose last step would write the new version into config.json.
    Profile profile = load_or_recover_config().profiles.at(0);
    const std::string first = profile.link->installed_version.value_or("");
    UploadBase base = UploadBase::unchecked();
    auto second = publish_pack(forge_client_with_token(profile.link->remote, std::string_view("t-alice")), profile, "Solo",
                               "Second", base, nullptr, {}, make_cancel_flag());
    ASSERT_TRUE(second.ok()) << second.error().full();
    ASSERT_NE(second->manifest.version, first);
    // The state the test needs: the server is one version ahead of the record.
    ASSERT_EQ(load_or_recover_config().profiles.at(0).link->installed_version, first);

    // No message is given and none is needed. The files equal the version on the server, so the
    // push only has to record it, and nothing is uploaded again because the package is whole.
    auto again = run_words({"push", "-y"});
    ASSERT_TRUE(again.status.ok()) << again.err;
    EXPECT_NE(again.out.find("No changes since the last upload.\n"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("Uploaded to the server again"), std::string::npos) << again.out;
    EXPECT_EQ(load_or_recover_config().profiles.at(0).link->installed_version, second->manifest.version);

    // A short copy under the loader's hash.
    const std::string sha = to_hex(sha256_digest("core loader"));
    // The package names each file by the hash of its content, under the first two digits. "core"
    // has 4 bytes where the name promises the 11 of "core loader", so the push must not take the
    // name as proof that the file is there.
    forge->put_package_file("alice", "brevik-files", sha.substr(0, 2), sha, "core");
    auto repaired = run_words({"push", "-y"});
    ASSERT_TRUE(repaired.status.ok()) << repaired.err;
    EXPECT_NE(repaired.out.find("Uploaded to the server again: 1 files ("), std::string::npos) << repaired.out;
    // Both messages appear: the repair does not count as a change and makes no new version.
    EXPECT_NE(repaired.out.find("No changes since the last upload.\n"), std::string::npos) << repaired.out;
    EXPECT_EQ(forge->package_file("alice", "brevik-files", sha.substr(0, 2), sha), "core loader");

    // The proxy in front of the forge gives up on the removal of the damaged
    // copy that the server made: the copy is gone, and the whole one goes up.
    forge->remove_package_file("alice", "brevik-files", sha.substr(0, 2), sha);
    forge->put_package_file("alice", "brevik-files", sha.substr(0, 2), sha, "core");
    // The server does delete the copy, but the answer is a 504. Taken at its word, the push would
    // stop with the damaged copy gone and no whole one uploaded.
    forge->proxy_next("DELETE", "/generic/brevik-files/", true, vorda::fakes::proxy_gateway_timeout());
    auto behind_proxy = run_words({"push", "-y"});
    ASSERT_TRUE(behind_proxy.status.ok()) << behind_proxy.err;
    EXPECT_NE(behind_proxy.out.find("Uploaded to the server again: 1 files ("), std::string::npos) << behind_proxy.out;
    EXPECT_EQ(forge->package_file("alice", "brevik-files", sha.substr(0, 2), sha), "core loader");
}

TEST(CliSchedule, RunTakesEachDueEntryOnce) {
    TempHome home;
    // Opens the log in this home's cache folder; the test reads the failure from it later on.
    start_log();
    ASSERT_TRUE(run_words({"profiles", "create", "Plain", "--no-bepinex"}).status.ok());
    std::string id = load_or_recover_config().profiles.at(0).id;
    // One entry for an id without a profile, one that is due for a real profile and one far in the
    // future, so a single run has to treat all three differently.
    write_text(schedule_file_path(),
               schedule_json({{"00000000", Scheduled{"2001-01-01T10:00:00+00:00", ""}},
                              {id, Scheduled{"2001-01-01T10:00:00+00:00", "due"}},
                              {"ffffffff", Scheduled{"2999-01-01T10:00:00+00:00", "later"}}}));
    auto run = run_words({"schedule", "run"});
    ASSERT_TRUE(run.status.ok()) << run.err;
    // The failure of one entry goes to standard error and into the log, while the command itself
    // still succeeds and prints nothing as its result.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Plain: Scheduled publish failed: This profile is not linked to a modpack\n");
    std::string log = read_text(home.cache() / "vorda.log");
    EXPECT_NE(log.find("Scheduled publish of \"Plain\" failed: This profile is not linked to a modpack"), std::string::npos);
    // The entry of no profile is gone; the one that failed for a reason every
    // later run would meet (a profile linked to no modpack) is spent; the
    // later one stays.
    std::string left = read_text(schedule_file_path());
    EXPECT_EQ(left.find("00000000"), std::string::npos);
    EXPECT_EQ(left.find(id), std::string::npos);
    EXPECT_NE(left.find("ffffffff"), std::string::npos);
    EXPECT_EQ(read_text(schedule_file_path().parent_path() / "schedule-claims.json"), "{}") << "no claim stays recorded";
    // The due entry is spent, so a second run must not fail on it again; the later one is not
    // reported as due.
    EXPECT_EQ(run_words({"schedule", "run"}).out, "Nothing is due.\n");
}

// The owner's local time is stored with its offset and read back as the same
// instant in every zone: west of UTC, a quarter hour off the hour, and UTC.
TEST(CliSchedule, SetShowAndRunKeepTheLocalTimeInEveryZone) {
    // New York has its winter offset on the day used below. Kathmandu's 45 minutes would expose
    // code that handles whole hours only.
    const std::pair<const char*, const char*> zones[] = {
        {"America/New_York", "-05:00"}, {"Asia/Kathmandu", "+05:45"}, {"UTC", "+00:00"}};
    for (const auto& [zone, offset] : zones) {
        SCOPED_TRACE(zone);
        vorda::testing::ScopedTz tz(zone);
        TempHome home;
        start_log();
        AppConfig config = default_config();
        Profile owner;
        owner.id = "0000000a";
        owner.name = "Owner";
        owner.kind = ProfileKind::folder();
        owner.path = home.root() / "owner";
        std::filesystem::create_directories(owner.path / "BepInEx");
        // Nothing answers at this address, and setting and showing the time work all the same:
        // neither needs the server. Only the run at the end tries to go further.
        owner.link = Link{new_remote_config("http://127.0.0.1:9", "owner", "pack"), Role::Owner, {}, {}, {}, {}};
        config.profiles.push_back(owner);
        config.active_profile = owner.id;
        ASSERT_TRUE(save_config(config).ok());

        auto set = run_words({"schedule", "set", "2030-01-01 12:00", "New year"});
        ASSERT_TRUE(set.status.ok()) << set.err;
        EXPECT_EQ(set.out, "⏰ Publishes on 2030-01-01 12:00\n");
        // The user typed no zone, so the offset in the file must come from the zone in force.
        // Without it the stored time would mean another instant once the zone changes.
        EXPECT_NE(read_text(schedule_file_path()).find(std::string("\"at\": \"2030-01-01T12:00:00") + offset + "\""),
                  std::string::npos)
            << read_text(schedule_file_path());
        EXPECT_EQ(run_words({"schedule", "show"}).out, "⏰ Publishes on 2030-01-01 12:00 – New year\n");
        EXPECT_EQ(run_words({"schedule", "run"}).out, "Nothing is due.\n");
        EXPECT_EQ(scheduled_publish_for(owner.id)->message, "New year");

        // A minute ago in the same zone is due: the run takes it (and fails
        // here, as nobody is logged in to the server: no later run can do
        // better by itself, so the request is spent).
        const std::string past = format_rfc3339(to_local(now_unix_seconds() - 60, 0));
        ASSERT_TRUE(set_scheduled_publish(owner.id, Scheduled{past, "late"}).ok());
        auto run = run_words({"schedule", "run"});
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Owner: Scheduled publish failed: "), std::string::npos) << run.err;
        // The failed request is gone from the file, so each later run does not repeat the same
        // message.
        EXPECT_EQ(scheduled_publish_for(owner.id), std::nullopt);
    }
}

// Snapshots taken in other zones (a profile folder moved, a clock's zone
// changed) list newest first by their instant and show it in local time.
TEST(CliSnapshots, ListShowsEachInstantInLocalTimeNewestFirst) {
    struct Taken {
        const char* id;
        const char* created;
        const char* label;
    };
    // The ids and the local times both sort differently from the instants: tokyo shows the latest
    // hour of the first three but is the earliest in UTC. Only a comparison of instants gives
    // budapest, new-york, tokyo.
    const Taken taken[] = {
        {"20260301-100000", "2026-03-01T10:00:00+09:00", "tokyo"},     // 01:00Z
        {"20260301-030000", "2026-03-01T03:00:00+01:00", "budapest"},  // 02:00Z
        {"20260228-203000", "2026-02-28T20:30:00-05:00", "new-york"},  // 01:30Z
        {"20260302-000000", "some day", "unreadable"},
    };
    // The order is the same in both zones and only the shown times move: 02:00 UTC is 18:00 the
    // evening before in Los Angeles and 11:00 in Tokyo. A time that cannot be read is shown as it
    // stands and comes last, although its id is the greatest.
    const std::pair<const char*, const char*> zones[] = {
        {"America/Los_Angeles",
         "20260301-030000  2026-02-28 18:00  budapest  (2 files)\n"
         "20260228-203000  2026-02-28 17:30  new-york  (2 files)\n"
         "20260301-100000  2026-02-28 17:00  tokyo  (2 files)\n"
         "20260302-000000  some day  unreadable  (2 files)\n"},
        {"Asia/Tokyo",
         "20260301-030000  2026-03-01 11:00  budapest  (2 files)\n"
         "20260228-203000  2026-03-01 10:30  new-york  (2 files)\n"
         "20260301-100000  2026-03-01 10:00  tokyo  (2 files)\n"
         "20260302-000000  some day  unreadable  (2 files)\n"},
    };
    for (const auto& [zone, listed] : zones) {
        SCOPED_TRACE(zone);
        vorda::testing::ScopedTz tz(zone);
        TempHome home;
        ASSERT_TRUE(run_words({"profiles", "create", "Snap", "--no-bepinex"}).status.ok());
        const std::filesystem::path folder = snapshots_dir(load_or_recover_config().profiles.at(0).id);
        for (const Taken& t : taken) {
            Snapshot s;
            s.id = t.id;
            s.created = t.created;
            s.label = t.label;
            s.files = 2;
            // Only the record is written, with no files beside it; the "2 files" in the list is
            // therefore the number stored in it and not a count of the folder.
            write_text(folder / t.id / "snapshot.json", snapshot_json_text(s));
        }
        auto list = run_words({"snapshot", "list"});
        ASSERT_TRUE(list.status.ok()) << list.err;
        EXPECT_EQ(list.out, listed);
    }
}

TEST(CliMods, ListMarksDisabledModsInTheUiLanguage) {
    TempHome home;
    ASSERT_TRUE(run_words({"profiles", "create", "Modded", "--no-bepinex"}).status.ok());
    std::filesystem::path dir = load_or_recover_config().profiles.at(0).path;
    write_text(dir / "BepInEx/plugins/MyNs-On/manifest.json", R"({"name": "On", "version_number": "1.0.0"})");
    // A disabled mod is known by the `.old` ending of its files, so its name and version have to
    // be read from the renamed manifest.
    write_text(dir / "BepInEx/plugins/MyNs-Off/manifest.json.old", R"({"name": "Off", "version_number": "2.0.0"})");

    auto english = run_words({"mods"});
    ASSERT_TRUE(english.status.ok()) << english.err;
    EXPECT_EQ(english.out, "2 mods (1 disabled) – Modded\n  MyNs-Off-2.0.0  [disabled]\n  MyNs-On-1.0.0\n");

    set_ui_language(UiLanguage::Hungarian);
    auto hungarian = run_words({"mods"});
    // Built from the translations themselves, so rewording an entry does not break the test. The
    // blanks in front of "[disabled]" belong to the looked-up text.
    std::string expected = fmt::format("2 {} (1 {}) – Modded\n  MyNs-Off-2.0.0{}\n  MyNs-On-1.0.0\n", tr_owned("mods"),
                                       tr_owned("disabled"), tr_owned("  [disabled]"));
    set_ui_language(UiLanguage::English);
    ASSERT_TRUE(hungarian.status.ok()) << hungarian.err;
    EXPECT_EQ(hungarian.out, expected);
    // The comparison above would hold as well if the lookups gave the English words back, so one
    // Hungarian word is spelled out.
    EXPECT_NE(hungarian.out.find("  [kikapcsolva]\n"), std::string::npos) << hungarian.out;
}

// A pull or a reinstall runs for as long as it downloads; config.json may be
// gone, damaged or busy when it records the version. The command's own
// configuration is written then (no profile is lost), a damaged file's new
// name is said, and a file that must stay is left as it was with the command
// failing.
TEST(CliConfigEdits, APullOrAReinstallOverAGoneDamagedOrBusyFileLosesNoProfile) {
    using vorda::testing::SaveOutcome;
    // Covers the publisher's part. Every case below makes a home of its own, with the subscriber's
    // settings in it.
    TempHome publisher_home;
    auto forge = vorda::fakes::make_fake_forgejo();
    forge->add_user("owner");
    forge->add_token("t-owner", "owner");
    forge->add_repo("owner", "pack");
    ASSERT_TRUE(forge->start(0));
    const RemoteConfig remote = new_remote_config(forge->url(), "owner", "pack");
    vorda::testing::TempDir owner_dir;
    write_text(owner_dir.path() / "BepInEx/core/BepInEx.dll", "core");
    write_text(owner_dir.path() / "BepInEx/plugins/Team-One/one.dll", "one v1");
    Profile owner;
    owner.id = "0000000f";
    owner.name = "Owner";
    owner.kind = ProfileKind::folder();
    owner.path = owner_dir.path();
    owner.link = Link{remote, Role::Owner, {}, {}, {}, {}};
    ForgeClient client = forge_client_with_token(remote, std::string_view("t-owner"));
    // Publishing goes in the order of the real command: the review looks at the server first, and
    // the upload is then based on what it saw.
    auto review = review_push(client, owner, no_progress(), make_cancel_flag());
    ASSERT_TRUE(review.ok()) << review.error().full();
    UploadBase base = upload_base_from_review(*review);
    auto published = publish_pack(client, owner, "Crew", "First", base, &*review,
                                  no_progress(), make_cancel_flag());
    ASSERT_TRUE(published.ok()) << published.error().full();
    const std::string version = published->manifest.version;

    for (const char* command : {"pull", "reinstall"}) {
        // Both commands go through every state of the file, since each has to record its version
        // at the end.
        for (const auto& c : vorda::testing::config_file_state_cases()) {
            SCOPED_TRACE(fmt::format("{}, {}", command, c.name));
            TempHome home;
            AppConfig start = default_config();
            // Three profiles with the linked one in the middle: losing the neighbours, or writing
            // the version to the wrong record, shows up below.
            for (const char* id : {"0000000a", "0000000b", "0000000c"}) {
                Profile p;
                p.id = id;
                p.name = std::string("P") + id;
                p.kind = ProfileKind::folder();
                p.path = home.root() / id;
                std::filesystem::create_directories(p.path / "BepInEx");
                start.profiles.push_back(p);
            }
            start.profiles[1].link = Link{remote, Role::Subscriber, {}, {}, {}, {}};
            start.active_profile = "0000000b";
            ASSERT_TRUE(save_config(start).ok());
            (void)take_set_aside_notices();
            // Undoes what a case does to the file. The explicit release further down comes before
            // the checks, which have to be able to read the file again.
            vorda::testing::ConfigFileStateGuard guard;
            std::string before;
            bool existed = true, hooked = false;
            // The command has loaded its configuration; the file changes while it downloads.
            forge->before_next("GET", "/api/packages/", [&] {
                guard.apply(c.state, std::chrono::milliseconds(300));
                // Read after the change, so a refused save is compared with the altered content
                // and not with the settings from the start.
                before = read_text(config_file_path());
                existed = std::filesystem::exists(config_file_path());
                hooked = true;
            });
            auto run = run_words({command, "-y"});
            // Collected before anything loads the settings again, so the notices are those of the
            // command alone.
            std::vector<std::string> notices = take_set_aside_notices();
            guard.release();
            // Had no package been asked for, the file would have stayed whole and the case would
            // have passed without testing anything.
            ASSERT_TRUE(hooked) << "the file changed during the download";

            // The command has to fail openly: no "Done.", no new file where none was, and the
            // content unchanged.
            if (c.outcome == SaveOutcome::Refused) {
                EXPECT_FALSE(run.status.ok());
                EXPECT_EQ(run.out.find("Done."), std::string::npos) << run.out;
                EXPECT_EQ(std::filesystem::exists(config_file_path()), existed);
                if (existed) {
                    EXPECT_EQ(read_text(config_file_path()), before);
                }
                continue;
            }
            ASSERT_TRUE(run.status.ok()) << run.status.error().error.full();
            EXPECT_NE(run.out.find("Done."), std::string::npos) << run.out;
            AppConfig now = load_or_recover_config();
            // The count of three says that nothing was lost, and the version in the middle record
            // that the command's own change was saved on top.
            ASSERT_EQ(now.profiles.size(), 3u);
            ASSERT_TRUE(now.profiles[1].link);
            EXPECT_EQ(now.profiles[1].link->installed_version, std::optional<std::string>(version));
            auto asides = vorda::testing::config_set_asides();
            // A damaged file is kept under a new name, and the one notice must give that name. In
            // the other written states nothing was set aside, so there must be no notice either.
            if (c.outcome == SaveOutcome::WrittenSetAside) {
                ASSERT_EQ(asides.size(), 1u);
                ASSERT_EQ(notices.size(), 1u) << "printed as a warning on standard error";
                EXPECT_NE(notices[0].find("set aside: " + asides[0].string()), std::string::npos) << notices[0];
            } else {
                EXPECT_TRUE(asides.empty());
                EXPECT_TRUE(notices.empty());
            }
        }
    }
}

// `profiles remove --files` of a large profile: config.lock is held for the
// record alone, so another program's edit goes through while the folder is
// still being deleted; the record is gone before the files are.
TEST(CliProfiles, RemovingALargeProfileDoesNotHoldUpAnotherEdit) {
    TempHome home;
    ASSERT_TRUE(run_words({"profiles", "create", "Big", "--no-bepinex"}).status.ok());
    ASSERT_TRUE(run_words({"profiles", "create", "Other", "--no-bepinex"}).status.ok());
    AppConfig config = load_or_recover_config();
    ASSERT_EQ(config.profiles.size(), 2u);
    const Profile big = config.profiles[0];
    // 100 folders with 300 files each, 30,000 in all, so that the deletion lasts long enough for
    // an edit to fall into it.
    for (int d = 0; d < 100; ++d) {
        std::filesystem::path dir = big.path / "BepInEx/plugins" / fmt::format("Mod-{}", d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < 300; ++f) std::ofstream(dir / fmt::format("f{}.dll", f)) << "x";
    }

    // run_words redirects the standard streams of the whole process while this thread runs. The
    // main thread therefore checks nothing until after the join, or its messages would land in the
    // command's output.
    std::thread remover([] {
        auto r = run_words({"profiles", "remove", "Big", "--files", "-y"});
        EXPECT_TRUE(r.status.ok()) << r.status.error().error.full();
    });
    // Once the record is gone, the files are still there, and an edit by
    // another program gets the lock while they are being removed. (The wait
    // allowed is long: the save that lets the lock go syncs to a disk that
    // may be busy; an edit held up by the removal finds the folder gone.)
    while (load_or_recover_config().find_profile(big.id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Looked up straight after the record has gone and before the edit, which may take a while to
    // get the lock.
    const bool folder_still_there = std::filesystem::exists(big.path / "BepInEx/plugins/Mod-99");
    ConfigEditOptions patient;
    patient.lock_wait = std::chrono::seconds(10);
    bool removing_when_edited = false;
    auto edited = edit_config_file(
        [&](AppConfig& c) -> Status {
            // Runs while the edit holds the lock. If the folder is still there at this moment, the
            // removal was going on without the lock.
            removing_when_edited = std::filesystem::exists(big.path);
            c.settings.zoom = 2.0f;
            return {};
        },
        patient);
    // Comes before the assertions: an ASSERT that left the test with the thread still joinable
    // would end the whole program.
    remover.join();
    EXPECT_TRUE(folder_still_there) << "the record goes first, the files after it";
    ASSERT_TRUE(edited.ok()) << edited.error().full();
    EXPECT_TRUE(removing_when_edited) << "the edit waited for the files' removal";
    EXPECT_FALSE(std::filesystem::exists(big.path));
    AppConfig now = load_or_recover_config();
    // Both writers' changes are in the file: Big is gone and the zoom is set, so neither overwrote
    // the other.
    ASSERT_EQ(now.profiles.size(), 1u);
    EXPECT_EQ(now.profiles[0].name, "Other");
    EXPECT_FLOAT_EQ(now.settings.zoom, 2.0f);
}

// join makes a profile folder only when config.json can take its record.
TEST(CliJoin, ANewProfileIsNotMadeWhenItsRecordCannotBeSaved) {
    TempHome home;
    auto forge = vorda::fakes::make_fake_forgejo();
    forge->add_user("owner");
    forge->add_repo("owner", "pack");
    ASSERT_TRUE(forge->start(0));
    const std::string code = make_invite_code(new_remote_config(forge->url(), "owner", "pack"), "");
    // A version newer than this program knows, so nothing may be saved. The join has to find that
    // out before it makes a folder.
    write_text(config_file_path(), R"({"version": 3})");
    auto refused = run_words({"join", code, "--new", "Crew"});
    ASSERT_FALSE(refused.status.ok());
    EXPECT_EQ(refused.status.error().error.full(),
              "The settings were written by a newer VORDA version (version 3). Update the app! While this version runs, "
              "settings cannot be saved.");
    std::error_code ec;
    // A missing folder sets `ec` and passes too: what counts is that no profile folder was made.
    EXPECT_TRUE(std::filesystem::is_empty(profiles_folder(), ec) || ec) << "no folder without a record";
    EXPECT_EQ(read_text(config_file_path()), R"({"version": 3})");

    std::filesystem::remove(config_file_path());
    // The same code works once the file is gone, so the refusal was about the settings and not
    // about the invite or the server.
    auto joined = run_words({"join", code, "--new", "Crew"});
    ASSERT_TRUE(joined.status.ok()) << joined.status.error().error.full();
    AppConfig now = load_or_recover_config();
    ASSERT_EQ(now.profiles.size(), 1u);
    ASSERT_TRUE(now.profiles[0].link);
    EXPECT_EQ(now.profiles[0].link->remote.repo, "pack");
    // Joining also selects the new profile, so the commands that follow work on it without
    // --profile.
    EXPECT_EQ(now.active_profile, std::optional<std::string>(now.profiles[0].id));
    EXPECT_TRUE(std::filesystem::is_directory(now.profiles[0].path));
}

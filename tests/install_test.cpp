// The installed form of vorda: the usage text read as commands and options,
// the manual page and the bash, zsh and fish completions made from it
// (compared with what the built `vorda-cli help` prints, and run in the real
// shells), the conventions --version/--help of the three programs, and what
// `cmake --install` puts in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bin/cli/args.hpp"
#include "bin/cli/usage.hpp"
#include "gui/shell/desktop_integration.hpp"
#include "support/build_dir.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::testing::build_dir;
using vorda::testing::ProcessOptions;
using vorda::testing::run_process;

namespace {

// A file that cannot be opened gives an empty string rather than an error, so callers check for
// content or look for a text that has to be there. The stream is binary because the icon and the
// MIME magic file are compared byte for byte.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty last line, but blank lines inside are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// `command -v` is built into the shell, hence std::system. The name goes in unquoted, so it must
// be one plain word.
bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A program of the build run as a user would, in English, on an empty home.
vorda::testing::ProcessResult run_built(const std::vector<std::string>& args, const std::filesystem::path& home,
                                        std::string stdin_text = {}) {
    ProcessOptions o;
    o.argv = args;
    // args[0] is a bare program name and becomes its path in the build directory, so args must not
    // be empty.
    o.argv[0] = (build_dir() / args[0]).string();
    o.env = {{"VORDA_HOME", home.string()}, {"VORDA_LANG", "en"}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}, {"APPIMAGE", std::nullopt}};
    o.stdin_text = std::move(stdin_text);
    o.timeout = std::chrono::seconds(20);
    return run_process(o);
}

// The forms of `help` as the installed vorda-cli prints them.
std::string built_help_text(const std::filesystem::path& home) {
    auto r = run_built({"vorda-cli", "help"}, home);
    // ASSERT_ macros need a function returning void, so a failed run is only recorded here and the
    // text goes back as it is. The callers check that it is usable.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string text = r.out;
    // One closing newline is dropped; the test that compares whole outputs adds it again.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The manual page's text with the roff escapes and font changes taken out.
std::string man_plain(const std::string& roff) {
    std::string out;
    // "\fBvorda\fR \-y" becomes "vorda -y": a font change loses three characters, an escaped
    // hyphen only its backslash. Macro lines such as ".SS" stay, since the tests search for them.
    // Only font names of one letter are handled.
    for (size_t i = 0; i < roff.size(); ++i) {
        // A backslash that ends the text escapes nothing and is copied, which also keeps the read
        // of the next character in range.
        if (roff[i] != '\\' || i + 1 >= roff.size()) {
            out += roff[i];
            continue;
        }
        char c = roff[++i];
        if (c == '-') out += '-';
        else if (c == 'e') out += '\\';
        else if (c == '&') {
        } else if (c == 'f' && i + 1 < roff.size()) ++i;  // \fB, \fR, \fI
        else out += c;
    }
    return out;
}

}  // namespace

// ---- The usage text read as commands, subcommands and options ----------------

TEST(CliUsageParse, FormsSubcommandsOptionsAndRemarks) {
    // A text of its own with known answers, so that rewording the real usage text does not change
    // the lists expected below.
    const char* text =
        "Usage: vorda-cli <command> [--profile <name|id>] [-y]\n"
        "\n"
        "Profiles:\n"
        "  profiles list | create <name> [--no-bepinex] | remove <p> [--files]\n"
        "  status | pull [-y]\n"
        "Owner:\n"
        "  login <server> [--token [-]] [--client-id <id>]     (without --token: browser login)\n"
        "  join <code> [--new <name> | --profile <p> | --from-gale <g> [--name <name>]]\n"
        "  schedule show | set \"<YYYY-MM-DD HH:MM>\" [\"<message | text>\"] | run   (run: for cron)\n"
        "  mods [--updates] | ts search <query> [--page N] | ts install <Ns-Name[-version]> [-y]\n"
        "  ts remove <Ns-Name> [-y] | ts toggle <Ns-Name> on|off\n"
        "  settings [set <zoom|game-dir> <value>] | version | help\n"
        "\n"
        "Never give the token on the command line:\n"
        "--token - reads standard input.";
    CliUsage u = parse_usage_text(text);
    // The synopsis starts after the program's name, and the global options are the ones found in
    // it.
    EXPECT_EQ(u.synopsis, "<command> [--profile <name|id>] [-y]");
    EXPECT_EQ(u.global_options, (std::vector<std::string>{"--profile", "-y"}));
    ASSERT_EQ(u.sections.size(), 2u);
    EXPECT_EQ(u.sections[1].title, "Owner");
    EXPECT_EQ(u.sections[1].lines[0].remark, "without --token: browser login");
    EXPECT_EQ(u.sections[1].lines[1].forms.size(), 1u) << "a | inside brackets does not split a form";
    EXPECT_EQ(u.sections[1].lines[2].forms.size(), 3u) << "nor one inside a quotation";
    // The first of the two lines ends in a colon as a section title does, yet it has to come out
    // as a note, joined to the next line by a space.
    EXPECT_EQ(u.notes, std::vector<std::string>{"Never give the token on the command line: --token - reads standard input."});

    // Commands come in the order they first appear, each once, though "ts" opens several forms.
    // After "profiles list" the word "create" is a further subcommand, while after "status", which
    // has none, "pull" is a command.
    EXPECT_EQ(usage_commands(u), (std::vector<std::string>{"profiles", "status", "pull", "login", "join", "schedule",
                                                           "mods", "ts", "settings", "version", "help"}));
    struct Case {
        const char* command;
        std::vector<std::string> subcommands;
    } subs[] = {
        {"profiles", {"list", "create", "remove"}},
        {"schedule", {"show", "set", "run"}},
        {"ts", {"search", "install", "remove", "toggle"}},  // on a line of its own and after another command
        {"settings", {"set"}},                              // optional: version and help stay commands
        {"status", {}},
        {"join", {}},
    };
    for (const auto& c : subs) EXPECT_EQ(usage_subcommands(u, c.command), c.subcommands) << c.command;

    // An empty subcommand asks for the options of the command itself. Options stay with their own
    // form: "--files" belongs to "profiles remove" and must not show up under "profiles list".
    struct Options {
        const char* command;
        const char* subcommand;
        std::vector<std::string> options;
    } options[] = {
        {"profiles", "remove", {"--files"}},
        {"profiles", "list", {}},
        {"pull", "", {"-y"}},
        {"join", "", {"--new", "--profile", "--from-gale", "--name"}},
        {"login", "", {"--token", "--client-id"}},  // the remark's words are no options
        {"ts", "install", {"-y"}},                  // "-version" inside a placeholder is none either
        {"ts", "search", {"--page"}},
        {"mods", "", {"--updates"}},
    };
    for (const auto& o : options)
        EXPECT_EQ(usage_options(u, o.command, o.subcommand), o.options) << o.command << " " << o.subcommand;

    // Compared as a set, so neither order nor repeats matter. Plain switches such as -y, --files
    // and --updates must be absent.
    std::set<std::string> values(u.value_options.begin(), u.value_options.end());
    EXPECT_EQ(values, (std::set<std::string>{"--profile", "--client-id", "--new", "--from-gale", "--name", "--page"}))
        << "--token [-] takes no value of its own";
}

// Every option the usage text shows is one the parser knows: the text and the
// parser are written apart.
TEST(CliUsageParse, EveryOptionOfTheUsageTextIsKnownToTheParser) {
    // This is the text compiled into the test, so no program is run here.
    CliUsage u = parse_usage_text(kUsageText);
    std::set<std::string> all(u.global_options.begin(), u.global_options.end());
    for (const auto& command : usage_commands(u)) {
        // Options are asked for twice, once for the command alone and once for each subcommand,
        // because usage_options answers for one form at a time.
        for (const auto& o : usage_options(u, command, "")) all.insert(o);
        for (const auto& sub : usage_subcommands(u, command))
            for (const auto& o : usage_options(u, command, sub)) all.insert(o);
    }
    // Without this a parse that found nothing would leave the loop below with nearly nothing to
    // check, and the test would pass. It stands before the convention options are added so that
    // they do not count.
    EXPECT_GT(all.size(), 10u);
    for (const char* o : kConventionOptions) all.insert(o);
    for (const auto& o : all) {
        // The "-" is there for options that need a value. Other errors are accepted, such as an
        // option that does not fit "status"; only an unknown option fails. The check hangs on the
        // wording "Unknown option", so a change of the parser's message has to be made here too.
        auto parsed = parse_cli_words({"status", o, "-"});
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().error.message().find("Unknown option"), std::string::npos) << o;
        }
    }
}

// ---- The conventions of the three programs -----------------------------------

TEST(InstalledPrograms, VersionAndHelpConventions) {
    vorda::testing::TempDir home;
    // The programs share one version line, which begins with "vorda" even for vorda-cli and
    // vorda-mcp.
    const std::string version = std::string("vorda ") + VORDA_PROJECT_VERSION + "\n";
    std::string help = built_help_text(home.path()) + "\n";
    // Stops the test when `help` itself gave nothing usable; otherwise --help and -h could agree
    // with the same wrong output.
    ASSERT_EQ(help.rfind("Usage: vorda-cli ", 0), 0u);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"vorda-cli", "--version"}, version},
        {{"vorda-cli", "version"}, version},
        {{"vorda-cli", "status", "--version"}, version},
        {{"vorda-cli", "--help"}, help},
        {{"vorda-cli", "-h"}, help},
        {{"vorda-mcp", "--version"}, version},
    };
    // The output must match to the last byte and stderr must stay empty. The case "status
    // --version" shows that the option is answered even after a command.
    for (const auto& c : cases) {
        auto r = run_built(c.args, home.path());
        EXPECT_EQ(r.exit_code, 0) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, "") << c.args[0] << " " << c.args[1];
    }
    // A near miss must end as a usage error with code 2, not be taken for --version.
    auto wrong = run_built({"vorda-cli", "--versions"}, home.path());
    EXPECT_EQ(wrong.exit_code, 2);

    // With no display a window could not open: the answer comes without one.
    if (std::filesystem::exists(build_dir() / "vorda")) {
        auto r = run_built({"vorda", "--version"}, home.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, version);
    }
}

// ---- The manual page and the completions follow `help` -----------------------

TEST(InstalledPrograms, ManualPageHoldsEveryFormOfHelp) {
    vorda::testing::TempDir home;
    // The forms come from the built program's own output, so the page is held against what a user
    // sees.
    CliUsage help = parse_usage_text(built_help_text(home.path()));
    ASSERT_FALSE(help.sections.empty());
    std::string roff = slurp(build_dir() / "share/vorda-cli.1");
    ASSERT_FALSE(roff.empty());
    std::string plain = man_plain(roff);
    size_t forms = 0;
    for (const auto& section : help.sections) {
        EXPECT_NE(plain.find(".SS " + section.title + "\n"), std::string::npos) << section.title;
        for (const auto& line : section.lines) {
            for (const auto& form : line.forms) {
                // Counted for the comparison further down: every form found on the page, together
                // with equal totals, means that the page has no additional ones.
                ++forms;
                // The newlines on both sides demand a whole line, so a form that is only the
                // beginning of a longer one does not match.
                EXPECT_NE(plain.find("\nvorda-cli " + form.syntax + "\n"), std::string::npos) << form.syntax;
            }
            if (!line.remark.empty()) {
                EXPECT_NE(plain.find("(" + line.remark + ")"), std::string::npos) << line.remark;
            }
        }
    }
    for (const auto& note : help.notes) EXPECT_NE(plain.find(note), std::string::npos) << note;
    EXPECT_NE(plain.find("\n.B vorda-cli\n" + help.synopsis + "\n"), std::string::npos);
    // Nothing in the page's commands that `help` does not print.
    size_t page_forms = 0;
    // A missing heading gives npos, the greatest size_t. If COMMANDS is missing the assertion
    // stops the test before substr could throw; if only OPTIONS is missing, substr takes
    // everything to the end of the text.
    size_t from = plain.find("\n.SH COMMANDS\n"), to = plain.find("\n.SH OPTIONS\n");
    ASSERT_LT(from, to);
    for (const auto& l : lines_of(plain.substr(from, to - from)))
        if (l.rfind("vorda-cli ", 0) == 0) ++page_forms;
    EXPECT_EQ(page_forms, forms);
    // The page reads without a warning of the formatter.
    if (have_program("man")) {
        ProcessOptions o;
        // With -l man reads this very file instead of searching for an installed page.
        o.argv = {"man", "--warnings", "-E", "UTF-8", "-l", (build_dir() / "share/vorda-cli.1").string()};
        // The fixed width keeps line breaks the same on every machine, and cat keeps a pager from
        // waiting for a key.
        o.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
        auto r = run_process(o);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        // The form has 57 characters and so has room on one line of 80 columns; a wrapped form
        // would not be found. It also shows that brackets, bars and hyphens survive formatting.
        EXPECT_NE(r.out.find("vorda-cli ts install <Ns-Name[-version]|ror2mm-link> [-y]"), std::string::npos);
    }
}

// Each shell runs its completion file for every command, subcommand and
// option of `help`: the file is the one the build made, so an old one (or a
// rule that stopped generating it) shows here.
TEST(InstalledPrograms, CompletionsOfferWhatHelpLists) {
    vorda::testing::TempDir home;
    CliUsage help = parse_usage_text(built_help_text(home.path()));
    std::vector<std::string> commands = usage_commands(help);
    // Guards the generated queries: with few or no commands parsed there would be almost nothing
    // to ask the shells.
    ASSERT_GT(commands.size(), 10u);

    // The questions: the words typed so far (the last one being completed)
    // and what must be among the answers, or exactly the answers.
    struct Query {
        // The last word may be empty, which stands for a cursor after a space. If exact is false,
        // answers beyond the expected ones are allowed.
        std::vector<std::string> words;
        std::set<std::string> expected;
        bool exact;
    };
    std::vector<Query> queries;
    queries.push_back({{""}, std::set<std::string>(commands.begin(), commands.end()), true});
    for (const auto& command : commands) {
        // Other commands may begin with the same three letters, so the query is not exact. A
        // shorter name such as "ts" is simply typed in full.
        queries.push_back({{command.substr(0, 3)}, {command}, false});
        auto subs = usage_subcommands(help, command);
        if (!subs.empty()) queries.push_back({{command, ""}, std::set<std::string>(subs.begin(), subs.end()), true});
        // The leading "--profile x" checks that the completion steps over a global option and its
        // value to find the command.
        std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> with_options = {
            {{"--profile", "x", command, "--"}, usage_options(help, command, "")}};
        for (const auto& sub : subs) with_options.push_back({{command, sub, "--"}, usage_options(help, command, sub)});
        for (auto& [words, options] : with_options) {
            // The word being completed is "--", so short options such as -y cannot match and are
            // left out. Global options and the two conventions are expected after every command.
            // The set counts an option once even if it is both global and the command's own.
            std::set<std::string> want;
            for (const auto& o : options)
                if (o.rfind("--", 0) == 0) want.insert(o);
            for (const auto& o : help.global_options)
                if (o.rfind("--", 0) == 0) want.insert(o);
            want.insert("--help");
            want.insert("--version");
            queries.push_back({words, want, false});
        }
    }

    // Builds one script that asks all queries in a single run of the shell. Each answer is printed
    // after "@" and the query's index, which is how the reading loop below matches them again. The
    // words go between single quotes, so they must not contain one.
    auto script_for = [&](const std::string& shell) {
        std::string s;
        for (size_t i = 0; i < queries.size(); ++i) {
            const auto& w = queries[i].words;
            // Only fish uses this line. An empty last word leaves a trailing space: {"profiles",
            // ""} gives "vorda-cli profiles ".
            std::string line = "vorda-cli";
            for (const auto& x : w) line += " " + x;
            if (shell == "bash") {
                // COMP_CWORD counts from zero with the program's name at 0, so {"profiles", ""}
                // has index 2, the number of words. COMPREPLY is emptied each time so that an
                // earlier answer cannot remain, and the quotes keep an empty word in the array.
                s += "COMP_WORDS=(vorda-cli";
                for (const auto& x : w) s += " '" + x + "'";
                s += "); COMP_CWORD=" + std::to_string(w.size()) + "; COMPREPLY=(); _vorda_cli; echo \"@" +
                     std::to_string(i) + " ${COMPREPLY[*]}\"\n";
            } else if (shell == "zsh") {
                // CURRENT counts from one, so the same two words give 3. Sourcing the file is what
                // runs the completion, hence once for each query, after words, CURRENT and PREFIX
                // are set.
                s += "words=(vorda-cli";
                for (const auto& x : w) s += " '" + x + "'";
                s += "); CURRENT=" + std::to_string(w.size() + 1) + "; PREFIX='" + w.back() +
                     "'; print -n '@" + std::to_string(i) + " '; source \"$file\"; print\n";
            } else {
                // `complete -C` prints one candidate a line with a description after a tab; cut
                // drops the description and string join puts the words on one line. The last echo
                // ends the line if there were no candidates, and a blank line it leaves otherwise
                // is skipped when reading.
                s += "echo -n '@" + std::to_string(i) + " '; complete -C'" + line +
                     "' | cut -f1 | string join ' '; echo\n";
            }
        }
        return s;
    };
    struct Shell {
        std::string name;
        std::filesystem::path file;
        std::string preamble;
    } shells[] = {
        {"bash", build_dir() / "share/vorda-cli.bash", "source \"$file\"\n"},
        // The completion system's two builtins, standing in for a terminal:
        // each prints the words it was given (only those matching the prefix).
        {"zsh", build_dir() / "share/_vorda-cli",
         "compadd() { [[ $1 == -a ]] && for w in ${(P)2}; do [[ $w == ${PREFIX}* ]] && print -n -- \"$w \"; done }\n"
         "_files() { print -n -- '<files> ' }\n"},
        {"fish", build_dir() / "share/vorda-cli.fish", "source $file\n"},
    };
    for (const auto& shell : shells) {
        // A shell that is not there fails the test instead of skipping quietly, but the remaining
        // shells are still tried.
        if (!have_program(shell.name)) {
            ADD_FAILURE() << shell.name << " is not installed (scripts/setup-debian.sh installs it)";
            continue;
        }
        ASSERT_TRUE(std::filesystem::exists(shell.file)) << shell.file;
        ProcessOptions o;
        o.argv = {shell.name, "-c", shell.preamble + script_for(shell.name)};
        // --no-config here and -f for zsh keep startup files from changing the answers. The list
        // copies the script out of argv[2] before the assignment replaces argv.
        if (shell.name == "fish") o.argv = {"fish", "--no-config", "-c", o.argv[2]};
        if (shell.name == "zsh") o.argv = {"zsh", "-f", "-c", o.argv[2]};
        o.env = {{"file", shell.file.string()}, {"HOME", home.path().string()}};
        auto r = run_process(o);
        ASSERT_EQ(r.exit_code, 0) << shell.name << ": " << r.err;
        std::map<size_t, std::set<std::string>> answers;
        for (const auto& l : lines_of(r.out)) {
            // Anything not starting with "@" is other output. "@3 list create" puts "list" and
            // "create" under query 3.
            if (l.empty() || l[0] != '@') continue;
            std::istringstream in(l.substr(1));
            size_t index;
            in >> index;
            for (std::string w; in >> w;) answers[index].insert(w);
        }
        for (size_t i = 0; i < queries.size(); ++i) {
            const auto& q = queries[i];
            std::string typed;
            for (const auto& x : q.words) typed += " " + x;
            // A query without an answer line gives an empty set here, so it is reported as lacking
            // its words.
            const auto& got = answers[i];
            if (q.exact) {
                EXPECT_EQ(got, q.expected) << shell.name << ": vorda-cli" << typed;
            } else {
                for (const auto& want : q.expected)
                    EXPECT_TRUE(got.count(want)) << shell.name << ": vorda-cli" << typed << " lacks " << want;
            }
        }
    }
}

// ---- cmake --install ----------------------------------------------------------

TEST(InstalledPrograms, CmakeInstallPutsEveryFileInPlace) {
    vorda::testing::TempDir dest;
    const std::filesystem::path prefix = dest.path() / "usr";
    ProcessOptions install;
    // Installs below a temporary prefix, so nothing on the system is touched. The listed paths
    // begin with "usr/" themselves and are therefore joined to dest, not to prefix.
    install.argv = {VORDA_CMAKE_COMMAND, "--install", build_dir().string(), "--prefix", prefix.string()};
    install.timeout = std::chrono::seconds(120);
    auto r = run_process(install);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const std::string id = kDesktopAppId;
    bool gui = std::filesystem::exists(build_dir() / "vorda");
    // The line is taken by value because the placeholder is replaced in it.
    for (std::string file : lines_of(slurp(std::filesystem::path(VORDA_SOURCE_DIR) / "packaging/files.txt"))) {
        if (file.empty() || file[0] == '#') continue;
        // The 4 is the length of "@ID@". Only the first one in a line is replaced.
        if (size_t at = file.find("@ID@"); at != std::string::npos) file.replace(at, 4, id);
        // This must follow the replacement: the files of the desktop program are recognised by the
        // id in their path, plus two paths without it. They are not expected from a build without
        // the program.
        bool desktop_only = file.find(id) != std::string::npos || file == "usr/bin/vorda" ||
                            file == "usr/share/man/man1/vorda.1.gz";
        if (desktop_only && !gui) continue;
        std::filesystem::path p = dest.path() / file;
        // The type is tested first because file_size throws for a missing file.
        EXPECT_TRUE(std::filesystem::is_regular_file(p) && std::filesystem::file_size(p) > 0) << file;
    }
    for (const char* program : {"vorda-cli", "vorda-mcp"}) {
        auto perms = std::filesystem::status(prefix / "bin" / program).permissions();
        EXPECT_NE(perms & std::filesystem::perms::others_exec, std::filesystem::perms::none) << program;
    }
    // Everything from here on belongs to the desktop program.
    if (!gui) return;

    // The entry starts the installed program under its window's class, with
    // the installed icon, and the metadata launches that entry.
    std::string entry = slurp(prefix / "share/applications" / (id + ".desktop"));
    // It takes the link or file it is opened with, and claims Thunderstore's
    // install links and the profile files.
    EXPECT_NE(entry.find("\nExec=vorda %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ror2mm;application/x-r2z;\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + id + "\n"), std::string::npos);
    EXPECT_NE(entry.find("\nCategories=Game;Utility;\n"), std::string::npos);
    EXPECT_EQ(entry.find(kDesktopEntryMarker), std::string::npos) << "the AppImage's marker is the AppImage's alone";
    // The window class is read from the source text, so the constant and the class name must stay
    // together there as written. They have to agree with StartupWMClass in the entry.
    std::string window = slurp(std::filesystem::path(VORDA_SOURCE_DIR) / "src/gui/shell/window.cpp");
    EXPECT_NE(window.find("GLFW_X11_CLASS_NAME, \"vorda\""), std::string::npos) << "StartupWMClass=vorda names the window";
    EXPECT_NE(entry.find("\nStartupWMClass=vorda\n"), std::string::npos);
    std::string png = slurp(prefix / "share/icons/hicolor/256x256/apps" / (id + ".png"));
    // 24 bytes are what the two substr calls below reach into: 16 to skip and 8 to compare.
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Width and height are big-endian numbers of four bytes each: 0 0 1 0 is 1 * 256 = 256. The
    // explicit length 8 is needed because the literal begins with a zero byte.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8)) << "256 x 256";
    std::string meta = slurp(prefix / "share/metainfo" / (id + ".metainfo.xml"));
    EXPECT_NE(meta.find("<id>" + id + "</id>"), std::string::npos);
    EXPECT_NE(meta.find("<launchable type=\"desktop-id\">" + id + ".desktop</launchable>"), std::string::npos);
    EXPECT_NE(meta.find(std::string("<release version=\"") + VORDA_PROJECT_VERSION + "\""), std::string::npos);
    for (const char* program : {"vorda", "vorda-cli", "vorda-mcp"})
        EXPECT_NE(meta.find(std::string("<binary>") + program + "</binary>"), std::string::npos) << program;

    // The MIME type the entry names is the one the shared-mime-info file
    // defines: the database made of it knows "*.r2z" and a zip's signature.
    std::string mime = slurp(prefix / "share/mime/packages" / (id + ".xml"));
    EXPECT_NE(mime.find("<mime-type type=\"application/x-r2z\">"), std::string::npos) << mime;
    EXPECT_NE(mime.find("<sub-class-of type=\"application/zip\"/>"), std::string::npos) << mime;
    if (have_program("update-mime-database")) {
        ProcessOptions o;
        // Builds the database inside the temporary prefix; globs2, magic and subclasses, read
        // below, are its output.
        o.argv = {"update-mime-database", (prefix / "share/mime").string()};
        auto v = run_process(o);
        EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
        EXPECT_NE(slurp(prefix / "share/mime/globs2").find("application/x-r2z:*.r2z"), std::string::npos);
        std::string magic = slurp(prefix / "share/mime/magic");
        // After "=" come the value's length in two bytes, 0 and 4, and then the four bytes
        // themselves. Because of the zero the string is made with sizeof minus one, which drops
        // only the terminator; made from the pointer alone it would end at ">0=".
        const char rule[] = "[10:application/x-r2z]\n>0=\0\4PK\3\4";
        EXPECT_NE(magic.find(std::string(rule, sizeof rule - 1)), std::string::npos) << magic;
        EXPECT_NE(slurp(prefix / "share/mime/subclasses").find("application/x-r2z application/zip"), std::string::npos);
    } else {
        ADD_FAILURE() << "update-mime-database is not installed (scripts/setup-debian.sh installs it)";
    }

    // The validators of the formats, as CI runs them on the package.
    struct Check {
        // --no-net keeps the result independent of a network connection.
        std::vector<std::string> argv;
    } checks[] = {
        {{"desktop-file-validate", (prefix / "share/applications" / (id + ".desktop")).string()}},
        {{"appstreamcli", "validate", "--no-net", (prefix / "share/metainfo" / (id + ".metainfo.xml")).string()}},
    };
    for (const auto& c : checks) {
        // As with the shells, a missing validator is a failure, and the next one still runs.
        if (!have_program(c.argv[0])) {
            ADD_FAILURE() << c.argv[0] << " is not installed (scripts/setup-debian.sh installs it)";
            continue;
        }
        ProcessOptions o;
        o.argv = c.argv;
        auto v = run_process(o);
        EXPECT_EQ(v.exit_code, 0) << c.argv[0] << ": " << v.out << v.err;
    }
}

// Every reader that would ask Thunderstore about a profile's mods, in the
// three programs and the library under them, walked over one profile that
// holds a mod from Thunderstore and a local mod (a player's zip) whose name
// Thunderstore has too, as another package: no reader takes the local mod
// for that package, none asks Thunderstore about it, and its files stay as
// they are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "bin/mcp/server.hpp"
#include "bin/mcp/tools.hpp"
#include "config/config.hpp"
#include "diagnostics/diagnostics.hpp"
#include "fakes/fake_thunderstore.hpp"
#include "gui/browse/browse_logic.hpp"
#include "gui/mods/mod_rows.hpp"
#include "lib/applog.hpp"
#include "lib/json.hpp"
#include "mods/local_mod.hpp"
#include "mods/mods.hpp"
#include "profile_code/profile_code.hpp"
#include "profile_code/profile_import.hpp"
#include "profiles/profiles.hpp"
#include "support/fd_redirect.hpp"
#include "support/loader_package.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"
#include "ts/fetch.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::FakePackage;
using testing::FakeThunderstore;
using testing::FakeVersion;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempHome;
using testing::zfile;

// The package key the local mod gets: the zip's author "Jane Doe" with its space turned into an
// underscore, then the name. It equals the key of the package on the fake server, which is the
// clash under test.
constexpr const char* kLocalKey = "Jane_Doe-PrivateFix";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Maps relative paths to contents, so comparing two results shows changed, added and removed
// files. Symlinks and empty folders do not appear, and a missing root gives an empty map.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->symlink_status().type() == fs::file_type::regular)
            out[fs::relative(it->path(), root).string()] = read_text(it->path());
    return out;
}

struct CliRun {
    bool ok = false;
    std::string out, err;
};

// Runs a command inside the test process and captures its output in two files under scratch, which
// must already exist. Each run overwrites the files of the one before.
CliRun run_cli(const std::vector<std::string>& words, const fs::path& scratch) {
    // Text still buffered from earlier output would otherwise be written into the captured file.
    std::fflush(stdout);
    CliRun r;
    {
        // A command that asks a question reads end of file instead of waiting for the terminal.
        testing::FdRedirect in(STDIN_FILENO, "/dev/null", O_RDONLY);
        testing::FdRedirect out(STDOUT_FILENO, scratch / "out", O_WRONLY | O_CREAT | O_TRUNC);
        testing::FdRedirect err(STDERR_FILENO, scratch / "err", O_WRONLY | O_CREAT | O_TRUNC);
        CliStatus s = run_cli_command(words);
        end_pending_progress_line();
        // Has to happen while stdout is still redirected, or the last buffered lines would miss
        // the file.
        std::fflush(stdout);
        r.ok = s.ok();
        // The error is written to the redirected stderr, so it becomes part of r.err, where the
        // checks look for it.
        if (!s.ok()) std::fprintf(stderr, "%s\n", s.error().error.full().c_str());
    }
    r.out = read_text(scratch / "out");
    r.err = read_text(scratch / "err");
    return r;
}

// Calls the tool directly with string arguments and returns its text; failures arrive as text
// starting with "Error: ".
std::string mcp(const std::string& tool, const std::map<std::string, std::string>& args = {}) {
    JsonValue a = JsonValue::make_object();
    for (const auto& [k, v] : args) a.set(k, JsonValue::make_string(v));
    return call_mcp_tool(tool, a);
}

// A player's zip: the manifest with a BOM and CRLF, an author with a space, a
// version that is not major.minor.patch, a dependency from Thunderstore.
fs::path player_zip(const fs::path& dir) {
    // The leading bytes are the UTF-8 byte order mark. The empty website_url matters too: the
    // mod_issues reader expects the answer for a mod without a website.
    const std::string manifest =
        "\xEF\xBB\xBF{\r\n  \"name\": \"PrivateFix\",\r\n  \"version_number\": \"1.0\",\r\n  \"author\": \"Jane Doe\",\r\n"
        "  \"website_url\": \"\",\r\n  \"description\": \"A friend's fix\",\r\n  \"dependencies\": [\"Dep-Lib-1.0.0\"]\r\n}\r\n";
    fs::path z = dir / "PrivateFix.zip";
    // The content sits one folder down, under PrivateFix/. Its settings file is the one the export
    // reader later expects as BepInEx/config/PrivateFix.cfg.
    testing::write_zip(z, {zfile("PrivateFix/manifest.json", manifest), zfile("PrivateFix/README.md", "# Fix\r\n"),
                           zfile("PrivateFix/plugins/PrivateFix.dll", "MZ-fix"),
                           zfile("PrivateFix/config/PrivateFix.cfg", "[General]\r\nOn = true\r\n")});
    return z;
}

// Builds the shared scene: a fake Thunderstore, a saved profile, Dep-Lib from that server, and the
// local mod from the zip. The steps depend on each other in this order, and an ASSERT that fails
// in SetUp keeps the test body from running.
class LocalModReaders : public ::testing::Test {
protected:
    void SetUp() override {
        start_log();
        ts.load_json(R"({"packages": [)" + test::loader_package_json() + "]}");
        FakePackage lib;
        lib.namespace_ = "Dep";
        lib.name = "Lib";
        // Two versions, with the older one installed below, so Dep-Lib has an update. That shows
        // the update checks really work while the local mod stays out of them.
        for (const char* v : {"1.0.0", "1.1.0"}) {
            FakeVersion fv;
            fv.version_number = v;
            fv.zip = FakeThunderstore::make_package_zip("Lib", v, {});
            lib.versions.push_back(std::move(fv));
        }
        ts.add_package(std::move(lib));
        // Thunderstore's own package of the local mod's name: another mod.
        ts.add_simple("Jane_Doe", "PrivateFix", "2.0.0");
        ts.start();
        // The CLI and MCP calls take no client from the test, so they get the fake server's
        // address through the environment. It has to be set after start(), once the server is
        // running.
        env_ts.emplace("VORDA_TS_BASE", ts.base_url());
        client = new_http_agent(ts.base_url(), home.cache() / "ts");

        AppConfig config = load_or_recover_config();
        auto id = create_profile(config, "Friends");
        ASSERT_TRUE(id.ok()) << id.error().full();
        config.active_profile = *id;
        // Saved to disk because the commands are given just a profile name and must find "Friends"
        // themselves.
        ASSERT_TRUE(save_config(config).ok());
        profile = config.profiles.at(0);

        // Installed first and at exactly the version the zip's manifest names, so the local mod's
        // dependency is already met and stays at 1.0.0.
        auto deps = install_packages(client, profile, {new_mod_ref("Dep", "Lib", "1.0.0")}, {}, {});
        ASSERT_TRUE(deps.ok()) << deps.error().full();
        fs::create_directories(home.root() / "zips");
        ResolveContext ctx;
        ctx.client = &client;
        auto plan = plan_local_mod_install(profile, player_zip(home.root() / "zips"), ctx);
        ASSERT_TRUE(plan.ok()) << plan.error().full();
        BatchInstallResult installed = install_local_mod(client, profile, *plan, {}, {});
        ASSERT_FALSE(installed.error) << installed.error->full();
        local_dir = profile.path / "BepInEx/plugins" / kLocalKey;
        // Confirms that the mod was stored as a local one; without the marker the readers would be
        // tested on the wrong kind of mod.
        ASSERT_TRUE(fs::is_regular_file(local_dir / kLocalModMarker));
        fs::create_directories(scratch());
        // Drops the requests made while setting up, so they are not blamed on a reader.
        ts.clear_requests();
    }

    fs::path scratch() const { return home.root() / "scratch"; }
    // Uses EXPECT because ASSERT needs a function that returns void; a failed scan is reported and
    // gives an empty list.
    std::vector<InstalledMod> scan() {
        auto s = scan_installed_mods(profile.path);
        EXPECT_TRUE(s.ok());
        return s.ok() ? *s : std::vector<InstalledMod>{};
    }
    // Requests that named the local mod's package.
    size_t asked_about_local() const {
        // Looks at request targets, so fetching a general package list does not count, while a
        // request whose target names PrivateFix does.
        size_t n = 0;
        for (const auto& r : ts.requests()) n += has(r.target, "PrivateFix") ? 1 : 0;
        return n;
    }

    // Members are destroyed in reverse order: the client goes before the environment setting, and
    // both go before the server and the home folder they rely on. env_ts is optional because its
    // value is known only during SetUp.
    TempHome home;
    FakeThunderstore ts;
    std::optional<ScopedEnv> env_ts;
    TsClient client;
    Profile profile;
    fs::path local_dir;
};

TEST_F(LocalModReaders, NoReaderTakesTheLocalModForThunderstoresPackage) {
    // One way into the program and its checks. The check returns void, so a failed ASSERT leaves
    // that lambda alone and the loop goes on to the next reader.
    struct Reader {
        const char* name;
        std::function<void()> check;
    };
    const std::vector<Reader> readers = {
        {"vorda-cli mods --updates",
         [&] {
             // The Dep-Lib line proves that the update check ran; without it, the missing
             // PrivateFix line would prove nothing.
             CliRun r = run_cli({"mods", "--updates"}, scratch());
             ASSERT_TRUE(r.ok) << r.err;
             EXPECT_TRUE(has(r.out, "  Jane_Doe-PrivateFix-1.0  [local]\n")) << r.out;
             EXPECT_TRUE(has(r.out, "\nUpdates available:\n  Dep-Lib 1.0.0 → 1.1.0\n")) << r.out;
             EXPECT_FALSE(has(r.out, "PrivateFix 1.0 →")) << r.out;
         }},
        {"vorda-cli ts install of the package of that name",
         [&] {
             // Version 2.0.0 does exist on the fake server, so the refusal comes from the local
             // mod standing in the way. It must come before the install plan is printed.
             CliRun r = run_cli({"ts", "install", "Jane_Doe-PrivateFix-2.0.0", "-y"}, scratch());
             EXPECT_FALSE(r.ok);
             EXPECT_TRUE(has(r.err, std::string(kLocalModInTheWay) + ": Jane_Doe-PrivateFix")) << r.err;
             EXPECT_FALSE(has(r.out, "Will install:")) << r.out;
         }},
        {"vorda-cli profiles export-file, imported back",
         [&] {
             const fs::path out = scratch() / "friends.r2z";
             CliRun r = run_cli({"profiles", "export-file", "Friends", out.string()}, scratch());
             ASSERT_TRUE(r.ok) << r.err;
             EXPECT_TRUE(has(r.err, "Warning: Left out: Jane_Doe-PrivateFix-1.0, a local mod installed from a file."))
                 << r.err;
             // Reads the written archive back, so the check covers what a receiver gets and not
             // just the warning.
             auto back = read_profile_archive_file(out);
             ASSERT_TRUE(back.ok()) << back.error().full();
             ASSERT_EQ(back->mods.size(), 1u);
             EXPECT_EQ(back->mods[0].full_name(), "Dep-Lib-1.0.0");
             // Only the settings travel, the local mod's among them.
             EXPECT_TRUE(back->left_out.empty());
             // The settings file of the local mod is still exported although the mod itself is
             // left out.
             ASSERT_EQ(back->config_files.size(), 1u);
             EXPECT_EQ(back->config_files[0].first, "BepInEx/config/PrivateFix.cfg");
             // The import must work from the archive alone: nothing is reported as not installed
             // or replaced, since the local mod is not on the list.
             auto made = import_shared_profile(client, *back, std::string("Copy"), {profile},
                                               profiles_folder(), {}, {});
             ASSERT_TRUE(made.ok()) << made.error().full();
             EXPECT_TRUE(made->not_installed.empty());
             EXPECT_TRUE(made->replaced.empty());
         }},
        {"vorda-cli profiles export-code",
         [&] {
             CliRun r = run_cli({"profiles", "export-code", "Friends", "-y"}, scratch());
             ASSERT_TRUE(r.ok) << r.err;
             EXPECT_TRUE(has(r.err, "Left out: Jane_Doe-PrivateFix-1.0")) << r.err;
             // The first line of the output is the key. Without a line break, find() gives npos
             // and substr() takes the whole text.
             std::string key = r.out.substr(0, r.out.find('\n'));
             auto stored = ts.profile_code(key);
             ASSERT_TRUE(stored) << r.out;
             auto shared = read_profile_code_text(*stored);
             ASSERT_TRUE(shared.ok());
             ASSERT_EQ(shared->mods.size(), 1u);
             EXPECT_EQ(shared->mods[0].key(), "Dep-Lib");
         }},
        {"vorda-mcp list_mods",
         [&] {
             std::string out = mcp("list_mods");
             EXPECT_TRUE(has(out, "  Jane_Doe-PrivateFix-1.0 v1.0 [local]\n")) << out;
             EXPECT_TRUE(has(out, "  Dep-Lib-1.0.0 v1.0.0\n")) << out;
         }},
        {"vorda-mcp mod_versions",
         [&] {
             // The query is in lower case, yet the answer carries the installed spelling, so the
             // local mod is matched without regard to case.
             EXPECT_EQ(mcp("mod_versions", {{"mod", "jane_doe-privatefix"}}),
                       std::string("Error: ") + kLocalModHasNoVersions + ": Jane_Doe-PrivateFix");
             // The counterpart: a mod from Thunderstore still gets its two versions listed.
             EXPECT_TRUE(has(mcp("mod_versions", {{"mod", "Dep-Lib"}}), "2 version(s) of Dep-Lib on Thunderstore"));
         }},
        {"vorda-mcp update_mod",
         [&] {
             // The switch belongs to the session and outlives this reader. It is turned off again
             // before the check because the next reader depends on writes being off.
             mcp_session().writes.store(true);
             std::string out = mcp("update_mod", {{"mod", "Jane_Doe-PrivateFix-2.0.0"}});
             mcp_session().writes.store(false);
             EXPECT_EQ(out, std::string("Error: ") + kLocalModHasNoVersions + ": Jane_Doe-PrivateFix");
         }},
        {"vorda-mcp update_mod with writes off",
         [&] {
             // The same answer as with writes on: the user learns that the mod is local instead of
             // being told to enable writes for an update that cannot happen.
             EXPECT_EQ(mcp("update_mod", {{"mod", "Jane_Doe-PrivateFix-2.0.0"}}),
                       std::string("Error: ") + kLocalModHasNoVersions + ": Jane_Doe-PrivateFix");
         }},
        {"vorda-mcp mod_issues",
         [&] {
             EXPECT_EQ(mcp("mod_issues", {{"mod", kLocalKey}}),
                       "Jane_Doe-PrivateFix links no website, so there is no issue tracker to read.");
         }},
        {"desktop Mods page: update check, count and Update all",
         [&] {
             const std::vector<InstalledMod> found = scan();
             ListedMods listed = choose_listed_mods(profile, found, nullptr, std::nullopt);
             std::vector<ModRow> rows = build_sorted_rows(listed, found);
             // The refs to ask about are chosen from the rows; of the two installed mods, Dep-Lib
             // alone may remain.
             std::vector<ModRef> asked = update_check_refs(rows);
             ASSERT_EQ(asked.size(), 1u);
             EXPECT_EQ(asked[0].key(), "Dep-Lib");
             auto checked = check_updates(client, asked, {}, {});
             ASSERT_TRUE(checked.ok());
             std::map<std::string, std::string> latest;
             for (const auto& u : checked->updates) latest[u.mod.key()] = u.latest;
             // What a check that asked about every row would have brought back.
             latest[kLocalKey] = "2.0.0";
             // Even with a newer version on record for the local key, the count stays at 1, so the
             // row's local state decides and not the version comparison.
             EXPECT_EQ(mod_totals(rows, latest, {}).updatable, 1u);
             auto all = updatable_mods(rows, latest, {});
             ASSERT_EQ(all.size(), 1u);
             EXPECT_EQ(all[0].first.key(), "Dep-Lib");
         }},
        {"desktop Mod browser: the updatable filter",
         [&] {
             // The default query returns the server's packages, among them the one that shares the
             // local mod's name.
             ListQuery q;
             auto page = list_packages(client, q);
             ASSERT_TRUE(page.ok());
             std::optional<InstalledMap> installed = installed_state_map(scan());
             std::set<std::string> updatable;
             // With the filter on, Dep-Lib passes because 1.0.0 is installed and 1.1.0 is listed.
             // The other PrivateFix must not pass, although its key matches an installed mod.
             for (const ListItem* item : visible_browse_items(page->items, BrowseShow::Updatable, installed, profile))
                 updatable.insert(item->namespace_ + "-" + item->name);
             EXPECT_EQ(updatable, std::set<std::string>{"Dep-Lib"});
             EXPECT_FALSE(listed_package_is_installed_one(installed, "jane_doe-privatefix"));
         }},
        {"library: a version change (Update all, a rollback)",
         [&] {
             // Names the mod exactly as installed and asks for a version the server has, so the
             // refusal can come just from the mod being local.
             ModRef local = new_mod_ref("Jane_Doe", "PrivateFix", "1.0");
             Status s = change_mod_version(client, profile, local, "2.0.0", {}, {});
             ASSERT_FALSE(s.ok());
             EXPECT_EQ(s.error().full(), std::string(kLocalModHasNoVersions) + ": Jane_Doe-PrivateFix");
         }},
        {"library: an install of the package of that name (the Mod browser's road)",
         [&] {
             // Goes straight to the library, so the protection does not depend on a check in the
             // command line or the window.
             auto r = install_packages(client, profile, {new_mod_ref("Jane_Doe", "PrivateFix", "2.0.0")}, {}, {});
             ASSERT_FALSE(r.ok());
             EXPECT_EQ(r.error().full(), std::string(kLocalModInTheWay) + ": Jane_Doe-PrivateFix");
         }},
        {"diagnostics mod report",
         [&] {
             std::string report = mods_report(profile);
             // The report names the mod twice, once with its folder and once on a line of its own,
             // and both places must mark it as local.
             EXPECT_TRUE(has(report, "Jane_Doe-PrivateFix-1.0 (local, from a zip file)  [BepInEx/plugins/Jane_Doe-PrivateFix]"))
                 << report;
             EXPECT_TRUE(has(report, "\nJane_Doe-PrivateFix-1.0 (local, from a zip file)\n")) << report;
             EXPECT_FALSE(has(report, "Dep-Lib-1.0.0 (local")) << report;
         }},
    };
    // Taken once, before the first reader. The readers share one profile and run in list order, so
    // a change made by one would show up in the later ones too; the first failing name is the one
    // to look at.
    const auto files = tree(local_dir);
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        // Empties the log for each reader, so a request is counted against the one that made it.
        ts.clear_requests();
        reader.check();
        EXPECT_EQ(asked_about_local(), 0u);
        EXPECT_EQ(tree(local_dir), files);
        EXPECT_TRUE(fs::is_regular_file(local_dir / kLocalModMarker));
    }
}

}  // namespace
}  // namespace vorda

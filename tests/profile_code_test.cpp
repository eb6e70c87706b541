// Profile codes and profile files: the YAML list, the zip and its refusals,
// Thunderstore's storage of codes (fake), importing into a new profile and
// exporting one back.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_thunderstore.hpp"
#include "lib/applog.hpp"
#include "lib/base64.hpp"
#include "mods/mods.hpp"
#include "profile_code/profile_code.hpp"
#include "profile_code/profile_import.hpp"
#include "profiles/profiles.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"
#include "ts/mod_folders.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::FakeThunderstore;
using testing::read_text;
using testing::TempHome;
using testing::write_text;
using testing::zfile;

constexpr const char* kList =
    "profileName: Friday night\n"
    "mods:\n"
    "  - name: BepInEx-BepInExPack\n"
    "    version:\n"
    "      major: 5\n"
    "      minor: 4\n"
    "      patch: 2100\n"
    "    enabled: true\n"
    "  - name: Ns-Alpha\n"
    "    version: {major: 1, minor: 0, patch: 0}\n"
    "    enabled: true\n";

std::string profile_zip(const std::string& yaml, std::vector<testing::ZipItem> more = {}) {
    std::vector<testing::ZipItem> items{zfile("export.r2x", yaml)};
    for (auto& i : more) items.push_back(std::move(i));
    return testing::build_zip(items);
}

TEST(ProfileCodeFormat, CodesAreUuidKeys) {
    EXPECT_EQ(parse_profile_code(" 018F1A2B-3c4d-5e6f-8a9b-0c1d2e3f4a5b\n"), "018f1a2b-3c4d-5e6f-8a9b-0c1d2e3f4a5b");
    for (const char* bad : {"", "018f1a2b3c4d5e6f8a9b0c1d2e3f4a5b", "018f1a2b-3c4d-5e6f-8a9b-0c1d2e3f4a5", "../../etc/passwd",
                            "018f1a2b-3c4d-5e6f-8a9b-0c1d2e3f4a5g", "018f1a2b-3c4d-5e6f-8a9b-0c1d2e3f4a5b/x",
                            "vorda:ABCDEF"})
        EXPECT_FALSE(parse_profile_code(bad)) << bad;
}

// Real files: CRLF, quoted values, extra keys, any order of keys and mods.
TEST(ProfileCodeFormat, ListsAsRealFilesWriteThem) {
    const std::string crlf =
        "\xEF\xBB\xBFprofileName: 'Quoted: name'\r\nextra: 1\r\nmods:\r\n"
        "  - enabled: false\r\n    version:\r\n      patch: \"3\"\r\n      minor: 2\r\n      major: 1\r\n"
        "    name: \"Zeta-Mod_2\"\r\n    icon: x.png\r\n"
        "  - name: Alpha-One\r\n    version: {major: 0, minor: 0, patch: 1}\r\n";
    auto p = parse_profile_list_yaml(crlf);
    ASSERT_TRUE(p.ok()) << p.error().full();
    EXPECT_EQ(p->name, "Quoted: name");
    ASSERT_EQ(p->mods.size(), 2u);
    EXPECT_EQ(p->mods[0].full_name(), "Zeta-Mod_2-1.2.3");
    EXPECT_FALSE(p->mods[0].enabled);
    EXPECT_EQ(p->mods[1].full_name(), "Alpha-One-0.0.1");
    EXPECT_TRUE(p->mods[1].enabled);

    // What vorda writes reads back the same.
    SharedProfile out;
    out.name = "Ünnep: \"#1\"";
    out.mods = {new_mod_ref("BepInEx", "BepInExPack", "5.4.2100"), new_mod_ref("Ns", "Off", "2.10.0")};
    out.mods[1].enabled = false;
    auto back = parse_profile_list_yaml(write_profile_list_yaml(out));
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(back->name, out.name);
    EXPECT_EQ(back->mods, out.mods);
}


// Names the YAML writer cannot carry as they are (a raw CR comes back
// stripped, a noncharacter as U+FFFD): the list holds the name a profile
// could have, and what is written of it reads back as that name.
TEST(ProfileCodeFormat, ANameReadsBackAsItWasWritten) {
    const struct {
        const char* yaml_name;  // as the file spells it
        const char* read;       // what the list holds
    } cases[] = {
        {"Plain", "Plain"},
        {"\"a\\r\"", "a"},
        {"\"a \\r\"", "a "},
        {"\"-\\r\"", "-"},
        {"\"x\\t\\u0085y\"", "xy"},
        {"\"\\uFDD0 a\"", " a"},
        {"\"b \\uFFFF\"", "b "},
        {"\"\\U0001FFFEc:\"", "c:"},
        {"\"\\u2067Ünnep\"", "Ünnep"},
    };
    for (const auto& c : cases) {
        auto p = parse_profile_list_yaml(std::string("profileName: ") + c.yaml_name + "\nmods:\n");
        ASSERT_TRUE(p.ok()) << c.yaml_name << ": " << p.error().full();
        EXPECT_EQ(p->name, c.read) << c.yaml_name;
        auto back = parse_profile_list_yaml(write_profile_list_yaml(p.value()));
        ASSERT_TRUE(back.ok()) << c.yaml_name << ": " << back.error().full();
        EXPECT_EQ(back->name, c.read) << c.yaml_name;
        // Written straight from a profile with such a name, too.
        SharedProfile raw;
        raw.name = p->name + "\r";
        auto again = parse_profile_list_yaml(write_profile_list_yaml(raw));
        ASSERT_TRUE(again.ok()) << c.yaml_name;
        EXPECT_EQ(again->name, c.read) << c.yaml_name;
    }
}
TEST(ProfileCodeFormat, WhatIsNotAModListIsRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"- just\n- a list\n", kNotAModList},
        {"profileName: x\n", kNotAModList},
        {"profileName: x\nmods: 3\n", kNotAModList},
        {"profileName: x\nmods:\n  - name: A-B\n", kNotAModList},
        {"profileName: x\nmods:\n  - name: A-B\n    version: {major: 1, minor: x, patch: 0}\n", kNotAModList},
        {"profileName: x\nmods:\n  - name: A-B\n    version: {major: -1, minor: 0, patch: 0}\n", kNotAModList},
        {"profileName: x\nmods:\n  - name: A-B\n    version: {major: 1, minor: 0, patch: 0}\n    enabled: maybe\n",
         kNotAModList},
        {"profileName: [unclosed\n", kNotAModList},
        {"profileName: x\nmods:\n  - name: NoDash\n    version: {major: 1, minor: 0, patch: 0}\n", kBadModNameInList},
        {"profileName: x\nmods:\n  - name: A-B-C\n    version: {major: 1, minor: 0, patch: 0}\n", kBadModNameInList},
        {"profileName: x\nmods:\n  - name: ../x-y\n    version: {major: 1, minor: 0, patch: 0}\n", kBadModNameInList},
    };
    for (const auto& [yaml, message] : cases) {
        auto p = parse_profile_list_yaml(yaml);
        ASSERT_FALSE(p.ok()) << yaml;
        EXPECT_EQ(p.error().message(), message) << yaml << " -> " << p.error().full();
    }
}

TEST(ProfileCodeFormat, ArchivesAndStoredTexts) {
    const std::string zip = profile_zip(kList, {zfile("BepInEx/config/Ns.Alpha.cfg", "[General]\r\nOn = true\r\n"),
                                                zfile("BepInEx\\config\\sub\\deep.json", "{}"),
                                                zfile("BepInEx/plugins/Evil/evil.dll", "MZ"),
                                                zfile("mods.yml", "x")});
    auto p = read_profile_code_text(profile_code_text(zip));
    ASSERT_TRUE(p.ok()) << p.error().full();
    EXPECT_EQ(p->name, "Friday night");
    ASSERT_EQ(p->config_files.size(), 2u);
    EXPECT_EQ(p->config_files[0].first, "BepInEx/config/Ns.Alpha.cfg");
    EXPECT_EQ(p->config_files[0].second, "[General]\r\nOn = true\r\n");
    EXPECT_EQ(p->config_files[1].first, "BepInEx/config/sub/deep.json");
    // Code is never taken from a profile file: only BepInEx/config is written.
    EXPECT_EQ(p->left_out, (std::vector<std::string>{"BepInEx/plugins/Evil/evil.dll", "mods.yml"}));

    // A stored text with CRLF and wrapped Base64 is the same file.
    std::string b64 = base64_encode(zip, false, true);
    std::string wrapped = "#r2modman\r\n";
    for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    EXPECT_TRUE(read_profile_code_text(wrapped).ok());

    const std::vector<std::pair<std::string, std::string>> bad = {
        {"PK" + b64, kNotProfileCodeText},
        {"#r2modmanx\n" + b64, kNotProfileCodeText},
        {"#r2modman", kNotProfileCodeText},
        {"#r2modman\n!!!not base64", kProfileCodeNotBase64},
        {"#r2modman\n", kProfileCodeNotBase64},
        {"#r2modman\n" + base64_encode("plain text, no zip", false, true), kNotAProfileFile},
        {"#r2modman\n" + base64_encode(testing::build_zip({zfile("other.txt", "x")}), false, true), kNoProfileList},
        {"#r2modman\n" + base64_encode(profile_zip("mods: [1, 2]\n"), false, true), kNotAModList},
    };
    for (const auto& [text, message] : bad) {
        auto r = read_profile_code_text(text);
        ASSERT_FALSE(r.ok()) << text.substr(0, 40);
        EXPECT_EQ(r.error().message(), message) << r.error().full();
    }
}

TEST(ProfileCodeFormat, HostileArchivesAreRefusedWhole) {
    using testing::zlink;
    const std::vector<std::pair<std::vector<testing::ZipItem>, std::string>> cases = {
        {{zfile("../outside.cfg", "x")}, kEntryLeavesProfile},
        {{zfile("BepInEx/config/../../../outside.cfg", "x")}, kEntryLeavesProfile},
        {{zfile("BepInEx\\config\\..\\..\\..\\outside.cfg", "x")}, kEntryLeavesProfile},
        {{zfile("/etc/cron.d/job", "x")}, kEntryLeavesProfile},
        {{zfile("C:/Windows/x.cfg", "x")}, kEntryLeavesProfile},
        {{zfile("BepInEx/config/ok.cfg", "x"), zlink("BepInEx/config/link.cfg", "/home/user/.ssh/id_rsa")}, kEntryIsLink},
        {{zlink("BepInEx/config", "/home/user")}, kEntryIsLink},
        // 65 MiB of zeros packs small; what it unpacks to is what counts.
        {{zfile("BepInEx/config/huge.cfg", std::string(65u << 20, '\0'))}, kArchiveTooLarge},
        {{zfile("BepInEx/config/a.cfg", std::string(40u << 20, 'a')), zfile("b.txt", std::string(30u << 20, 'b'))},
         kArchiveTooLarge},
    };
    for (const auto& [items, message] : cases) {
        auto r = read_profile_archive_bytes(profile_zip(kList, items));
        ASSERT_FALSE(r.ok()) << items.front().name;
        EXPECT_EQ(r.error().message(), message) << r.error().full();
    }
    std::vector<testing::ZipItem> many;
    for (int i = 0; i <= 10000; ++i) many.push_back(zfile("f" + std::to_string(i), ""));
    EXPECT_EQ(read_profile_archive_bytes(profile_zip(kList, many)).error().message(), kTooManyEntries);
}

TEST(ProfileCodeFormat, ConfigFilesThatTravel) {
    for (const char* yes : {"Some.Mod.cfg", "settings.json", "a.bak", "x.bak-2026", ".hidden.cfg"})
        EXPECT_TRUE(is_shared_config_file_name(yes)) << yes;
    for (const char* no : {"Some.Mod.cfg.bak-20261216-221503", "Some.Mod.cfg.bak-20261216-221503-2", "Some.Mod.cfg~",
                           ".#Some.Mod.cfg", ".Some.Mod.cfg.swp", ".vorda-a1B2c3.tmp", "doorstop_config.ini.vorda.bak"})
        EXPECT_FALSE(is_shared_config_file_name(no)) << no;
}

// ---- Against the fake Thunderstore ----

class ProfileCodeService : public ::testing::Test {
protected:
    void SetUp() override {
        start_log();
        fake.start();
        client = new_http_agent(fake.base_url(), home.cache() / "ts");
    }
    TempHome home;
    FakeThunderstore fake;
    TsClient client;
};

TEST_F(ProfileCodeService, StoresAndFetchesThroughTheRedirect) {
    const std::string text = profile_code_text(profile_zip(kList));
    auto key = upload_profile_code_text(client, text);
    ASSERT_TRUE(key.ok()) << key.error().full();
    EXPECT_TRUE(parse_profile_code(*key));
    auto reqs = fake.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().headers["content-type"], "application/octet-stream");

    auto back = fetch_profile_code_text(client, " " + *key + " ");
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(*back, text);
    EXPECT_EQ(fake.count_requests("/live/legacyprofile/" + *key), 1u);

    auto unknown = fetch_profile_code_text(client, "00000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), kUnknownProfileCode);
    EXPECT_EQ(fetch_profile_code_text(client, "not-a-code").error().message(), kNotAProfileCode);
    EXPECT_EQ(fake.count_requests("/api/experimental/legacyprofile/get/not"), 0u);
}

TEST_F(ProfileCodeService, TheSeventhCodeInAMinuteIsRefusedOnce) {
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(upload_profile_code_text(client, "#r2modman\nAAAA").ok()) << i;
    size_t before = fake.count_requests("/api/experimental/legacyprofile/create/");
    auto limited = upload_profile_code_text(client, "#r2modman\nAAAA");
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().message(), kProfileCodeRateLimited);
    // Asked once: a retry would only count against the limit again.
    EXPECT_EQ(fake.count_requests("/api/experimental/legacyprofile/create/"), before + 1);
}

// ---- Import and export ----

class ProfileImportTest : public ProfileCodeService {
protected:
    void SetUp() override {
        ProfileCodeService::SetUp();
        testing::FakePackage pack;
        pack.namespace_ = "BepInEx";
        pack.name = "BepInExPack";
        testing::FakeVersion pv;
        pv.version_number = "5.4.2100";
        pv.zip = testing::build_zip({zfile("manifest.json", "{}"), zfile("BepInExPack/BepInEx/core/BepInEx.dll", "core"),
                                     zfile("BepInExPack/winhttp.dll", "w"),
                                     zfile("BepInExPack/doorstop_config.ini", "[General]\n")});
        pack.versions.push_back(pv);
        fake.add_package(pack);
        // Alpha brings Beta, which the list lacks; Alpha ships a default config.
        fake.add_simple("Ns", "Beta", "1.0.0");
        fake.add_simple("Ns", "Alpha", "1.0.0", {"Ns-Beta-1.0.0"});
        fake.set_zip("Ns", "Alpha", "1.0.0",
                     FakeThunderstore::make_package_zip("Alpha", "1.0.0", {"Ns-Beta-1.0.0"},
                                                        {{"config/Ns.Alpha.cfg", "default"}}));
        // Gamma's 1.0.0 is gone, 2.0.0 is there.
        fake.add_simple("Ns", "Gamma", "1.0.0", {}, false);
        fake.add_simple("Ns", "Gamma", "2.0.0");
        fake.add_simple("Ns", "Quiet", "3.1.4");
        profiles_dir = home.data() / "profiles";
    }

    std::string list() const {
        return std::string(kList) +
               "  - name: Ns-Gamma\n    version: {major: 1, minor: 0, patch: 0}\n    enabled: true\n"
               "  - name: Ns-Gone\n    version: {major: 9, minor: 9, patch: 9}\n    enabled: true\n"
               "  - name: Ns-Quiet\n    version: {major: 3, minor: 1, patch: 4}\n    enabled: false\n"
               "  - name: ebkr-r2modman\n    version: {major: 3, minor: 1, patch: 0}\n    enabled: true\n";
    }
    SharedProfile shared() const {
        auto p = read_profile_archive_bytes(profile_zip(
            list(), {zfile("BepInEx/config/Ns.Alpha.cfg", "mine\r\n"), zfile("BepInEx/config/sub/x.json", "{\"a\":1}")}));
        EXPECT_TRUE(p.ok()) << p.error().full();
        return std::move(p).value();
    }
    size_t folders() const {
        std::error_code ec;
        if (!fs::exists(profiles_dir, ec)) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(profiles_dir), fs::directory_iterator()));
    }

    fs::path profiles_dir;
};

TEST_F(ProfileImportTest, MakesTheListedProfile) {
    auto r = import_shared_profile(client, shared(), std::nullopt, {}, profiles_dir, {}, {});
    ASSERT_TRUE(r.ok()) << r.error().full();
    const Profile& p = r->profile;
    EXPECT_EQ(p.name, "Friday night");
    EXPECT_TRUE(p.kind.is_managed());
    EXPECT_EQ(p.bepinex_pack, "5.4.2100");
    EXPECT_EQ(read_text(p.path / "winhttp.dll"), "w");
    EXPECT_EQ(read_text(p.path / "BepInEx/core/BepInEx.dll"), "core");

    auto mods = list_profile_mods(p);
    ASSERT_TRUE(mods.ok());
    std::vector<std::string> names;
    for (const ModRef& m : mods->mods) names.push_back(m.full_name() + (m.enabled ? "" : " (off)"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"BepInEx-BepInExPack-5.4.2100", "Ns-Alpha-1.0.0", "Ns-Beta-1.0.0",
                                               "Ns-Gamma-2.0.0", "Ns-Quiet-3.1.4 (off)"}));
    ASSERT_EQ(r->replaced.size(), 1u);
    EXPECT_EQ(r->replaced[0].key, "Ns-Gamma");
    EXPECT_EQ(r->replaced[0].listed, "1.0.0");
    EXPECT_EQ(r->replaced[0].installed, "2.0.0");
    ASSERT_EQ(r->not_installed.size(), 2u);
    EXPECT_EQ(r->not_installed[0].mod, "Ns-Gone-9.9.9");
    EXPECT_STREQ(r->not_installed[0].reason, kModGoneFromThunderstore);
    EXPECT_EQ(r->not_installed[1].mod, "ebkr-r2modman-3.1.0");
    EXPECT_STREQ(r->not_installed[1].reason, kModIsModManager);
    // The file's settings replace the mod's own defaults.
    EXPECT_EQ(r->config_files, 2u);
    EXPECT_EQ(read_text(p.path / "BepInEx/config/Ns.Alpha.cfg"), "mine\r\n");
    EXPECT_EQ(read_text(p.path / "BepInEx/config/sub/x.json"), "{\"a\":1}");

    // --name and the rules of new names.
    EXPECT_EQ(imported_profile_name(shared(), std::string("  Mine  ")).value(), "Mine");
    SharedProfile unnamed = shared();
    unnamed.name = "";
    EXPECT_FALSE(imported_profile_name(unnamed, std::nullopt).ok());
}

TEST_F(ProfileImportTest, AFailureOrACancelLeavesNoFolder) {
    fake.fail_path("/cdn/Ns-Quiet", 500, -1, "broken");
    auto failed = import_shared_profile(client, shared(), std::nullopt, {}, profiles_dir, {}, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(folders(), 0u);
    fake.clear_overrides();

    CancelFlag cancel = make_cancel_flag();
    bool installing_seen = false;
    ProgressCallback progress = [&](ProgressEvent e) {
        if (auto* s = std::get_if<ProgressStep>(&e); s && s->text.rfind("Installing", 0) == 0) {
            installing_seen = true;
            cancel->store(true);
        }
    };
    auto cancelled = import_shared_profile(client, shared(), std::nullopt, {}, profiles_dir, progress, cancel);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is_cancelled()) << cancelled.error().full();
    EXPECT_TRUE(installing_seen);
    EXPECT_EQ(folders(), 0u);
    // What was downloaded stays in the shared cache.
    EXPECT_TRUE(fs::exists(home.cache() / "ts"));

    // A Thunderstore that cannot be asked: nothing is made at all.
    fake.fail_path("/api/experimental/package/", 500, -1, "down");
    TsClient fresh = new_http_agent(fake.base_url(), home.cache() / "ts2");
    EXPECT_FALSE(import_shared_profile(fresh, shared(), std::nullopt, {}, profiles_dir, {}, {}).ok());
    EXPECT_EQ(folders(), 0u);
}

TEST_F(ProfileImportTest, ExportImportsBackTheSame) {
    auto made = import_shared_profile(client, shared(), std::nullopt, {}, profiles_dir, {}, {});
    ASSERT_TRUE(made.ok()) << made.error().full();
    const Profile& p = made->profile;
    write_text(p.path / "BepInEx/config/Ns.Alpha.cfg.bak-20261216-221503", "old");
    write_text(p.path / "BepInEx/config/notes.txt~", "editor");
    write_text(p.path / "BepInEx/config/.vorda-tmp/staged.cfg", "staging");
    write_text(p.path / "BepInEx/config/bin.dat", std::string("\0\x01\xff\r\n", 5));
    fs::create_symlink("/etc/passwd", p.path / "BepInEx/config/link.cfg");

    fs::path out = home.root() / "out.r2z";
    ASSERT_TRUE(export_profile_file(p, out).ok());
    auto back = read_profile_archive_file(out);
    ASSERT_TRUE(back.ok()) << back.error().full();
    auto mine = shared_profile_of(p);
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(back->name, "Friday night");
    EXPECT_EQ(back->mods, mine->mods);
    std::vector<std::string> paths;
    for (const auto& [rel, bytes] : back->config_files) paths.push_back(rel);
    EXPECT_EQ(paths, (std::vector<std::string>{"BepInEx/config/Ns.Alpha.cfg", "BepInEx/config/bin.dat",
                                               "BepInEx/config/sub/x.json"}));

    auto again = import_shared_profile(client, *back, std::string("Copy"), {p}, profiles_dir, {}, {});
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_NE(again->profile.id, p.id);
    auto a = list_profile_mods(p), b = list_profile_mods(again->profile);
    ASSERT_TRUE(a.ok() && b.ok());
    auto sorted = [](std::vector<ModRef> v) {
        std::sort(v.begin(), v.end(), [](const ModRef& x, const ModRef& y) { return x.key() < y.key(); });
        return v;
    };
    EXPECT_EQ(sorted(a->mods), sorted(b->mods));
    EXPECT_TRUE(again->replaced.empty());
    for (const char* rel : {"BepInEx/config/Ns.Alpha.cfg", "BepInEx/config/bin.dat", "BepInEx/config/sub/x.json"})
        EXPECT_EQ(read_text(again->profile.path / rel), read_text(p.path / rel)) << rel;

    // The same through a code.
    auto key = export_profile_code(client, p);
    ASSERT_TRUE(key.ok()) << key.error().full();
    auto text = fetch_profile_code_text(client, key->key);
    ASSERT_TRUE(text.ok());
    auto via_code = read_profile_code_text(*text);
    ASSERT_TRUE(via_code.ok());
    EXPECT_EQ(via_code->mods, back->mods);
    EXPECT_EQ(via_code->config_files, back->config_files);
}

}  // namespace
}  // namespace vorda

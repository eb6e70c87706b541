// Mods installed from a zip file: the checks made before anything is
// written, the install with its dependencies from the fake Thunderstore, the
// mark that makes the mod a local one (the modpack's side is in
// sync_e2e_test), and the update check that leaves it alone.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fakes/fake_thunderstore.hpp"
#include "lib/applog.hpp"
#include "mods/local_mod.hpp"
#include "mods/mods.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"
#include "ts/mod_folders.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::FakeThunderstore;
using testing::read_text;
using testing::TempHome;
using testing::zfile;
using testing::zfolder;
using testing::zlink;
using testing::ZipItem;

// The UTF-8 byte order mark. It goes in front of the manifests built below, so the reader has to
// skip it before parsing the JSON.
const std::string kBom = "\xEF\xBB\xBF";

// A manifest as players' tools write it: BOM, CRLF, an author field.
std::string player_manifest(const std::string& name, const std::string& version, const std::string& author,
                            const std::vector<std::string>& deps = {}) {
    // The first dependency opens with a quote and later ones with a comma and a quote, so A-B-1
    // and C-D-2 become "A-B-1", "C-D-2". Nothing is escaped here, so arguments must not contain
    // quotes or backslashes.
    std::string d;
    for (const auto& x : deps) d += (d.empty() ? "\"" : ", \"") + x + "\"";
    std::string text = "{\r\n  \"name\": \"" + name + "\",\r\n  \"version_number\": \"" + version +
                       "\",\r\n  \"website_url\": \"\",\r\n  \"description\": \"A private fix\",\r\n";
    // An empty author leaves the field out altogether instead of writing an empty string. Mods
    // built this way end up in the "local" namespace.
    if (!author.empty()) text += "  \"author\": \"" + author + "\",\r\n";
    text += "  \"dependencies\": [" + d + "]\r\n}\r\n";
    return kBom + text;
}

// Takes a snapshot of a folder as a map from relative path to content. Regular files carry their
// text; everything else, symbolic links included, gets a trailing slash and an empty text.
// Comparing two snapshots therefore shows added, removed and changed files as well as a new empty
// folder. An error ends the walk early, so a root that does not exist gives an empty map.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->symlink_status().type() == fs::file_type::regular) out[rel] = read_text(it->path());
        else out[rel + "/"] = "";
    }
    return out;
}

// Patches the uncompressed sizes the central directory declares, so that a
// small archive claims to hold far more than it does.
void declare_sizes(const fs::path& zip, uint32_t size) {
    // The file is changed as raw bytes. Only the central directory headers, which start with
    // PK\1\2, are touched; the local headers and the data keep their real sizes.
    std::string bytes = testing::read_all_bytes(zip);
    const char sig[4] = {0x50, 0x4b, 0x01, 0x02};
    // The uncompressed size lies 24 bytes into each header. It is copied in the machine's byte
    // order, which matches the format's on little-endian hosts.
    for (size_t pos = bytes.find(std::string(sig, 4)); pos != std::string::npos;
         pos = bytes.find(std::string(sig, 4), pos + 4))
        std::memcpy(&bytes[pos + 24], &size, 4);
    testing::write_text(zip, bytes);
}

// Gives each test its own home, server and profile. Members are destroyed in reverse order, so the
// home folder outlives the server and the client that work with it.
class LocalModTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_log();
        // The server is started before the client is built, because the client is given its
        // address.
        fake.start();
        client = new_http_agent(fake.base_url(), home.cache() / "ts");
        profile.id = "0badc0de";
        profile.name = "Friends";
        profile.path = home.root() / "profile";
        fs::create_directories(profile.path / "BepInEx" / "plugins");
    }
    // The archives lie beside the profile and not inside it, so they do not show up in a snapshot
    // of the profile folder.
    fs::path zip(const std::string& name, const std::vector<ZipItem>& items) {
        fs::path p = home.root() / "zips" / name;
        testing::write_zip(p, items);
        return p;
    }
    // Planning gets only the client as context. It points at the fixture's own member, which stays
    // alive for the whole test.
    Result<LocalModPlan> plan(const fs::path& z) {
        ResolveContext ctx;
        ctx.client = &client;
        return plan_local_mod_install(profile, z, ctx);
    }
    // Plans and installs; the error's text when either fails.
    std::optional<std::string> install(const fs::path& z) {
        // The text may come from either step. A refused plan returns here, before
        // install_local_mod is called; nullopt means that both steps succeeded.
        auto p = plan(z);
        if (!p.ok()) return p.error().full();
        BatchInstallResult r = install_local_mod(client, profile, *p, {}, {});
        if (r.error) return r.error->full();
        return std::nullopt;
    }
    // The result points into the list passed in, so it is good only until that list is assigned
    // again or destroyed. A key that is not found gives nullptr.
    const InstalledMod* find(const std::vector<InstalledMod>& mods, const std::string& key) {
        for (const auto& m : mods)
            if (m.mod.key() == key) return &m;
        return nullptr;
    }
    TempHome home;
    FakeThunderstore fake;
    TsClient client;
    Profile profile;
};

TEST_F(LocalModTest, RefusalsComeWithTheirReasonBeforeAnythingIsWritten) {
    // A mod installed from Thunderstore, under its own namespace.
    fs::create_directories(profile.path / "BepInEx/plugins/Evaisa-LethalLib");
    // This manifest has no author and no local mark lies beside it, so the namespace Evaisa can be
    // read from the folder name only.
    testing::write_text(profile.path / "BepInEx/plugins/Evaisa-LethalLib/manifest.json",
                        player_manifest("LethalLib", "0.16.0", ""));
    const std::string ok_manifest = player_manifest("PrivateFix", "1.0.0", "Jane");
    // 300 bytes is more than the 255 that common file systems allow for one name.
    std::string long_name(300, 'a');
    struct Case {
        const char* what;
        std::vector<ZipItem> items;
        const char* reason;
        bool huge = false;
    } cases[] = {
        {"no manifest", {zfile("PrivateFix.dll", "MZ")}, "The zip has no manifest.json"},
        {"manifest in a folder the installer moves elsewhere",
         {zfile("config/manifest.json", ok_manifest), zfile("PrivateFix.dll", "MZ")},
         "The zip has no manifest.json"},
        {"manifest without a name", {zfile("manifest.json", kBom + "{\"version_number\": \"1.0.0\"}")},
         "has no valid \"name\""},
        {"name that would leave the folder",
         {zfile("manifest.json", "{\"name\": \"../../x\", \"version_number\": \"1.0.0\", \"dependencies\": []}")},
         "has no valid \"name\""},
        {"manifest that is not JSON", {zfile("manifest.json", "name=PrivateFix")}, "cannot be read"},
        {"climbing path", {zfile("manifest.json", ok_manifest), zfile("plugins/../../../evil.dll", "MZ")},
         "would leave the profile folder: plugins/../../../evil.dll"},
        {"absolute path", {zfile("manifest.json", ok_manifest), zfile("/etc/evil.dll", "MZ")},
         "would leave the profile folder: /etc/evil.dll"},
        {"drive path", {zfile("manifest.json", ok_manifest), zfile("C:\\Windows\\evil.dll", "MZ")},
         "would leave the profile folder"},
        {"symbolic link", {zfile("manifest.json", ok_manifest), zlink("plugins/out", "/etc")}, "symbolic link"},
        {"target name too long", {zfile("manifest.json", ok_manifest), zfile("plugins/" + long_name, "MZ")},
         "cannot be placed in the profile"},
        {"over the installer's bounds",
         {zfile("manifest.json", ok_manifest), zfile("a.dll", "MZ"), zfile("b.dll", "MZ"), zfile("c.dll", "MZ"),
          zfile("d.dll", "MZ"), zfile("e.dll", "MZ")},
         "decompresses to too much data",
         true},
        {"installed from Thunderstore already",
         {zfile("manifest.json", player_manifest("LethalLib", "0.16.1", "Evaisa")), zfile("LethalLib.dll", "MZ")},
         "installed from Thunderstore already: Evaisa-LethalLib"},
        {"same name, no author", {zfile("manifest.json", player_manifest("LethalLib", "0.16.1", "")), zfile("x.dll", "MZ")},
         "installed from Thunderstore already: Evaisa-LethalLib"},
        {"the loader pack",
         {zfile("manifest.json", player_manifest("BepInExPack", "5.4.2100", "BepInEx")), zfile("x.dll", "MZ")},
         "BepInExPack is installed from Thunderstore only"},
    };
    // Taken once for all cases, so something left behind by one case would also fail those after
    // it.
    const auto before = tree(profile.path);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path z = zip("case.zip", c.items);
        // Six entries of 0xF0000000 bytes each, just under 4 GiB, claim about 24 GB together,
        // while the real archive holds only a few hundred bytes. The refusal has to come from the
        // declared sizes.
        if (c.huge) declare_sizes(z, 0xF0000000u);
        auto refused = install(z);
        // The next check dereferences the text, so an archive that is wrongly accepted must end
        // the test here.
        ASSERT_TRUE(refused.has_value());
        // Only a part of the message is compared. The drive path case, for one, leaves out how the
        // path itself is shown.
        EXPECT_NE(refused->find(c.reason), std::string::npos) << *refused;
        EXPECT_EQ(tree(profile.path), before);
    }
    // Holds for all the cases together: no refusal came after a package had already been fetched.
    EXPECT_EQ(fake.count_requests("/package/download/"), 0u);
}

TEST_F(LocalModTest, PlayersZipInstallsWithItsDependenciesAndIsKnownAsLocal) {
    fake.add_simple("Dep", "Lib", "1.2.0");
    const std::string readme = "# Private fix\r\n\r\nFixes the thing.\r\n";
    // A nested layout as zipped from a build folder, CRLF texts beside it.
    fs::path z = zip("PrivateFix.zip",
                     {zfolder("PrivateFix/"), zfile("PrivateFix/manifest.json",
                                                    player_manifest("PrivateFix", "1.0.0", "Jane Doe", {"Dep-Lib-1.2.0"})),
                      zfile("PrivateFix/icon.png", "\x89PNG\r\n\x1a\n"), zfile("PrivateFix/README.md", readme),
                      zfile("PrivateFix/plugins/PrivateFix.dll", "MZ-fix"),
                      zfile("PrivateFix/config/PrivateFix.cfg", "[General]\r\nOn = true\r\n")});
    // Planning and installing are done separately here, so that the plan can be examined before
    // anything is installed.
    auto p = plan(z);
    ASSERT_TRUE(p.ok()) << p.error().full();
    // The space in the author "Jane Doe" becomes an underscore in the namespace.
    EXPECT_EQ(p->zip.mod.full_name(), "Jane_Doe-PrivateFix-1.0.0");
    ASSERT_EQ(p->dependencies.packages.size(), 1u);
    EXPECT_EQ(p->dependencies.packages[0].full_name(), "Dep-Lib-1.2.0");
    // The local mod is last in the list, after the packages it depends on.
    EXPECT_EQ(planned_packages(*p).back().key(), "Jane_Doe-PrivateFix");

    BatchInstallResult r = install_local_mod(client, profile, *p, {}, {});
    ASSERT_FALSE(r.error) << r.error->full();
    ASSERT_EQ(r.outcomes.size(), 2u);
    const fs::path dir = profile.path / "BepInEx/plugins/Jane_Doe-PrivateFix";
    // Both the outer PrivateFix/ folder and plugins/ are gone from the target path. The config
    // file below goes to the shared BepInEx/config folder instead of the mod's own.
    EXPECT_EQ(read_text(dir / "PrivateFix.dll"), "MZ-fix");
    EXPECT_EQ(read_text(dir / "README.md"), readme);
    EXPECT_EQ(read_text(profile.path / "BepInEx/config/PrivateFix.cfg"), "[General]\r\nOn = true\r\n");
    EXPECT_TRUE(fs::is_regular_file(dir / kLocalModMarker));
    EXPECT_TRUE(fs::is_regular_file(profile.path / "BepInEx/plugins/Dep-Lib/manifest.json"));

    // The scan is given nothing but the profile folder, so the mod must be recognised as local
    // from what the install left on disk.
    auto mods = scan_installed_mods(profile.path);
    ASSERT_TRUE(mods.ok());
    const InstalledMod* local = find(*mods, "Jane_Doe-PrivateFix");
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->local);
    EXPECT_EQ(local->mod.version, "1.0.0");
    EXPECT_EQ(local->description, "A private fix");
    const InstalledMod* dep = find(*mods, "Dep-Lib");
    ASSERT_NE(dep, nullptr);
    EXPECT_FALSE(dep->local);
    // The update check asks Thunderstore only about the mods that came from it.
    std::vector<ModRef> asked = thunderstore_mods(*mods);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].key(), "Dep-Lib");

    // Disabled, the mark goes with the mod's files and the mod stays local.
    ASSERT_TRUE(set_mod_enabled(profile.path, "Jane_Doe-PrivateFix", false).ok());
    // This assignment replaces the list that local and dep point into. Neither may be used from
    // here on, which is why the mod is looked up again below.
    mods = scan_installed_mods(profile.path);
    ASSERT_TRUE(mods.ok());
    ASSERT_NE(find(*mods, "Jane_Doe-PrivateFix"), nullptr);
    EXPECT_TRUE(find(*mods, "Jane_Doe-PrivateFix")->local);
    EXPECT_FALSE(find(*mods, "Jane_Doe-PrivateFix")->mod.enabled);
}

TEST_F(LocalModTest, ANewerZipOfTheLocalModReplacesItAndKeepsItsState) {
    // Neither zip names an author, so both get the key local-PrivateFix. That shared key is what
    // makes the second one a replacement and not another mod.
    fs::path v1 = zip("v1.zip", {zfile("manifest.json", player_manifest("PrivateFix", "1.0.0", "")),
                                 zfile("old.dll", "v1")});
    ASSERT_EQ(install(v1), std::nullopt);
    ASSERT_TRUE(set_mod_enabled(profile.path, "local-PrivateFix", false).ok());
    fs::path v2 = zip("v2.zip", {zfile("manifest.json", player_manifest("PrivateFix", "1.1.0", "")),
                                 zfile("new.dll", "v2")});
    ASSERT_EQ(install(v2), std::nullopt);
    const fs::path dir = profile.path / "BepInEx/plugins/local-PrivateFix";
    // Disabling had renamed v1's file to old.dll.old. The replacement must remove the file under
    // that name too, and write its own new.dll with the same suffix so that the mod stays
    // disabled.
    EXPECT_FALSE(fs::exists(dir / "old.dll.old"));
    EXPECT_EQ(read_text(dir / "new.dll.old"), "v2");
    auto mods = scan_installed_mods(profile.path);
    ASSERT_TRUE(mods.ok());
    ASSERT_EQ(mods->size(), 1u);
    EXPECT_EQ((*mods)[0].mod.version, "1.1.0");
    EXPECT_TRUE((*mods)[0].local);
    EXPECT_FALSE((*mods)[0].mod.enabled);
}

TEST_F(LocalModTest, AMissingDependencyIsSaidAndTheModStillInstalls) {
    // The fake server was not given this package, so it cannot be resolved. The plan still
    // succeeds and lists the full name under missing, just as the manifest spells it.
    fs::path z = zip("m.zip", {zfile("manifest.json", player_manifest("PrivateFix", "1.0.0", "", {"Gone-Mod-1.0.0"})),
                               zfile("m.dll", "MZ")});
    auto p = plan(z);
    ASSERT_TRUE(p.ok()) << p.error().full();
    EXPECT_TRUE(p->dependencies.packages.empty());
    EXPECT_EQ(p->dependencies.missing, std::vector<std::string>{"Gone-Mod-1.0.0"});
    BatchInstallResult r = install_local_mod(client, profile, *p, {}, {});
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(fs::is_regular_file(profile.path / "BepInEx/plugins/local-PrivateFix/m.dll"));
}

TEST(LocalModNamespace, AuthorsBecomeNamespaces) {
    struct Case {
        const char* author;
        const char* ns;
    } cases[] = {{"Jane", "Jane"}, {"  Jane Doe ", "Jane_Doe"}, {"", "local"}, {"---", "local"},
                 {"Zo\xC3\xAB", "Zo_"}, {"a-b.c", "a_b_c"}};
    // Outer spaces are trimmed and characters that do not fit become underscores; the two bytes of
    // the ë give one underscore, not two. A hyphen has to go as well because it separates
    // namespace and name in a key. With nothing usable left, as in "---", the namespace is
    // "local".
    for (const auto& c : cases) EXPECT_EQ(local_mod_namespace(c.author), c.ns) << c.author;
}

}  // namespace
}  // namespace vorda

#include "mods/plugin_index.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "lib/text.hpp"
#include "support/plugin_fixtures.hpp"
#include "support/zip_builder.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

// The assemblies as the compiler writes them: one that names the loader's
// attributes from the loader's own assembly, one that declares them itself.
TEST(AssemblyMetadata, ReadsPluginsDependenciesAndNamespaces) {
    VORDA_NEED_PLUGIN_FIXTURES();
    auto things = read_assembly_plugins(read_text(plugin_fixture("LethalThings.dll")));
    ASSERT_TRUE(things.ok()) << things.error().message();
    EXPECT_EQ(things->assembly, "LethalThings");
    ASSERT_EQ(things->plugins.size(), 1u);
    const DeclaredPlugin& p = things->plugins[0];
    EXPECT_EQ(p.guid, "evaisa.lethalthings");
    EXPECT_EQ(p.name, "LethalThings");
    EXPECT_EQ(p.version, "0.10.7");
    EXPECT_EQ(p.type, "LethalThings.Plugin");
    EXPECT_EQ(p.dependencies, (std::vector<DeclaredDependency>{{"evaisa.lethallib", false, "0.13.0"},
                                                               {"ainavt.lc.lethalconfig", true, ""},
                                                               {"com.rune580.LethalCompanyInputUtils", false, ""}}));
    EXPECT_EQ(p.incompatibilities, std::vector<std::string>{"com.example.oldthings"});
    EXPECT_EQ(things->namespaces,
              (std::vector<std::string>{"LethalThings", "LethalThings.MonoBehaviours", "LethalThings.Patches"}));
    EXPECT_EQ(things->global_types, std::vector<std::string>{"GlobalHelper"});

    auto ouija = read_assembly_plugins(read_text(plugin_fixture("LCOuijaBoard.dll")));
    ASSERT_TRUE(ouija.ok()) << ouija.error().message();
    ASSERT_EQ(ouija->plugins.size(), 1u);
    EXPECT_EQ(ouija->plugins[0], (DeclaredPlugin{"Electric131.OuijaBoard", "OuijaBoard", "1.5.0", "LCOuijaBoard.Plugin",
                                                 {{"evaisa.lethallib", false, ""}}, {}}));
    // The nested patch class adds no namespace of its own.
    EXPECT_EQ(ouija->namespaces, (std::vector<std::string>{"BepInEx", "LCOuijaBoard"}));

    auto loader = read_assembly_plugins(read_text(plugin_fixture("BepInEx.dll")));
    ASSERT_TRUE(loader.ok());
    EXPECT_TRUE(loader->plugins.empty());
}

// Broken and hostile files are refused whole, whatever part of them lies:
// the headers, the stream table, a heap's size or a table's row count.
TEST(AssemblyMetadata, RefusesBrokenFiles) {
    VORDA_NEED_PLUGIN_FIXTURES();
    const std::string good = read_text(plugin_fixture("LethalThings.dll"));
    ASSERT_TRUE(read_assembly_plugins(good).ok());
    const size_t root = good.find("BSJB");
    ASSERT_NE(root, std::string::npos);
    // The offset of a stream header's size field, found by its name.
    auto stream_size_field = [&](const std::string& name) {
        size_t at = good.find(std::string(name) + '\0', root);
        EXPECT_NE(at, std::string::npos) << name;
        return at - 4;
    };
    auto stream_offset = [&](const std::string& name) {
        uint32_t v = 0;
        std::memcpy(&v, good.data() + stream_size_field(name) - 4, 4);
        return root + v;
    };
    auto put32 = [](std::string s, size_t at, uint32_t v) {
        std::memcpy(s.data() + at, &v, 4);
        return s;
    };
    // The #~ stream's row counts follow its 24-byte header: Module, TypeRef, TypeDef...
    const size_t rows = stream_offset("#~") + 24;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"the first bytes only", good.substr(0, 100)},
        {"cut in the metadata", good.substr(0, root + 200)},
        {"cut just before the metadata ends", good.substr(0, stream_offset("#Blob") + 2)},
        {"wrong magic", "ZM" + good.substr(2)},
        {"no PE signature", put32(good, static_cast<unsigned char>(good[0x3C]), 0x12345678)},
        {"no metadata signature", put32(good, root, 0)},
        {"string heap too small for its indexes", put32(good, stream_size_field("#Strings"), 4)},
        {"blob heap too small for its indexes", put32(good, stream_size_field("#Blob"), 1)},
        {"a stream past the metadata", put32(good, stream_size_field("#~"), 0x7FFFFFFF)},
        {"a huge type count", put32(good, rows + 8, 0xFFFFFFF0u)},
        {"more types than the stream holds", put32(good, rows + 8, 0x00FFFFFFu)},
    };
    for (const Case& c : cases) {
        auto r = read_assembly_plugins(c.bytes);
        EXPECT_FALSE(r.ok()) << c.name;
        if (!r.ok()) {
            EXPECT_TRUE(r.error().message().starts_with("Not a .NET assembly: ")) << c.name;
        }
    }
}

namespace {

struct ProfileFixture {
    TempHome home;
    TempDir dir;
    fs::path profile = dir / "profile";
    std::vector<ModRef> mods = {new_mod_ref("Evaisa", "LethalThings", "0.10.7"),
                                new_mod_ref("Electric131", "OuijaBoard", "1.5.0"),
                                new_mod_ref("Someone", "Broken", "1.0.0"), new_mod_ref("Ns", "NoFiles", "1.0.0")};

    ProfileFixture() {
        mods[1].enabled = false;
        fs::create_directories(profile / "BepInEx/plugins/Evaisa-LethalThings");
        fs::create_directories(profile / "BepInEx/plugins/Electric131-OuijaBoard/deep/er");
        fs::create_directories(profile / "BepInEx/plugins/Someone-Broken");
        fs::copy_file(plugin_fixture("LethalThings.dll"), profile / "BepInEx/plugins/Evaisa-LethalThings/LethalThings.dll");
        // A disabled mod's files carry ".old".
        fs::copy_file(plugin_fixture("LCOuijaBoard.dll"),
                      profile / "BepInEx/plugins/Electric131-OuijaBoard/deep/er/LCOuijaBoard.dll.old");
        // A patcher of its own, and files that are no assemblies.
        fs::create_directories(profile / "BepInEx/patchers/Someone-Broken");
        fs::copy_file(plugin_fixture("BepInEx.dll"), profile / "BepInEx/patchers/Someone-Broken/Patcher.dll");
        write_text(profile / "BepInEx/plugins/Someone-Broken/Broken.dll", "MZ not really");
        write_text(profile / "BepInEx/plugins/Someone-Broken/readme.txt", "hello");
        // A link out of the mod's folder is not followed.
        fs::create_symlink(plugin_fixture("LethalThings.dll"), profile / "BepInEx/plugins/Someone-Broken/Link.dll");
    }
};

}  // namespace

TEST(PluginIndex, IndexesEveryModAndAnswersByGuidNameAndType) {
    VORDA_NEED_PLUGIN_FIXTURES();
    ProfileFixture f;
    PluginIndexStats stats;
    PluginIndex index = index_profile_plugins(f.profile, f.mods, true, &stats);
    EXPECT_EQ(stats.files, 4u);  // the link is no file of the mod
    ASSERT_EQ(index.mods().size(), 4u);
    EXPECT_EQ(index.of_mod(f.mods[0])->plugins.size(), 1u);
    EXPECT_EQ(index.of_mod(f.mods[1])->plugins.size(), 1u);
    EXPECT_TRUE(index.of_mod(f.mods[2])->plugins.empty());
    EXPECT_EQ(index.of_mod(f.mods[2])->namespaces, std::vector<std::string>{"BepInEx"});

    auto mod_of = [](const ModPlugins* m) { return m ? m->mod.key() : std::string("(none)"); };
    EXPECT_EQ(mod_of(index.by_guid("EVAISA.LethalThings")), "Evaisa-LethalThings");
    EXPECT_EQ(mod_of(index.by_guid("Electric131.OuijaBoard")), "Electric131-OuijaBoard");
    EXPECT_EQ(mod_of(index.by_guid("evaisa.lethallib")), "(none)");
    EXPECT_EQ(mod_of(index.by_name("Ouija Board")), "Electric131-OuijaBoard");
    struct TypeCase {
        const char* name;
        const char* mod;
    };
    for (const TypeCase& c : std::vector<TypeCase>{
             {"LCOuijaBoard.Plugin+StartOfRoundPatch.Update", "Electric131-OuijaBoard"},
             {"LCOuijaBoard.Plugin+StartOfRoundPatch:Update", "Electric131-OuijaBoard"},
             {"LethalThings.Patches.Debug.StartOfRound_Update", "Evaisa-LethalThings"},
             {"LethalThings.MonoBehaviours.Dart`1[T].Update", "Evaisa-LethalThings"},
             {"GlobalHelper.Run", "Evaisa-LethalThings"},
             {"GlobalHelperX.Run", "(none)"},
             {"LCOuijaBoardX.Plugin.Update", "(none)"},
             {"StartOfRound.Update", "(none)"},
             // A disabled mod defines types in this namespace too: the enabled one is named.
             {"BepInEx.Chainloader.Start", "Someone-Broken"},
         })
        EXPECT_EQ(mod_of(index.by_type(c.name)), c.mod) << c.name;
}

// The answers are kept per file: a second indexing reads no assembly, a
// changed file alone is read again, a damaged cache is rebuilt and one that
// cannot be written leaves the answers as they are.
TEST(PluginIndex, CachesEachFileByPathSizeAndTime) {
    VORDA_NEED_PLUGIN_FIXTURES();
    ProfileFixture f;
    PluginIndexStats cold;
    const PluginIndex first = index_profile_plugins(f.profile, f.mods, true, &cold);
    EXPECT_EQ(cold.read, 4u);
    EXPECT_GT(cold.bytes, 0u);
    auto same = [&](const PluginIndex& other) {
        ASSERT_EQ(other.mods().size(), first.mods().size());
        for (size_t i = 0; i < first.mods().size(); ++i) {
            EXPECT_EQ(other.mods()[i].plugins, first.mods()[i].plugins) << i;
            EXPECT_EQ(other.mods()[i].namespaces, first.mods()[i].namespaces) << i;
            EXPECT_EQ(other.mods()[i].global_types, first.mods()[i].global_types) << i;
        }
    };
    auto step = [&](const char* name, uint64_t want_read, const std::function<void()>& change) {
        SCOPED_TRACE(name);
        change();
        PluginIndexStats s;
        same(index_profile_plugins(f.profile, f.mods, true, &s));
        EXPECT_EQ(s.read, want_read);
    };
    const fs::path cache = plugin_index_cache_path(f.profile);
    ASSERT_TRUE(fs::exists(cache));
    step("warm", 0, [] {});
    step("a file touched", 1, [&] {
        struct timespec ts[2] = {{1700000000, 5}, {1700000000, 5}};
        ::utimensat(AT_FDCWD, (f.profile / "BepInEx/plugins/Evaisa-LethalThings/LethalThings.dll").c_str(), ts, 0);
    });
    step("warm again", 0, [] {});
    step("a damaged cache", 4, [&] { write_text(cache, read_text(cache).substr(0, 120) + "\tX\\q\n"); });
    step("rebuilt", 0, [] {});
    step("a cache of another shape", 4, [&] { write_text(cache, "vorda plugin index 1\nF\tBepInEx\tx\n"); });
    step("rebuilt again", 0, [] {});
    step("a cache of the old form", 4, [&] { write_text(cache, "vorda plugin index 1\n"); });
    step("a cache that cannot be written", 4, [&] {
        fs::remove(cache);
        fs::create_directories(cache / "in-the-way");
    });
    step("without it still", 4, [] {});
}

namespace {

// A mod that needs three GUIDs no installed mod declares: its manifest
// lists the packages, and the download cache holds some of their archives.
struct NeedingFixture {
    TempHome home;
    TempDir dir;
    fs::path profile = dir / "profile";
    fs::path downloads = dir / "zips";
    std::vector<ModRef> mods = {new_mod_ref("IAmBatby", "LethalLevelLoader", "1.3.10"),
                                new_mod_ref("Evaisa", "LethalThings", "0.10.7")};

    NeedingFixture() {
        const fs::path lll = profile / "BepInEx/plugins/IAmBatby-LethalLevelLoader";
        fs::create_directories(lll);
        fs::create_directories(profile / "BepInEx/plugins/Evaisa-LethalThings");
        fs::create_directories(downloads);
        fs::copy_file(plugin_fixture("LethalLevelLoader.dll"), lll / "LethalLevelLoader.dll");
        fs::copy_file(plugin_fixture("LethalThings.dll"), profile / "BepInEx/plugins/Evaisa-LethalThings/LethalThings.dll");
        write_text(lll / "manifest.json",
                   R"({"name":"LethalLevelLoader","version_number":"1.3.10","dependencies":[)"
                   R"("BepInEx-BepInExPack-5.4.2100","MaxWasUnavailable-LethalModDataLib-1.2.0",)"
                   R"("an0nymooose-An0n_Patches-1.0.0","Someone-Wrong-1.0.0","Evaisa-LethalThings-0.10.7"]})");
    }
    void download(const std::string& file, const std::string& dll) {
        write_zip(downloads / file, {zfile("manifest.json", "{}"), zfile("icon.png", "x"),
                                     zfile("plugins/sub/" + dll, read_text(plugin_fixture(dll)))});
    }
};

}  // namespace

// The package to install for a GUID no installed mod declares: one whose
// downloaded archive declares it is named for sure; else one whose name is
// the GUID's, as a guess; never an installed one, nor one whose archive
// declares other GUIDs.
TEST(PluginIndex, NamesThePackageThatProvidesAGuidNoInstalledModDeclares) {
    VORDA_NEED_PLUGIN_FIXTURES();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> archives;  // file, assembly inside
        const char* guid;
        std::optional<PackageForGuid> want;
    };
    const std::vector<Case> cases = {
        {"by its name, no archive", {}, "MaxWasUnavailable.LethalModDataLib",
         PackageForGuid{"MaxWasUnavailable-LethalModDataLib-1.2.0", false}},
        {"a name unlike the GUID, no archive", {}, "com.an0n.patch", std::nullopt},
        {"the archive declares it", {{"an0nymooose-An0n_Patches-1.0.0.zip", "An0nPatches.dll"}}, "COM.an0n.patch",
         PackageForGuid{"an0nymooose-An0n_Patches-1.0.0", true}},
        {"a newer archive than the manifest asks for",
         {{"an0nymooose-An0n_Patches-0.9.0.zip", "BepInEx.dll"}, {"an0nymooose-An0n_Patches-1.1.0.zip", "An0nPatches.dll"}},
         "com.an0n.patch", PackageForGuid{"an0nymooose-An0n_Patches-1.0.0", true}},
        {"the name matches but the archive declares another GUID", {{"Someone-Wrong-1.0.0.zip", "LCOuijaBoard.dll"}},
         "x.Wrong", std::nullopt},
        {"the name matches, no archive", {}, "x.Wrong", PackageForGuid{"Someone-Wrong-1.0.0", false}},
        {"an installed package is not one to install", {}, "other.LethalThings", std::nullopt},
        {"an archive in the cache that no manifest lists", {{"Nobody-Else-1.0.0.zip", "An0nPatches.dll"}},
         "com.an0n.patch", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeedingFixture f;
        for (const auto& [file, dll] : c.archives) f.download(file, dll);
        PluginIndexStats stats;
        const PluginIndex index = index_profile_plugins(f.profile, f.mods, true, &stats, f.downloads);
        EXPECT_EQ(index.package_for(c.guid), c.want);
        // The archives are kept in the cache like the profile's assemblies.
        PluginIndexStats warm;
        EXPECT_EQ(index_profile_plugins(f.profile, f.mods, true, &warm, f.downloads), index);
        EXPECT_EQ(warm.read, 0u);
    }
}

// The cache stands for the folder it was made of: a new folder at the same
// path (a profile made where a removed one was), or a file replaced by
// another of the same size and time, is read again.
TEST(PluginIndex, ACacheIsNotTakenForAnotherFolderOrFile) {
    VORDA_NEED_PLUGIN_FIXTURES();
    ProfileFixture f;
    PluginIndexStats cold;
    (void)index_profile_plugins(f.profile, f.mods, true, &cold);
    ASSERT_EQ(cold.read, 4u);
    const fs::path dll = f.profile / "BepInEx/plugins/Evaisa-LethalThings/LethalThings.dll";
    struct stat before {};
    ASSERT_EQ(::stat(dll.c_str(), &before), 0);

    // Another file of the same size and time put in its place, as a copy
    // that keeps times does.
    const fs::path copy = dll.string() + ".new";
    write_text(copy, read_text(dll));
    struct timespec ts[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), ts, 0), 0);
    fs::rename(copy, dll);
    PluginIndexStats replaced;
    (void)index_profile_plugins(f.profile, f.mods, true, &replaced);
    EXPECT_EQ(replaced.read, 1u);

    // The whole folder made anew, every file with its old time.
    const fs::path old = f.dir / "old";
    fs::rename(f.profile, old);
    fs::copy(old, f.profile, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& e : fs::recursive_directory_iterator(old)) {
        if (!e.is_regular_file() || e.is_symlink()) continue;
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        struct timespec t[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (f.profile / e.path().lexically_relative(old)).c_str(), t, 0), 0);
    }
    fs::remove_all(old);
    PluginIndexStats anew;
    (void)index_profile_plugins(f.profile, f.mods, true, &anew);
    EXPECT_EQ(anew.read, 4u);
}

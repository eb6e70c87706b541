// The package installer with real zip files, the mod-folder helpers and the
// dependency resolution against the fake Thunderstore.
#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <map>
#include <mutex>

#include <climits>
#include <optional>
#include <set>
#include <sys/stat.h>

#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "fakes/fake_thunderstore.hpp"
#include "lib/fsutil.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"
#include "lib/text.hpp"
#include "ts/install.hpp"
#include "ts/mod_folders.hpp"
#include "ts/resolve.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;
using testing::zfile;
using testing::zfolder;
using testing::zlink;
using testing::ZipItem;

// Every file and link below a folder with its content (links as "->target").
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // A sorted map makes two snapshots comparable with ==, whatever order the directory iterator
    // returns. If the walk meets an error it stops, so a missing root gives an empty map rather
    // than an exception.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        // symlink_status looks at the link itself. With status() a link to a file would be
        // recorded as that file's content, and a link swapped for a copy would go unnoticed.
        // Folders get a trailing slash and empty content, so an empty folder left behind also
        // shows up as a difference.
        auto st = it->symlink_status();
        if (st.type() == fs::file_type::symlink) out[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (st.type() == fs::file_type::regular) out[rel] = read_text(it->path());
        else if (st.type() == fs::file_type::directory) out[rel + "/"] = "";
    }
    return out;
}

// Reads the whole log from the temporary cache folder, so the log checks search everything written
// since SetUp, not just the last call.
std::string log_text(const TempHome& home) { return read_text(home.cache() / "vorda.log"); }

// Gives each installer test a temporary home of its own with an empty profile folder and a running
// log. Tests put the old state into the profile with write_text, build an archive with zip(),
// install it, then compare files, the returned outcome and the log.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_log();
        fs::create_directories(profile);
    }
    // Archives go to a "zips" folder beside the profile, not inside it, so they never appear in a
    // snapshot of the profile. Items are written in the given order, which matters where two
    // entries map to one target.
    fs::path zip(const std::string& name, const std::vector<ZipItem>& items) {
        fs::path p = home.root() / "zips" / name;
        testing::write_zip(p, items);
        return p;
    }
    // Must stay declared before profile, whose initializer calls home.root(); members are
    // initialized in declaration order.
    TempHome home;
    fs::path profile = home.root() / "profile";
    ModRef mod = new_mod_ref("Ns", "Mod", "1.0.0");
};

// Pins the rules for ordinary packages. Known folders get a subfolder named after the mod, except
// config, which is shared. Files outside a known folder lose their own folders:
// "extra/sub/Foo.dll" ends up directly in the mod's plugin folder. Backslashes count as separators
// and "Patchers" matches in any case, but the ".mm.dll" ending is case-sensitive, so "Foo.MM.DLL"
// is an ordinary plugin.
TEST(ZipTargets, OrdinaryPackageMapping) {
    struct Case {
        const char* entry;
        const char* target;
    } cases[] = {
        {"plugins/Foo/Foo.dll", "BepInEx/plugins/Ns-Mod/Foo/Foo.dll"},
        {"BepInEx/plugins/Foo.dll", "BepInEx/plugins/Ns-Mod/Foo.dll"},
        {"Foo.dll", "BepInEx/plugins/Ns-Mod/Foo.dll"},
        {"manifest.json", "BepInEx/plugins/Ns-Mod/manifest.json"},
        {"extra/sub/Foo.dll", "BepInEx/plugins/Ns-Mod/Foo.dll"},
        {"Patchers\\P.dll", "BepInEx/patchers/Ns-Mod/P.dll"},
        {"lib/Foo.mm.dll", "BepInEx/monomod/Ns-Mod/Foo.mm.dll"},
        {"lib/Foo.MM.DLL", "BepInEx/plugins/Ns-Mod/Foo.MM.DLL"},
        {"BepInEx/core/X.dll", "BepInEx/core/Ns-Mod/X.dll"},
        {"config/foo.cfg", "BepInEx/config/foo.cfg"},
        {"BepInEx/config/foo.cfg", "BepInEx/config/foo.cfg"},
        {"../plugins/x.dll", "BepInEx/plugins/Ns-Mod/x.dll"},
        {"MyMod/plugins/My.dll", "BepInEx/plugins/Ns-Mod/My.dll"},
        {"./a/./b.dll", "BepInEx/plugins/Ns-Mod/b.dll"},
    };
    for (const auto& c : cases) EXPECT_EQ(map_zip_target(c.entry, "Ns-Mod").value_or("<none>"), c.target) << c.entry;
    // A ".." ahead of the known folder is dropped with the rest of the prefix, as in
    // "../plugins/x.dll" above, but one after it makes the entry invalid, even where the path
    // would still end inside the profile. A colon and the device name "con" are refused because
    // Windows cannot use them as file names.
    for (const char* skipped : {"plugins/../x.dll", "config/../../winhttp.dll", "..", "plugins/a/../../../x",
                                "config/a:b.cfg", "plugins/con"})
        EXPECT_FALSE(map_zip_target(skipped, "Ns-Mod")) << skipped;
}

// For the loader pack the first folder is removed whatever its name is, and the rest is placed
// relative to the profile root. An entry directly at the top, such as manifest.json, has no such
// folder and is skipped, and so is a file outside the loader's own area, such as changelog.txt.
TEST(ZipTargets, BepInExPackMapping) {
    EXPECT_EQ(bepinex_pack_target("BepInExPack/BepInEx/core/BepInEx.dll").value_or(""), "BepInEx/core/BepInEx.dll");
    EXPECT_EQ(bepinex_pack_target("AnyTop\\winhttp.dll").value_or(""), "winhttp.dll");
    EXPECT_FALSE(bepinex_pack_target("manifest.json"));
    EXPECT_FALSE(bepinex_pack_target("BepInExPack/changelog.txt"));
    EXPECT_FALSE(bepinex_pack_target("BepInExPack/../../etc/x"));
}

// `n` bytes of folder and file names of at most 200 bytes each.
std::string name_chain(size_t n) {
    // Used to hit path length limits to the byte without breaking the separate limit on a single
    // name. The result has exactly n bytes, slashes included, and n = 0 gives an empty string.
    std::string out;
    size_t run = 0;
    while (out.size() < n) {
        // The second condition keeps a slash from being the last byte, which would name a folder
        // instead of a file. For n = 201 the last byte is therefore another 'a' and the name has
        // 201 bytes, still below NAME_MAX.
        if (run >= 200 && out.size() + 1 < n) {
            out.push_back('/');
            run = 0;
        } else {
            out.push_back('a');
            ++run;
        }
    }
    return out;
}

// Checks both limits at their edges: the full path, which depends on where the profile lies, and
// the single name, which does not.
TEST(ZipTargets, TargetsTheProfileCannotReadAreSkipped) {
    const fs::path folder = "/p/" + std::string(47, 'f');  // 50 bytes
    // PATH_MAX includes the terminating null byte, hence the first -1; the second is the slash
    // between folder and target. With the Linux value of 4096 this gives 4096 - 1 - 50 - 1 = 4044.
    const size_t room = PATH_MAX - 1 - folder.native().size() - 1;  // the longest target below it
    // These 23 bytes are part of the target, so each case subtracts them from the chain. With room
    // = 4044 a chain of 4021 bytes just fits, and one of 4022 is skipped.
    const std::string plugins = "BepInEx/plugins/Ns-Mod/";
    // An empty optional as target means the entry must be skipped. An empty profile path means
    // that no folder length is added to the target's own length.
    struct Case {
        std::string entry;
        fs::path profile;
        std::optional<std::string> target;
    } cases[] = {
        {"plugins/" + name_chain(room - 1 - plugins.size()), folder, plugins + name_chain(room - 1 - plugins.size())},
        {"plugins/" + name_chain(room - plugins.size()), folder, plugins + name_chain(room - plugins.size())},
        {"plugins/" + name_chain(room + 1 - plugins.size()), folder, std::nullopt},
        // Without a folder only the path itself counts.
        {"plugins/" + name_chain(room + 1 - plugins.size()), {}, plugins + name_chain(room + 1 - plugins.size())},
        {"plugins/" + name_chain(PATH_MAX - plugins.size()), {}, std::nullopt},
        {"plugins/" + name_chain(5000), folder, std::nullopt},
        {"plugins/" + std::string(NAME_MAX, 'c'), folder, plugins + std::string(NAME_MAX, 'c')},
        {"plugins/" + std::string(NAME_MAX + 1, 'c'), {}, std::nullopt},
        {"plugins/" + std::string(NAME_MAX + 1, 'c') + "/x.dll", folder, std::nullopt},
    };
    // Whole optionals are compared, so a skipped entry and a wrong target both fail. Only the
    // entry's length is printed, because the names run to thousands of bytes.
    for (const auto& c : cases)
        EXPECT_EQ(map_zip_target(c.entry, "Ns-Mod", c.profile), c.target) << c.entry.size() << " below " << c.profile;

    // The pack mapping has the same limits. "BepInEx/" takes 8 bytes, so room - 8 fills the path
    // exactly and room - 7 is one byte too long. The name limit holds without a profile folder
    // too.
    EXPECT_EQ(bepinex_pack_target("Pack/BepInEx/" + name_chain(room - 8), folder), "BepInEx/" + name_chain(room - 8));
    EXPECT_FALSE(bepinex_pack_target("Pack/BepInEx/" + name_chain(room - 7), folder));
    EXPECT_FALSE(bepinex_pack_target("Pack/BepInEx/" + std::string(NAME_MAX + 1, 'c')));
}

// The list is data: every entry must be a whole key that a package can have,
// once, and the loader itself must never be caught, in any letter case.
TEST(Blocklist, WholeKeysOfManagersButNeverTheLoader) {
    // Holds the lower-case form of each key, so two entries that differ just in letter case count
    // as a duplicate.
    std::set<std::string> seen;
    int other_packs = 0;
    for (std::string_view k : kBlockedPackages) {
        EXPECT_TRUE(check_mod_key(k).ok()) << k;
        EXPECT_TRUE(seen.insert(ascii_lower(k)).second) << "twice: " << k;
        EXPECT_TRUE(is_blocked_package(ascii_lower(k))) << k;
        // rfind with position 0 can match at the very start only, which makes this a prefix test.
        // It keeps out the loader's own key and also longer keys beginning with it.
        EXPECT_NE(ascii_lower(k).rfind("bepinex-bepinexpack", 0), 0u) << k;
        // Counts packs with the loader's package name but another namespace. The substring starts
        // after the first dash, so the name has to match as a whole.
        if (ascii_lower(k.substr(k.find('-') + 1)) == "bepinexpack") ++other_packs;
    }
    // The exact size is deliberate: adding or removing a list entry means changing this number
    // too, so an accidental edit of the list is noticed.
    EXPECT_EQ(seen.size(), 30u);
    EXPECT_GE(other_packs, 2);
    for (const char* named : {"Thunderstore-Thunderstore_Mod_Manager", "ebkr-r2modman", "Kesomannen-GaleModManager"})
        EXPECT_TRUE(is_blocked_package(named)) << named;
    for (const char* loader : {"BepInEx-BepInExPack", "bepinex-bepinexpack", "BEPINEX-BEPINEXPACK"})
        EXPECT_FALSE(is_blocked_package(loader)) << loader;
}

// In code page 437 the byte 0x82 is é and 0x9C is £; each becomes two bytes in UTF-8, while ASCII
// passes through unchanged.
TEST(ZipNames, CodePage437) { EXPECT_EQ(cp437_to_utf8("caf\x82 \x9c"), "caf\xC3\xA9 \xC2\xA3"); }

// One archive carries the odd entries together, to show that each is handled by itself and does
// not stop the others. A second archive is then installed over the result as an update.
TEST_F(InstallTest, OrdinaryLayoutWithAwkwardEntries) {
    // The name holds the raw byte 0x82 instead of UTF-8. The file is expected on disk under the
    // converted name with é.
    ZipItem cp437{"plugins/caf\x82.dll", "cp", ZipItem::Kind::File, true};
    auto z = zip("a.zip", {zfile("manifest.json", "{}"), zfile("icon.png", "png"), zfolder("plugins/"),
                           zfile("plugins/Mod.dll", "dll"), zlink("plugins/evil", "/etc/passwd"), cp437,
                           zfile("plugins/../../../../escape.txt", "x"), zfile("plugins/a.dll", "first"),
                           zfile("plugins\\a.dll", "second"), zfile("config/Mod.cfg", "cfg")});
    // The entries are numbered from 0 in archive order, which makes the two spellings of
    // plugins/a.dll #7 and #8 in the log. Both map to one target, and the later content, "second",
    // wins.
    auto out = install_package_zip(profile, z, mod);
    ASSERT_TRUE(out.ok()) << out.error().full();
    std::map<std::string, std::string> expected{
        {"BepInEx/", ""},
        {"BepInEx/plugins/", ""},
        {"BepInEx/plugins/Ns-Mod/", ""},
        {"BepInEx/plugins/Ns-Mod/manifest.json", "{}"},
        {"BepInEx/plugins/Ns-Mod/icon.png", "png"},
        {"BepInEx/plugins/Ns-Mod/Mod.dll", "dll"},
        {"BepInEx/plugins/Ns-Mod/caf\xC3\xA9.dll", "cp"},
        {"BepInEx/plugins/Ns-Mod/a.dll", "second"},
        {"BepInEx/config/", ""},
        {"BepInEx/config/Mod.cfg", "cfg"},
    };
    // Comparing the whole tree also proves what is absent: no link, no escaped file and no
    // leftover staging folder.
    EXPECT_EQ(snapshot(profile), expected);
    // Counts files placed, not entries: manifest, icon, Mod.dll, the é file, one a.dll for two
    // entries, and the config file. The folder, the link and the invalid path add nothing.
    EXPECT_EQ(out->files, 6u);
    EXPECT_TRUE(out->kept.empty());
    EXPECT_FALSE(out->pack_version);
    EXPECT_FALSE(fs::exists(home.root() / "escape.txt"));
    std::string log = log_text(home);
    EXPECT_NE(log.find("Ns-Mod-1.0.0: multiple entries map to the same path (BepInEx/plugins/Ns-Mod/a.dll); keeping "
                       "the later one (#7 -> #8)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Skipped (invalid target): plugins/../../../../escape.txt -> "), std::string::npos) << log;
    // Links are left out without a log line, unlike invalid targets, which are named.
    EXPECT_EQ(log.find("evil"), std::string::npos);

    // Updating: the old mod folder goes whole, existing settings stay.
    write_text(profile / "BepInEx/config/Mod.cfg", "user setting");
    auto z2 = zip("b.zip", {zfile("New.dll", "new"), zfile("BepInEx/config/Mod.cfg", "default")});
    auto out2 = install_package_zip(profile, z2, new_mod_ref("Ns", "Mod", "2.0.0"));
    ASSERT_TRUE(out2.ok()) << out2.error().full();
    // The archive has two files, but the config file already exists, so it is listed in kept and
    // not counted in files. That leaves one placed file.
    EXPECT_EQ(out2->kept, std::vector<std::string>{"BepInEx/config/Mod.cfg"});
    EXPECT_EQ(out2->files, 1u);
    EXPECT_EQ(read_text(profile / "BepInEx/config/Mod.cfg"), "user setting");
    EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins/Ns-Mod/Mod.dll"));
    EXPECT_EQ(read_text(profile / "BepInEx/plugins/Ns-Mod/New.dll"), "new");
    EXPECT_FALSE(fs::exists(profile / ".vorda-tmp"));
}

// A path of over 5000 bytes cannot exist below any profile. It must cost the user this one entry,
// not the whole mod.
TEST_F(InstallTest, AnEntryTooLongForTheProfileIsSkippedAndTheRestInstalled) {
    const std::string deep = "plugins/Deep/" + name_chain(5000) + ".dll";
    auto z = zip("long.zip", {zfile("plugins/Mod.dll", "dll"), zfile(deep, "too deep")});
    auto out = install_package_zip(profile, z, mod);
    ASSERT_TRUE(out.ok()) << out.error().full();
    EXPECT_EQ(out->files, 1u);
    EXPECT_EQ(read_text(profile / "BepInEx/plugins/Ns-Mod/Mod.dll"), "dll");
    // Not even the first folder of the skipped path may be left behind, although "Deep" by itself
    // would be a valid name.
    EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins/Ns-Mod/Deep"));
    EXPECT_NE(log_text(home).find("Skipped (invalid target): " + deep), std::string::npos);
    EXPECT_FALSE(fs::exists(profile / ".vorda-tmp"));
}

// The pack shares the profile root and the BepInEx folder with other content, so the update has to
// be selective: loader files are replaced or removed, existing settings are kept, and other mods'
// folders are not touched.
TEST_F(InstallTest, BepInExPackRootLayout) {
    write_text(profile / "winhttp.dll", "old loader");
    write_text(profile / "BepInEx/config/BepInEx.cfg", "mine");
    write_text(profile / "BepInEx/plugins/Other-Mod/x.dll", "other");
    auto z = zip("pack.zip", {zfile("manifest.json", "{}"), zfile("icon.png", "i"),
                              zfile("BepInExPack/BepInEx/core/BepInEx.dll", "core"),
                              zfile("BepInExPack/BepInEx/config/BepInEx.cfg", "default"),
                              zfile("BepInExPack/doorstop_config.ini", "ini"), zfile("BepInExPack/changelog.txt", "c")});
    auto out = install_package_zip(profile, z, new_mod_ref("BepInEx", "BepInExPack", "5.4.2100"));
    ASSERT_TRUE(out.ok()) << out.error().full();
    // Set for the loader pack; the ordinary mod installed further up leaves it empty.
    EXPECT_EQ(out->pack_version.value_or(""), "5.4.2100");
    EXPECT_EQ(out->kept, std::vector<std::string>{"BepInEx/config/BepInEx.cfg"});
    // Just the core DLL and the ini file count. The config file was kept, and manifest, icon and
    // changelog are outside the managed area.
    EXPECT_EQ(out->files, 2u);
    EXPECT_FALSE(fs::exists(profile / "winhttp.dll"));
    EXPECT_EQ(read_text(profile / "doorstop_config.ini"), "ini");
    EXPECT_EQ(read_text(profile / "BepInEx/core/BepInEx.dll"), "core");
    EXPECT_EQ(read_text(profile / "BepInEx/config/BepInEx.cfg"), "mine");
    EXPECT_EQ(read_text(profile / "BepInEx/plugins/Other-Mod/x.dll"), "other");
    EXPECT_FALSE(fs::exists(profile / "changelog.txt"));
    std::string log = log_text(home);
    EXPECT_NE(log.find("BepInExPack: removed the old winhttp.dll (not part of the new package)"), std::string::npos);
    EXPECT_NE(log.find("Skipped (BepInExPack, outside the managed area): BepInExPack/changelog.txt"),
              std::string::npos);
}

// An unavailable random source must not stop an install, nor leave the staging folder behind.
TEST_F(InstallTest, InstallsWithoutARandomSource) {
    set_random_source_for_testing([](uint8_t*, size_t) { return EIO; });
    auto out = install_package_zip(profile, zip("a.zip", {zfile("plugins/Mod.dll", "dll")}), mod);
    // Reset before the first ASSERT, which returns from the test when it fails. The source is
    // global, so a failing one would otherwise carry over into later tests.
    set_random_source_for_testing({});
    ASSERT_TRUE(out.ok()) << out.error().full();
    EXPECT_EQ(read_text(profile / "BepInEx/plugins/Ns-Mod/Mod.dll"), "dll");
    EXPECT_FALSE(fs::exists(profile / ".vorda-tmp"));
}

// Provokes failures during placement and compares snapshots from before and after. Equality covers
// replaced files, removed ones and new ones: the undo has to restore the first two and delete the
// third.
TEST_F(InstallTest, FailedPlacementPutsTheOldFilesBackByteForByte) {
    // The old pack, with a folder standing where a file of the new one goes.
    write_text(profile / "winhttp.dll", "old loader");
    write_text(profile / ".doorstop_version", "4.0");
    write_text(profile / "BepInEx/core/BepInEx.dll", "old core");
    write_text(profile / "BepInEx/core/Harmony.dll", "old harmony");
    // A non-empty folder cannot simply be replaced by a file. The two other core files come before
    // Zz.dll in the archive, and winhttp.dll is absent from the new pack, so the old state
    // consists of more than the one file in conflict.
    fs::create_directories(profile / "BepInEx/core/Zz.dll");
    write_text(profile / "BepInEx/core/Zz.dll/inner", "in the way");
    auto before = snapshot(profile);
    auto z = zip("pack.zip", {zfile("P/BepInEx/core/BepInEx.dll", "new core"),
                              zfile("P/BepInEx/core/Harmony.dll", "new harmony"), zfile("P/BepInEx/core/Zz.dll", "z"),
                              zfile("P/doorstop_config.ini", "ini")});
    auto out = install_package_zip(profile, z, new_mod_ref("BepInEx", "BepInExPack", "5.4.2100"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().full(),
              "A folder exists where a file should be: " + (profile / "BepInEx/core/Zz.dll").string());
    EXPECT_EQ(snapshot(profile), before);

    // An ordinary mod whose own entries collide (a file and a folder of one name).
    write_text(profile / "BepInEx/plugins/Ns-Mod/manifest.json", "old manifest");
    write_text(profile / "BepInEx/patchers/Ns-Mod/p.dll", "old patcher");
    auto before2 = snapshot(profile);
    // Each entry is valid alone, but "a" cannot be a file and the parent of b.dll at once. The
    // patcher entry brings in a second mod folder, whose old content must come back as well.
    auto z2 = zip("mod.zip", {zfile("plugins/a", "file"), zfile("plugins/a/b.dll", "nested"),
                              zfile("patchers/q.dll", "q")});
    auto out2 = install_package_zip(profile, z2, mod);
    ASSERT_FALSE(out2.ok());
    EXPECT_EQ(out2.error().full(),
              "A file exists where a folder should be: " + (profile / "BepInEx/plugins/Ns-Mod/a").string());
    EXPECT_EQ(snapshot(profile), before2);
}

// A write error stands in for a full disk: one small file can be written, the next exceeds the
// limit, and the installed version must survive.
TEST_F(InstallTest, AFailedWriteNamesTheFileAndChangesNothing) {
    write_text(profile / "BepInEx/plugins/Ns-Mod/old.dll", "old");
    auto before = snapshot(profile);
    auto z = zip("big.zip", {zfile("plugins/small.dll", "s"), zfile("plugins/big.dll", std::string(65536, 'x'))});
    // Declared outside the block so that the result outlives the size limit, and filled with a
    // success value because Result needs some value until the install assigns the real one.
    Result<InstallOutcome> out = InstallOutcome{};
    {
        // Limited to the install itself. The limit of 4096 bytes lets small.dll through with 1
        // byte and stops big.dll with 65536; it ends with the block, before the checks write any
        // output.
        testing::FileSizeLimit limit(4096);
        out = install_package_zip(profile, z, mod);
    }
    ASSERT_FALSE(out.ok());
    const std::string text = out.error().full();
    // Only the start is compared, since the failing path lies somewhere below the profile, and its
    // exact staging name is not part of the contract.
    EXPECT_EQ(text.rfind("Cannot write: " + profile.string() + "/", 0), 0u) << text;
    EXPECT_NE(text.find(": File too large"), std::string::npos) << text;
    EXPECT_EQ(snapshot(profile), before);
}

// Covers four ways an install can fail on its input: damaged content, a truncated archive, no
// archive and a bad mod id. The installed version must be the same afterwards.
TEST_F(InstallTest, DamagedArchivesChangeNothing) {
    write_text(profile / "BepInEx/plugins/Ns-Mod/manifest.json", "old");
    auto before = snapshot(profile);

    std::string good = testing::build_zip({ZipItem{"plugins/data.bin", std::string(4000, 'Q'), {}, false, true}});
    fs::path crc = home.root() / "crc.zip";
    // The pattern handed over is a stretch of the file's own content, so the damage hits the data
    // and not the archive's structure. The archive still opens, and the error can name the target
    // file it belongs to.
    write_text(crc, testing::damage_bytes(good, std::string(100, 'Q')));
    auto r1 = install_package_zip(profile, crc, mod);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().full().rfind("Corrupt zip (BepInEx/plugins/Ns-Mod/data.bin): " + crc.string() + ": ", 0), 0u)
        << r1.error().full();
    EXPECT_EQ(snapshot(profile), before);

    fs::path cut = home.root() / "cut.zip";
    // A zip keeps its directory at the end, so half an archive has none. No entry is known then,
    // and the message names just the archive.
    write_text(cut, good.substr(0, good.size() / 2));
    auto r2 = install_package_zip(profile, cut, mod);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().full().rfind("Corrupt zip: " + cut.string(), 0), 0u) << r2.error().full();

    auto r3 = install_package_zip(profile, home.root() / "missing.zip", mod);
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().full().rfind("Cannot open: " + (home.root() / "missing.zip").string(), 0), 0u);

    // Uses the archive with the damaged content, yet the error is about the id: the id is checked
    // before any content is read. This matters because the id becomes a folder name, and "../x"
    // would lead out of it.
    auto r4 = install_package_zip(profile, crc, new_mod_ref("Ns", "../x", "1"));
    ASSERT_FALSE(r4.ok());
    EXPECT_EQ(r4.error().full(), "Invalid mod id: Ns-../x-1");
    EXPECT_EQ(snapshot(profile), before);
}

// A link inside the profile could lead writes or deletions to a place outside it. Each part puts a
// link in a different spot and checks that the folder it points to stays empty.
TEST_F(InstallTest, LinksInTheProfileAreRefused) {
    fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    // Holds a plugin and a config entry, so that either linked folder stands in the way of
    // something.
    auto z = zip("a.zip", {zfile("Mod.dll", "x"), zfile("config/c.cfg", "c")});

    // A link as BepInEx/plugins: refused before anything moves.
    fs::create_directories(profile / "BepInEx");
    fs::create_directory_symlink(outside, profile / "BepInEx/plugins");
    auto r = install_package_zip(profile, z, mod);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(),
              "Symlink inside the profile; not modifying it: " + (profile / "BepInEx/plugins").string());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(profile / ".vorda-tmp"));
    // Removes the link itself and not the folder it points to, so the next part starts without it.
    fs::remove(profile / "BepInEx/plugins");

    // A link as BepInEx/config: the placement refuses it and undoes.
    fs::create_directory_symlink(outside, profile / "BepInEx/config");
    auto r2 = install_package_zip(profile, z, mod);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().full(),
              "Symlink inside the profile; not writing there: " + (profile / "BepInEx/config").string());
    EXPECT_TRUE(fs::is_empty(outside));
    // The mod's plugin folder has to be gone again although only the config file was refused; an
    // install is kept as a whole or not at all.
    EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins/Ns-Mod"));
    fs::remove(profile / "BepInEx/config");

    // A staging root that is a file or a link.
    write_text(profile / ".vorda-tmp", "file");
    auto r3 = install_package_zip(profile, z, mod);
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().full(),
              (profile / ".vorda-tmp").string() + " is not a folder (symlink or file); not writing there.");
    fs::remove(profile / ".vorda-tmp");
    fs::create_directory_symlink(outside, profile / ".vorda-tmp");
    EXPECT_FALSE(install_package_zip(profile, z, mod).ok());
    EXPECT_TRUE(fs::is_empty(outside));
}

// The disabled state lives in the file names, as an added ".old". New files placed under their
// plain names would switch the mod on during an update, so they have to take the suffix over.
TEST_F(InstallTest, InstallingOverADisabledModKeepsItDisabled) {
    auto z = zip("a.zip", {zfile("manifest.json", "{}"), zfile("A.dll", "a")});
    ASSERT_TRUE(install_package_zip(profile, z, mod).ok());
    ASSERT_TRUE(rename_mod_files(profile, "Ns-Mod", false).ok());
    EXPECT_EQ(installed_mod_state(profile, "Ns-Mod"), ModState::Disabled);
    ASSERT_TRUE(install_package_zip(profile, z, new_mod_ref("Ns", "Mod", "1.1.0")).ok());
    EXPECT_EQ(installed_mod_state(profile, "Ns-Mod"), ModState::Disabled);
    EXPECT_TRUE(fs::exists(profile / "BepInEx/plugins/Ns-Mod/A.dll.old"));
    EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins/Ns-Mod/A.dll"));
}

// Disabling and enabling must be exact opposites: the snapshot after both equals the one before.
TEST_F(InstallTest, EnableDisableRoundTrip) {
    write_text(profile / "BepInEx/plugins/Ns-Mod/manifest.json", "m");
    write_text(profile / "BepInEx/plugins/Ns-Mod/sub/deep.dll", "d");
    write_text(profile / "BepInEx/core/Ns-Mod/core.dll", "c");
    write_text(profile / "BepInEx/config/Ns-Mod.cfg", "cfg");
    auto before = snapshot(profile);
    auto n = rename_mod_files(profile, "Ns-Mod", false);
    ASSERT_TRUE(n.ok());
    // Three files in the mod's folders below plugins and core, subfolders included. The config
    // file has the mod's name but lies in no mod folder, so it keeps its name.
    EXPECT_EQ(*n, 3u);
    EXPECT_TRUE(fs::exists(profile / "BepInEx/plugins/Ns-Mod/sub/deep.dll.old"));
    EXPECT_TRUE(fs::exists(profile / "BepInEx/core/Ns-Mod/core.dll.old"));
    EXPECT_TRUE(fs::exists(profile / "BepInEx/config/Ns-Mod.cfg"));
    // Repeating the call finds nothing left to rename and returns 0, so ".old" is not added twice.
    EXPECT_EQ(*rename_mod_files(profile, "Ns-Mod", false), 0u);
    EXPECT_EQ(*rename_mod_files(profile, "Ns-Mod", true), 3u);
    EXPECT_EQ(snapshot(profile), before);

    // Both names present.
    write_text(profile / "BepInEx/plugins/Ns-Mod/a.dll", "plain");
    write_text(profile / "BepInEx/plugins/Ns-Mod/a.dll.old", "old");
    ASSERT_TRUE(rename_mod_files(profile, "Ns-Mod", true).ok());
    // Enabling does not overwrite the plain file: both stay as they are and the log says so.
    // Disabling then renames the plain file over the .old one, so the current content wins and the
    // older one is gone.
    EXPECT_EQ(read_text(profile / "BepInEx/plugins/Ns-Mod/a.dll.old"), "old");
    EXPECT_NE(log_text(home).find("Enable: " + (profile / "BepInEx/plugins/Ns-Mod/a.dll").string() +
                                  " already exists, keeping the .old variant"),
              std::string::npos);
    ASSERT_TRUE(rename_mod_files(profile, "Ns-Mod", false).ok());
    EXPECT_EQ(read_text(profile / "BepInEx/plugins/Ns-Mod/a.dll.old"), "plain");
}

// Pins the small helpers at their edges: mods present in core alone, a file in place of a folder,
// mods that are not installed, and the different matching rules for keys.
TEST_F(InstallTest, ModFolderHelpers) {
    write_text(profile / "BepInEx/core/Ns-Core/x.dll", "x");
    auto f = mod_folders(profile, "Ns-Core");
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, std::vector<fs::path>{profile / "BepInEx/core/Ns-Core"});
    // The state is Absent for a mod with a folder just in core, even though mod_folders finds it
    // and renaming works on it.
    EXPECT_EQ(installed_mod_state(profile, "Ns-Core"), ModState::Absent);
    EXPECT_EQ(*rename_mod_files(profile, "Ns-Core", false), 1u);

    write_text(profile / "BepInEx/plugins/Ns-File", "a file");
    // A plain file at the place of a mod folder is listed as well. Renaming refuses it, but
    // deleting removes it, so a user can get rid of it. The delete returns whether there was
    // something to remove.
    EXPECT_EQ(mod_folders(profile, "Ns-File")->size(), 1u);
    auto r = rename_mod_files(profile, "Ns-File", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(),
              "Not a folder (symlink or file); not modifying it: " + (profile / "BepInEx/plugins/Ns-File").string());
    EXPECT_TRUE(*delete_mod_folders(profile, "Ns-File"));
    EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins/Ns-File"));
    EXPECT_FALSE(*delete_mod_folders(profile, "Ns-File"));
    auto none = rename_mod_files(profile, "Ns-None", true);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().full(), "This mod is not installed: Ns-None");

    EXPECT_TRUE(check_mod_key("Ns.X-My_Mod").ok());
    // A key is one namespace, one dash and one name. A second dash is refused because it would
    // leave open where the namespace ends; empty parts, a missing dash and an overlong namespace
    // are refused too.
    for (std::string bad : std::vector<std::string>{"Ns-My-Mod", "-Mod", "Ns-", "NoDash", std::string(129, 'a') + "-b"}) {
        auto s = check_mod_key(bad);
        ASSERT_FALSE(s.ok()) << bad;
        EXPECT_EQ(s.error().full(), "Invalid mod name: " + bad);
    }
    EXPECT_TRUE(is_bepinex_pack_key("BepInEx-BepInExPack"));
    // The two lookups differ on purpose. The pack key is case-sensitive and accepts a longer name,
    // while the blocklist ignores case and needs the whole key, so a version at the end makes it
    // miss.
    EXPECT_TRUE(is_bepinex_pack_key("BepInEx-BepInExPack_Extra"));
    EXPECT_FALSE(is_bepinex_pack_key("bepinex-BepInExPack"));
    EXPECT_TRUE(is_blocked_package("THUNDERSTORE-THUNDERSTORE_MOD_MANAGER"));
    EXPECT_FALSE(is_blocked_package("Thunderstore-Thunderstore_Mod_Manager-1.0.0"));

    fs::path empty = home.root() / "empty";
    fs::create_directories(empty);
    // Takes the path of a file but creates just its parent folders; the file is left to the
    // caller.
    ASSERT_TRUE(create_dirs_for_file_in_profile(empty, "BepInEx/plugins/Key/sub/a.dll").ok());
    EXPECT_TRUE(fs::is_directory(empty / "BepInEx/plugins/Key/sub"));
    EXPECT_FALSE(fs::exists(empty / "BepInEx/plugins/Key/sub/a.dll"));
    write_text(empty / "BepInEx/file", "f");
    auto fr = create_dirs_for_file_in_profile(empty, "BepInEx/file/x");
    ASSERT_FALSE(fr.ok());
    EXPECT_EQ(fr.error().full(), "A file exists where a folder should be: " + (empty / "BepInEx/file").string());
}

// Runs the resolver against a local fake server. ctx points at the client member, so a test that
// assigns a new client changes what the next resolve() uses, without touching ctx. Progress texts
// are collected in steps in the order they arrive.
class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake.start();
        client = new_http_agent(fake.base_url(), home.cache() / "ts");
        ctx.client = &client;
        ctx.cancel = make_cancel_flag();
        ctx.progress = [this](ProgressEvent e) {
            if (auto* s = std::get_if<ProgressStep>(&e)) steps.push_back(s->text);
        };
    }
    // The name must have the form namespace-name-version, because the parsed result is
    // dereferenced unchecked. Malformed ids have to go to resolve_dependencies directly.
    Result<Resolution> resolve(const std::string& full, const std::vector<ModRef>& installed = {}) {
        auto m = parse_full_name(full);
        return resolve_dependencies(*m, installed, ctx);
    }
    // Keeps the order of the plan, which is the install order: dependencies before the packages
    // that need them.
    static std::vector<std::string> names(const Resolution& r) {
        std::vector<std::string> out;
        for (const auto& m : r.packages) out.push_back(m.full_name());
        return out;
    }
    TempHome home;
    testing::FakeThunderstore fake;
    TsClient client;
    ResolveContext ctx;
    std::vector<std::string> steps;
};

// Walk: A goes to B, B to D, and D names B, which is already under way, so D is finished first and
// then B. C finds D done and A under way, so C follows, and A comes last. Four packages mean four
// lookups, although D is named twice.
TEST_F(ResolveTest, ChainsDiamondsAndCycles) {
    fake.add_simple("Ns", "A", "1.0.0", {"Ns-B-1.0.0", "Ns-C-1.0.0"});
    fake.add_simple("Ns", "B", "1.0.0", {"Ns-D-1.0.0"});
    fake.add_simple("Ns", "C", "1.0.0", {"Ns-D-1.0.0", "Ns-A-1.0.0"});
    fake.add_simple("Ns", "D", "1.0.0", {"Ns-B-1.0.0"});
    auto r = resolve("Ns-A-1.0.0");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"Ns-D-1.0.0", "Ns-B-1.0.0", "Ns-C-1.0.0", "Ns-A-1.0.0"}));
    EXPECT_TRUE(r->installed.empty());
    EXPECT_TRUE(r->missing.empty());
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/D/"), 1u);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0], "Resolving dependencies (package 1): Ns-A-1.0.0");
    EXPECT_EQ(ctx.looked_up, 4u);
}

// The first version named is taken, so Lib stays at 1.0.0 although Mid asks for 2.0.0; nothing
// compares the numbers. Installed mods match without regard to case or version: "NS-have-3.0.0" is
// satisfied by ns-Have-1.5.0.
TEST_F(ResolveTest, FirstVersionWinsAndInstalledAreReportedOnce) {
    fake.add_simple("Ns", "A", "1.0.0", {"Ns-Lib-1.0.0", "Ns-Mid-1.0.0", "bepinex-bepinexpack-5.4.2100"});
    fake.add_simple("Ns", "Mid", "1.0.0", {"Ns-Lib-2.0.0", "NS-have-3.0.0", "BepInEx-BepInExPack-5.4.2100"});
    fake.add_simple("Ns", "Lib", "1.0.0");
    fake.add_simple("Ns", "Lib", "2.0.0");
    std::vector<ModRef> installed{new_mod_ref("ns", "Have", "1.5.0"), new_mod_ref("BepInEx", "BepInExPack", "?")};
    auto r = resolve("Ns-A-1.0.0", installed);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"Ns-Lib-1.0.0", "Ns-Mid-1.0.0", "Ns-A-1.0.0"}));
    // Reported in the spelling of the installed mod, once each, in the order they are met. The
    // unknown version "?" is left out of the text.
    EXPECT_EQ(r->installed, (std::vector<std::string>{"BepInEx-BepInExPack", "ns-Have-1.5.0"}));
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Lib/2.0.0/"), 0u);
    EXPECT_EQ(fake.count_requests("/api/experimental/package/NS/have/"), 0u);
}

// One bad dependency must not stop the install; it is reported and the rest goes on. Malformed
// texts, unknown packages and inactive ones count as missing. A blocked package, a blank text and
// the root's own key in another version are dropped without being reported.
TEST_F(ResolveTest, MissingBrokenBlockedAndInactive) {
    fake.set_serve_inactive(true);
    fake.add_simple("Ns", "A", "1.0.0",
                    {"Broken", "Ns-My-Lib-1.0.0", "Ns-Gone-1.0.0", "Ns-Old-1.0.0",
                     "thunderstore-thunderstore_mod_manager-1.0.0", "Ns-B-1.0.0", " ", "Ns-A-0.1.0"});
    fake.add_simple("Ns", "B", "1.0.0", {"Broken", "Ns-My-Lib-1.0.0"});
    // Ns-Old is served but inactive, so it is missing, and its own dependency Ns-Deep must not be
    // looked up.
    fake.add_simple("Ns", "Old", "1.0.0", {"Ns-Deep-1.0.0"}, false);
    auto r = resolve("Ns-A-1.0.0");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"Ns-B-1.0.0", "Ns-A-1.0.0"}));
    // Broken and Ns-My-Lib are named by both A and B but appear once, in the order they are first
    // met.
    EXPECT_EQ(r->missing, (std::vector<std::string>{"Broken", "Ns-My-Lib-1.0.0", "Ns-Gone-1.0.0", "Ns-Old-1.0.0"}));
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Deep/"), 0u);
    EXPECT_EQ(fake.count_requests("/api/experimental/package/thunderstore/"), 0u);
}

// A package found missing stays out of the plan, however many other
// packages name it later, under that version or another one.
TEST_F(ResolveTest, APackageFoundMissingStaysMissing) {
    fake.set_serve_inactive(true);
    // Each case has a namespace of its own, since the fake server keeps the records and request
    // counts of earlier cases.
    struct Case {
        std::string ns;
        std::vector<std::string> top_deps, mid_deps;
        bool gone_exists_inactive = false;  // else Gone-1.0.0 is unknown to Thunderstore
        std::vector<std::string> missing;
    } cases[] = {
        {"Aa", {"Aa-Gone-1.0.0", "Aa-Mid-1.0.0"}, {"Aa-Gone-1.0.0"}, false, {"Aa-Gone-1.0.0"}},
        {"Bb", {"Bb-Gone-1.0.0", "Bb-Mid-1.0.0"}, {"Bb-Gone-2.0.0"}, false, {"Bb-Gone-1.0.0"}},
        {"Cc", {"Cc-Gone-1.0.0", "Cc-Mid-1.0.0"}, {"cc-gone-1.0.0"}, true, {"Cc-Gone-1.0.0"}},
        {"Dd", {"Dd-Mid-1.0.0", "Dd-Gone-9.9.9"}, {"Dd-Gone-9.9.9"}, false, {"Dd-Gone-9.9.9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        fake.add_simple(c.ns, "Top", "1.0.0", c.top_deps);
        fake.add_simple(c.ns, "Mid", "1.0.0", c.mid_deps);
        // A version that exists is never the one taken: the first text decides.
        fake.add_simple(c.ns, "Gone", "2.0.0");
        if (c.gone_exists_inactive) fake.add_simple(c.ns, "Gone", "1.0.0", {}, false);
        auto r = resolve(c.ns + "-Top-1.0.0");
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(names(*r), (std::vector<std::string>{c.ns + "-Mid-1.0.0", c.ns + "-Top-1.0.0"}));
        EXPECT_EQ(r->missing, c.missing);
        // Version 2.0.0 exists in each case, so a request for it would mean that the resolver went
        // looking for a replacement.
        EXPECT_EQ(fake.count_requests("/api/experimental/package/" + c.ns + "/Gone/2.0.0/"), 0u);
    }
}

// Records are looked up several at a time; the outcome, the order of the
// progress texts and the first error in walk order stay what a one-by-one
// walk gives.
TEST_F(ResolveTest, ConcurrentLookupsKeepTheWalkOrder) {
    fake.set_serve_inactive(true);
    std::vector<std::string> top;
    for (int i = 0; i < 10; ++i) top.push_back(fmt::format("Ns-M{}-1.0.0", i));
    top.push_back("Ns-Gone-1.0.0");
    fake.add_simple("Ns", "Root", "1.0.0", top);
    // M0 to M9 share three libraries but ask for ten versions. M3 wants Lib0-4.0.0, for example,
    // but M0 has already settled on Lib0-1.0.0. M4 alone names the inactive Ns-Off; the others
    // name M0, and for M0 that is itself.
    for (int i = 0; i < 10; ++i) {
        // Each depends on the next one's shared library, under a version of its own.
        fake.add_simple("Ns", fmt::format("M{}", i), "1.0.0",
                        {fmt::format("Ns-Lib{}-{}.0.0", i % 3, i + 1), i == 4 ? "Ns-Off-1.0.0" : "Ns-M0-1.0.0"});
    }
    for (int l = 0; l < 3; ++l)
        for (int v = 1; v <= 10; ++v) fake.add_simple("Ns", fmt::format("Lib{}", l), fmt::format("{}.0.0", v));
    fake.add_simple("Ns", "Off", "1.0.0", {"Ns-Never-1.0.0"}, false);
    // Slow answers make requests overlap, without which the lower bound on concurrent requests
    // could fail by chance.
    fake.set_answer_delay(std::chrono::milliseconds(30));

    auto r = resolve("Ns-Root-1.0.0");
    ASSERT_TRUE(r.ok()) << r.error().full();
    std::vector<std::string> want;
    // Post-order: M0 first pulls Lib0-1; M1 Lib1-2; M2 Lib2-3; later Libs keep those versions.
    want = {"Ns-Lib0-1.0.0", "Ns-M0-1.0.0", "Ns-Lib1-2.0.0", "Ns-M1-1.0.0", "Ns-Lib2-3.0.0", "Ns-M2-1.0.0"};
    for (int i = 3; i < 10; ++i) want.push_back(fmt::format("Ns-M{}-1.0.0", i));
    want.push_back("Ns-Root-1.0.0");
    EXPECT_EQ(names(*r), want);
    // Missing packages come in lookup order, level by level: Gone is a direct dependency of the
    // root, Off is one level deeper. The plan, in contrast, is in post-order.
    EXPECT_EQ(r->missing, (std::vector<std::string>{"Ns-Gone-1.0.0", "Ns-Off-1.0.0"}));

    // The lookup order is the root, its eleven dependencies, then the four new packages those
    // bring in, 16 in all. Progress numbers count from 1 in that order, whichever answer arrives
    // first.
    std::vector<std::string> order{"Ns-Root-1.0.0"};
    for (const auto& t : top) order.push_back(t);
    for (const char* lib : {"Ns-Lib0-1.0.0", "Ns-Lib1-2.0.0", "Ns-Lib2-3.0.0", "Ns-Off-1.0.0"}) order.push_back(lib);
    ASSERT_EQ(steps.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(steps[i], fmt::format("Resolving dependencies (package {}): {}", i + 1, order[i]));
    EXPECT_EQ(ctx.looked_up, order.size());
    // Each record once, never one the walk does not reach, several at a time.
    EXPECT_EQ(fake.count_requests("/api/experimental/"), order.size());
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Never/"), 0u);
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Lib0/4.0.0/"), 0u);
    EXPECT_GE(fake.max_concurrent_requests(), 2);
    EXPECT_LE(fake.max_concurrent_requests(), 8);

    // Two failing lookups under way together: the walk reports the first in its order.
    fake.fail_path("/api/experimental/package/Ns/M7/", 500, -1, "seven");
    fake.fail_path("/api/experimental/package/Ns/M3/", 500, -1, "three");
    client = new_http_agent(fake.base_url(), home.cache() / "ts");  // no remembered answers
    steps.clear();
    // Set back so that the step numbers of the second run start at 1 again.
    ctx.looked_up = 0;
    auto failed = resolve("Ns-Root-1.0.0");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().full().find("three"), std::string::npos) << failed.error().full();
    // The root is package 1 and M0 is 2, so M3 is 5. It must be the last step: nothing after the
    // failing package is reported, even if its lookup had already begun.
    EXPECT_EQ(steps.back(), "Resolving dependencies (package 5): Ns-M3-1.0.0");
}

// A lookup that Thunderstore keeps refusing with 429 waits as long as the
// server asks and the resolution goes on with fewer lookups at a time; only a
// server that keeps refusing for many minutes ends it.
TEST_F(ResolveTest, RateLimitedLookupsWaitAndGoOnWithFewerAtOnce) {
    // Guards slept and now, because lookups run at the same time and may call the clock functions
    // from several threads.
    std::mutex mu;
    std::chrono::nanoseconds slept{0};
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Replaces the clock so that minutes of waiting pass at once. The sleep moves the time forward
    // by the same amount, so code that checks whether a wait is over sees it as over.
    set_clock_seam_for_testing({.monotonic_now =
                                    [&] {
                                        std::lock_guard<std::mutex> lock(mu);
                                        return now;
                                    },
                                .sleep =
                                    [&](std::chrono::nanoseconds d) {
                                        std::lock_guard<std::mutex> lock(mu);
                                        slept += d;
                                        now += d;
                                    }});
    // Puts the real clock back on every way out, including a failed ASSERT. It is declared after
    // the variables the lambdas refer to, so it is destroyed before them.
    struct Restore {
        ~Restore() { set_clock_seam_for_testing({}); }
    } restore;

    std::vector<std::string> deps;
    for (int i = 0; i < 12; ++i) {
        deps.push_back(fmt::format("Ns-D{}-1.0.0", i));
        fake.add_simple("Ns", fmt::format("D{}", i), "1.0.0");
    }
    fake.add_simple("Ns", "Root", "1.0.0", deps);
    fake.set_answer_delay(std::chrono::milliseconds(20));
    // The root is looked up alone, so its refusals come first: two rounds of
    // a request's own four tries, each round followed by the asked-for 7 s.
    fake.throttle_path("/api/experimental/package/Ns/Root/", 8, 7);
    auto r = resolve("Ns-Root-1.0.0");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->packages.size(), 13u);
    EXPECT_EQ(r->packages.back().full_name(), "Ns-Root-1.0.0");
    // Eight refusals and the answer that follows make nine requests for the root.
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Root/"), 9u);
    EXPECT_EQ(fake.count_requests("/api/experimental/"), 9u + 12u);
    // The four tries of a round have waits of 1, 4 and 10 s between them. Two rounds give 30 s,
    // plus twice the 7 s the server asks for: 44 s.
    EXPECT_EQ(slept, std::chrono::seconds(2 * (1 + 4 + 10) + 2 * 7));
    // Eight at a time before the refusals, halved after each.
    EXPECT_LE(fake.max_concurrent_requests(), 2);
    EXPECT_EQ(ctx.looked_up, 13u);
    // Each wait the server asked for is a step of its own.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "Thunderstore asks to wait 7 s…"), 2);

    // A server that never stops refusing: the resolution ends with its answer.
    fake.clear_requests();
    fake.throttle_path("/api/experimental/package/Ns/Stuck/", -1, 100);
    fake.add_simple("Ns", "Stuck", "1.0.0");
    slept = std::chrono::nanoseconds(0);
    auto stuck = resolve("Ns-Stuck-1.0.0");
    ASSERT_FALSE(stuck.ok());
    EXPECT_NE(stuck.error().full().find("HTTP 429"), std::string::npos) << stuck.error().full();
    // Seven rounds of four tries, 28 requests, before the resolver gives up.
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Stuck/"), 7u * 4u);
    // Seven rounds of 15 s and six waits of 100 s make 705 s. No wait follows the last round,
    // since its refusal is the final answer.
    EXPECT_EQ(slept, std::chrono::seconds(7 * (1 + 4 + 10) + 6 * 100));
}

// A lookup that fails for good ends the resolution with its error at once:
// the lookups still under way and the waits the rate limit asks for stop with
// it, and a walk held up by the rate limit does not wait for it either. (A
// 5xx is asked again first, after waits of its own: a refusal is final.)
TEST_F(ResolveTest, AFailedLookupEndsTheResolutionAtOnceWhateverTheRateLimitHolds) {
    fake.add_simple("Ns", "Broken", "1.0.0");
    fake.add_simple("Ns", "Refused", "1.0.0");
    fake.fail_path("/api/experimental/package/Ns/Broken/", 403, -1, "refused by the server");
    fake.throttle_path("/api/experimental/package/Ns/Refused/", -1, 100);
    std::mutex mu;
    std::vector<std::string> waits;
    // A callback separate from ctx.progress. It takes the lock because it may be called while the
    // lookups are still running on other threads.
    ctx.rate_limit_progress = [&](ProgressEvent e) {
        std::lock_guard<std::mutex> lock(mu);
        if (auto* s = std::get_if<ProgressStep>(&e)) waits.push_back(s->text);
    };
    struct Case {
        std::string root;
        std::vector<std::string> deps;
        // The failing lookup's own retries take 15 s, and so do the refused one's.
        std::chrono::seconds most;
    } cases[] = {
        {"FailureFirst", {"Ns-Broken-1.0.0", "Ns-Refused-1.0.0"}, std::chrono::seconds(20)},
        {"RefusalsFirst", {"Ns-Refused-1.0.0", "Ns-Broken-1.0.0"}, std::chrono::seconds(35)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        fake.add_simple("Ns", c.root, "1.0.0", c.deps);
        client = new_http_agent(fake.base_url(), home.cache() / "ts");  // no remembered answers
        waits.clear();
        auto t0 = std::chrono::steady_clock::now();
        auto r = resolve("Ns-" + c.root + "-1.0.0");
        auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().full().find("HTTP 403"), std::string::npos) << r.error().full();
        EXPECT_NE(r.error().full().find("refused by the server"), std::string::npos) << r.error().full();
        EXPECT_LT(took, c.most);
        // No wait is told that the failure has made moot.
        std::lock_guard<std::mutex> lock(mu);
        // The streamed part is evaluated on failure only, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(waits.empty()) << waits.front();
    }
}

// Covers the errors that concern the requested package itself. As a dependency, a blocked or
// unknown package is passed over; as the root, it ends the resolution.
TEST_F(ResolveTest, RefusalsAndCancel) {
    auto blocked = resolve("Kesomannen-GaleModManager-1.0.0");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().full(), "This package cannot be installed (mod manager): Kesomannen-GaleModManager");
    auto unknown = resolve("Ns-Nope-1.0.0");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().full(), "Not found on Thunderstore: Ns-Nope-1.0.0");
    // Calls the resolver directly, with an id built by hand, so that the resolver's own check is
    // tested and not the name parser.
    auto invalid = resolve_dependencies(new_mod_ref("Ns", "A B", "1"), {}, ctx);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().full(), "Invalid mod id: Ns-A B-1");

    fake.add_simple("Ns", "A", "1.0.0", {"Ns-B-1.0.0"});
    fake.add_simple("Ns", "B", "1.0.0");
    // The lookup of Ns-Nope above has left a request in the record, which would spoil the count of
    // 0 below.
    fake.clear_requests();
    // Cancels from within the first progress step. That step is reported before its request goes
    // out, so the flag must be seen in between and no request may reach the server.
    ctx.progress = [this](ProgressEvent) { ctx.cancel->store(true); };
    auto c = resolve("Ns-A-1.0.0");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().full(), "Cancelled");
    EXPECT_EQ(fake.count_requests("/api/experimental/"), 0u);
}

}  // namespace
}  // namespace vorda

/*
 * Compares hand-built file lists and checks the returned vectors whole, so order counts as much as
 * content. The functions under test diff two lists, plan downloads and deletions against a
 * manifest, and fold paths into display groups. All input is made in memory: no test here reads or
 * writes a file.
 */
#include "scan/filesets.hpp"

#include <gtest/gtest.h>

namespace vorda {
namespace {

// Equal hash characters stand for equal content, so one argument makes a real change and size can
// vary apart from it.
FileEntry fe(std::string path, char hash, uint64_t size = 1) { return FileEntry{std::move(path), std::string(64, hash), size}; }

GlobSet keep_set(std::vector<std::string> patterns) { return pattern_list_glob_set(patterns).value(); }

TEST(DiffFileLists, ReportsAddedModifiedDeletedInListOrder) {
    std::vector<FileEntry> old_files{fe("BepInEx/a", 'a'), fe("BepInEx/b", 'b'), fe("BepInEx/c", 'c'), fe("BepInEx/old", 'd')};
    // z stands before new although it sorts after it, so the expected added list shows the new
    // list's order, not a sorted one.
    std::vector<FileEntry> new_files{fe("BepInEx/z", 'z'), fe("BepInEx/c", 'c', 9), fe("BepInEx/b", 'e'),
                                     fe("BepInEx/a", 'a'), fe("BepInEx/new", 'd')};
    auto ch = diff_file_lists(old_files, new_files);
    // A size change with the same hash is no change; a rename is a delete plus an add.
    EXPECT_EQ(ch.added, (std::vector<std::string>{"BepInEx/z", "BepInEx/new"}));
    EXPECT_EQ(ch.modified, (std::vector<std::string>{"BepInEx/b"}));
    EXPECT_EQ(ch.deleted, (std::vector<std::string>{"BepInEx/old"}));
    EXPECT_TRUE(diff_file_lists(new_files, new_files).empty());
}

// Four manifest files meet four fates: kept.cfg differs but is protected, gone.cfg is missing,
// same.dll matches, and changed.dll has another hash.
TEST(PlanFileChanges, KeepPatternsProtectOnlyExistingLocalFiles) {
    Manifest m;
    m.files = {fe("BepInEx/config/kept.cfg", '1'), fe("BepInEx/config/gone.cfg", '2'), fe("BepInEx/plugins/same.dll", '3'),
               fe("BepInEx/plugins/changed.dll", '4', 7)};
    std::vector<FileEntry> local{fe("BepInEx/plugins/extra.dll", 'x'), fe("BepInEx/config/kept.cfg", 'k'),
                                 fe("BepInEx/plugins/same.dll", '3'), fe("BepInEx/plugins/changed.dll", '0'),
                                 fe("BepInEx/config/mine.cfg", 'm')};
    auto plan = plan_file_changes(local, m, keep_set({"BepInEx/config/**"}));
    // gone.cfg matches the keep pattern and is still downloaded, because there is no local copy to
    // protect. The last field is true only where no local file had that path.
    EXPECT_EQ(plan.download, (std::vector<PlannedFile>{{"BepInEx/config/gone.cfg", std::string(64, '2'), 1, true},
                                                      {"BepInEx/plugins/changed.dll", std::string(64, '4'), 7, false}}));
    EXPECT_EQ(plan.delete_, std::vector<std::string>{"BepInEx/plugins/extra.dll"});
    // mine.cfg is protected from deletion but not listed here, as the manifest has no file of that
    // path.
    EXPECT_EQ(plan.kept, std::vector<std::string>{"BepInEx/config/kept.cfg"});
    EXPECT_EQ(plan.unchanged, 1u);

    auto fresh = plan_file_changes({}, m, keep_set({}));
    EXPECT_EQ(fresh.download.size(), 4u);
    for (auto& d : fresh.download) EXPECT_TRUE(d.new_);
    EXPECT_TRUE(fresh.delete_.empty());
}

TEST(GroupPathsForDisplay, FoldsPluginFoldersAndKnownFolders) {
    auto g = group_paths_for_display({"BepInEx/plugins/A/a.dll", "BepInEx/plugins/A/sub/b.dll", "BepInEx/core/BepInEx.dll",
                                      "BepInEx/config/x.cfg", "winhttp.dll"});
    EXPECT_EQ(g, (std::vector<std::pair<std::string, uint64_t>>{
                     {"BepInEx core", 1}, {"config", 1}, {"plugins/A", 2}, {"winhttp.dll", 1}}));
    auto h = group_paths_for_display({"BepInEx/plugins/loose.dll", "BepInEx/patchers/P/p.dll", "BepInEx/patchers/x.dll",
                                      "BepInEx/Plugins/A/a.dll"});
    // Files lying directly in plugins or patchers keep their full path, and so does one under
    // Plugins, since folder names match by case. Upper case sorts first.
    EXPECT_EQ(h, (std::vector<std::pair<std::string, uint64_t>>{{"BepInEx/Plugins/A/a.dll", 1},
                                                               {"BepInEx/patchers/x.dll", 1},
                                                               {"BepInEx/plugins/loose.dll", 1},
                                                               {"patchers/P", 1}}));
}

}  // namespace
}  // namespace vorda

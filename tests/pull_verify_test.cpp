// Integrity checks: against the published manifest and against the previous scan.
#include "pull/verify.hpp"

#include <gtest/gtest.h>

#include "lib/paths.hpp"
#include "pull/pull.hpp"
#include "push/push.hpp"
#include "support/sync_forge_fixture.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using namespace vorda::testing;

TEST(CompareWithReference, SortsEveryListAndHonoursTheKeepSet) {
    // Each digest repeats one digit, so the outcome can be read from the data. z.dll has '1' on
    // both sides and is ok, a.cfg has 9 against 2, b.dll has 5 against 0, and new.dll and mine.cfg
    // have no reference entry.
    std::vector<FileEntry> scanned{{"BepInEx/z.dll", std::string(64, '1'), 1}, {"BepInEx/a.cfg", std::string(64, '9'), 1},
                                   {"BepInEx/new.dll", std::string(64, '3'), 1}, {"BepInEx/mine.cfg", std::string(64, '4'), 1},
                                   {"BepInEx/b.dll", std::string(64, '5'), 1}};
    // gone2 stands before gone1 here while the expected list has gone1 first, so the report has to
    // be sorted rather than follow this order.
    ReferenceMap ref{{"BepInEx/z.dll", std::string(64, '1')}, {"BepInEx/a.cfg", std::string(64, '2')},
                     {"BepInEx/gone2.dll", std::string(64, '6')}, {"BepInEx/gone1.dll", std::string(64, '7')},
                     {"BepInEx/b.dll", std::string(64, '0')}};
    // The pattern covers both .cfg files with different results: a.cfg differs from the reference
    // and goes to kept instead of modified, while mine.cfg, which the reference lacks, appears in
    // neither extra nor kept.
    GlobSet keep = pattern_list_glob_set({"**/*.cfg"}).value();
    VerifyReport r = compare_with_reference(scanned, ref, keep);
    EXPECT_EQ(r.ok, 1u);
    EXPECT_EQ(r.missing, (std::vector<std::string>{"BepInEx/gone1.dll", "BepInEx/gone2.dll"}));
    EXPECT_EQ(r.modified, std::vector<std::string>{"BepInEx/b.dll"});
    EXPECT_EQ(r.extra, std::vector<std::string>{"BepInEx/new.dll"});
    EXPECT_EQ(r.kept, std::vector<std::string>{"BepInEx/a.cfg"});
    // The summary leaves out kept files. Its extra part depends on the count: with no extra files
    // the text ends after the modified count, as the profile tests below show.
    EXPECT_EQ(verify_summary_text(r), "1 files ok, 2 missing, 1 modified, 1 extra");
}

TEST(FilterSyncedFiles, KeepsTheSyncedAreaOutsideTheExclusions) {
    // Only the first two entries survive. notes.txt lies outside the synced area, and the log and
    // the .old file are excluded even though no further patterns are passed in.
    std::unordered_map<std::string, Entry> cache{{"BepInEx/a.dll", {"a"}}, {"winhttp.dll", {"w"}}, {"notes.txt", {"n"}},
                                                 {"BepInEx/LogOutput.log", {"l"}}, {"BepInEx/x.dll.old", {"o"}}};
    auto r = filter_synced_files(cache, managed_area_glob_set({}).value());
    EXPECT_EQ(r, (ReferenceMap{{"BepInEx/a.dll", "a"}, {"winhttp.dll", "w"}}));
}

class VerifyTest : public SyncForgeTest {
protected:
    // Without a link there is no modpack to compare with. Three files are written but the log is
    // not counted, so a clean check reports 2 ok.
    Profile solo() {
        Profile p = profile("0000000c", Role::Owner, "solo");
        p.link.reset();
        write_text(p.path / "BepInEx/core/BepInEx.dll", "core");
        write_text(p.path / "BepInEx/plugins/a.dll", "a");
        write_text(p.path / "BepInEx/LogOutput.log", "log");
        return p;
    }
};

// Every TEST_P below runs once per forge kind, so an expected text must hold for both.
INSTANTIATE_TEST_SUITE_P(Kinds, VerifyTest, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab), kind_name);

TEST_P(VerifyTest, UnlinkedProfileComparesWithItsPreviousState) {
    Profile p = solo();
    // The three checks depend on their order: this one finds no earlier state and saves one, and
    // the next two compare with what was saved before them.
    auto first = verify_against_pack(p, log.callback(), make_cancel_flag());
    ASSERT_TRUE(first.ok()) << first.error().full();
    EXPECT_EQ(first->reference,
              "nothing to compare against (no modpack and no previous verification) – saved the current state for next time");
    EXPECT_EQ(first->ok, 2u);
    EXPECT_TRUE(log.has_message("Verification: 2 files ok, 0 missing, 0 modified"));

    auto second = verify_against_pack(p, log.callback(), make_cancel_flag());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->reference, "the previous verification");
    EXPECT_EQ(verify_summary_text(*second), "2 files ok, 0 missing, 0 modified");

    // The new content has the same length as the old, so a comparison by size alone would miss
    // this change.
    write_text(p.path / "BepInEx/plugins/a.dll", "A");
    fs::remove(p.path / "BepInEx/core/BepInEx.dll");
    write_text(p.path / "BepInEx/plugins/new.dll", "n");
    write_text(p.path / "BepInEx/plugins/trace.log", "never extra");
    auto third = verify_against_pack(p, log.callback(), make_cancel_flag());
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->modified, std::vector<std::string>{"BepInEx/plugins/a.dll"});
    EXPECT_EQ(third->missing, std::vector<std::string>{"BepInEx/core/BepInEx.dll"});
    EXPECT_EQ(third->extra, std::vector<std::string>{"BepInEx/plugins/new.dll"});
    EXPECT_FALSE(third->outdated);
}

TEST_P(VerifyTest, EmptyRepositoryComparesWithThePreviousStateWithoutTheOwnersIgnores) {
    Profile p = solo();
    Link l;
    l.remote = remote();
    l.role = Role::Owner;
    // The link's remote has nothing published in this test, so the check falls back to the
    // previous state. The owner's ignore patterns still apply there.
    l.owner_ignore = {"BepInEx/plugins/private/**"};
    p.link = l;
    write_text(p.path / "BepInEx/plugins/private/notes.dll", "mine");
    ASSERT_TRUE(verify_against_pack(p, log.callback(), make_cancel_flag()).ok());
    auto again = verify_against_pack(p, log.callback(), make_cancel_flag());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->reference, "the previous verification");
    // Four files are on disk. The log and the ignored private/notes.dll drop out, which leaves 2.
    EXPECT_EQ(again->ok, 2u);
}

TEST_P(VerifyTest, LinkedProfileNamesTheVersionItComparedWith) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    write_text(owner.path / "BepInEx/core/BepInEx.dll", "core");
    UploadBase base = UploadBase::unchecked();
    auto out = publish_pack(owner_client(), owner, "Crew Pack", "", base, nullptr, no_progress(), make_cancel_flag());
    ASSERT_TRUE(out.ok());
    const std::string v = out->manifest.version;
    Profile friend_ = profile("0000000b", Role::Subscriber, "friend");
    // The friend's folder holds none of the pack, so the one published file counts as missing.
    auto before = verify_against_pack(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before->reference, "the modpack's latest version (" + v + "); you haven't downloaded it yet, the update will bring it");
    EXPECT_TRUE(before->outdated);
    EXPECT_EQ(before->missing.size(), 1u);

    // An older installed version changes the wording, not the reference: the check still compares
    // with the latest version.
    friend_.link->installed_version = "2020.01.01-000000";
    auto older = verify_against_pack(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(older.ok());
    EXPECT_EQ(older->reference,
              "the modpack's latest version (" + v + "); you still have 2020.01.01-000000, so the update will fix it too");

    // Nothing is downloaded here. Changing the version recorded in the link is enough to clear
    // outdated, so that flag does not depend on which files are present.
    friend_.link->installed_version = v;
    auto current = verify_against_pack(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(current->reference, "modpack version " + v);
    EXPECT_FALSE(current->outdated);
    // The check reset and rewrote the hash cache.
    EXPECT_TRUE(parse_hash_cache_json(read_text(hash_cache_path(friend_.path))).has_value());

    // A hidden modpack gives the access message, not the bare status.
    fakes::FakeRepoOptions hidden_repo;
    hidden_repo.private_repo = true;
    fake->add_repo("owner", "secret", hidden_repo);
    friend_.link->remote.repo = "secret";
    auto hidden = verify_against_pack(friend_, log.callback(), make_cancel_flag());
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.error().message(), kModpackPrivate);
}

}  // namespace
}  // namespace vorda

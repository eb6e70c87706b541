// Version history, rollback and the access check against the fake forges.
#include "push/history.hpp"

#include <gtest/gtest.h>

#include "lib/clock.hpp"
#include "lib/retry.hpp"

#include "push/access.hpp"
#include "push/push.hpp"
#include "support/sync_forge_fixture.hpp"

namespace vorda {
namespace {

using namespace vorda::testing;

// Each test runs once per forge kind against the fake repository owner/pack. publish() adds
// versions through publish_pack, page() reads them back newest first, and the tests hand the
// commit ids of those entries to the rollback and details calls.
class HistoryTest : public SyncForgeTest {
protected:
    void SetUp() override {
        SyncForgeTest::SetUp();
        owner = profile("0000000a", Role::Owner, "owner");
        write_text(owner.path / "BepInEx/core/BepInEx.dll", "core");
    }
    // The text is both the content of x.cfg and the commit message. A new text changes one file,
    // which gives publish_pack something to commit, and the version can later be recognised by its
    // message, such as "v0".
    Manifest publish(const std::string& config) {
        write_text(owner.path / "BepInEx/config/x.cfg", config);
        UploadBase base = UploadBase::unchecked();
        auto out = publish_pack(owner_client(), owner, "Crew Pack", config, base, nullptr, no_progress(), make_cancel_flag());
        EXPECT_TRUE(out.ok()) << out.error().full();
        return out->manifest;
    }
    std::vector<HistoryEntry> page(uint32_t n, uint32_t size) {
        auto p = fetch_history_page(owner_client(), n, size);
        EXPECT_TRUE(p.ok()) << p.error().full();
        return p->entries;
    }
    ForgeClient anonymous() const { return forge_client_with_token(remote(), std::nullopt); }
    Profile owner;
};

INSTANTIATE_TEST_SUITE_P(Kinds, HistoryTest, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab),
                         kind_name);

TEST_P(HistoryTest, PreviousCommitCrossesPageBoundaries) {
    // 27 versions fill one page of 25 and leave 2 for the next. Newest first, first[0] is v26,
    // first[24] is v2, second[0] is v1 and second[1] is v0.
    for (int i = 0; i < 27; ++i) publish("v" + std::to_string(i));
    auto first = page(1, kHistoryPageSize);
    ASSERT_EQ(first.size(), 25u);
    auto next = previous_commit_sha(owner_client(), 1, first, 3, true);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, first[4].sha);
    // Index 24 is the last entry of page 1, so its predecessor has to be fetched from page 2.
    // Index 3 above finds its own at index 4 of the same page.
    auto across = previous_commit_sha(owner_client(), 1, first, 24, true);
    ASSERT_TRUE(across.ok()) << across.error().full();
    auto second = page(2, kHistoryPageSize);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(*across, second[0].sha);
    // The first version has no predecessor, which is a successful empty answer and not an error.
    auto oldest = previous_commit_sha(owner_client(), 2, second, 1, false);
    ASSERT_TRUE(oldest.ok());
    EXPECT_EQ(*oldest, std::nullopt);

    // Without a predecessor the message is still read, but the changes stay unset, which differs
    // from an empty set of changes.
    auto details = previous_version_changes(owner_client(), second[1].sha, std::nullopt);
    ASSERT_TRUE(details.ok());
    EXPECT_EQ(details->message, "v0");
    EXPECT_FALSE(details->changes.has_value());
}

TEST_P(HistoryTest, RollbackNeedsDifferentContentAndSortsAfterTheCurrentVersion) {
    Manifest v1 = publish("one");
    // The branch's current version lies in the future: the rollback still follows it.
    Manifest future = v1;
    future.version = "2099.01.01-000000";
    // The extra file makes the current content differ from v1. Without it the rollback would be
    // refused as having nothing to change.
    future.files.push_back(FileEntry{"BepInEx/config/y.cfg", sha_of("y"), 1});
    fake->put_file("owner", "pack", "main", "manifest.json", write_manifest(future), "future");
    auto entries = page(1, kHistoryPageSize);
    ASSERT_EQ(entries.size(), 2u);
    // entries[1] is the commit of v1, as the future manifest written after it is entries[0].
    auto rolled = rollback_pack(owner_client(), entries[1].sha);
    ASSERT_TRUE(rolled.ok()) << rolled.error().full();
    // The rollback gets a new version one second after the current one, 000000 to 000001, because
    // the clock's time would sort before 2099.
    EXPECT_EQ(rolled->version, "2099.01.01-000001");
    EXPECT_EQ(rolled->files, v1.files);
    EXPECT_EQ(rolled->author, "owner");

    // Same files in another order is still the same content.
    Manifest shuffled = *rolled;
    std::reverse(shuffled.files.begin(), shuffled.files.end());
    fake->put_file("owner", "pack", "main", "manifest.json", write_manifest(shuffled), "shuffled");
    auto same = rollback_pack(owner_client(), entries[1].sha);
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().full(), kNothingToRollBack);

    // The error names the id as it was given, since "abc" is shorter than the eight characters a
    // long id is cut to.
    auto bad = rollback_pack(owner_client(), "abc");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().full().starts_with("Cannot download version abc: ")) << bad.error().full();
}

TEST_P(HistoryTest, RollbackOntoABranchWithoutManifest) {
    Manifest v1 = publish("one");
    auto entries = page(1, kHistoryPageSize);
    fake->add_repo("owner", "fresh");
    RemoteConfig r = remote();
    r.repo = "fresh";
    // A branch with other files but no manifest.json; the old version's
    // manifest lives in the repository's history on another branch.
    fake->put_file("owner", "fresh", "main", "README.md", "hello", "readme");
    // put_file returns the id of the commit it made, so the rollback can address the old manifest
    // without knowing its branch.
    std::string old_sha = fake->put_file("owner", "fresh", "side", "manifest.json", write_manifest(v1), "old");
    auto client = forge_client_with_token(r, std::string_view("tok-owner"));
    (void)entries;
    // There is no current manifest to compare with or to sort after, so the rollback has to create
    // manifest.json on main.
    auto rolled = rollback_pack(client, old_sha);
    ASSERT_TRUE(rolled.ok()) << rolled.error().full();
    EXPECT_EQ(rolled->files, v1.files);
    EXPECT_TRUE(fake->file_content("owner", "fresh", "main", "manifest.json").has_value());
}

TEST_P(HistoryTest, AccessCheckNamesHiddenModpacks) {
    fakes::FakeRepoOptions hidden_repo;
    hidden_repo.private_repo = true;
    fake->add_repo("owner", "secret", hidden_repo);
    RemoteConfig hidden = remote();
    hidden.repo = "secret";
    auto c = forge_client_with_token(hidden, std::nullopt);
    TempDir tmp;
    Status missing = download_pack_file(c, sha_of("x"), tmp / "x.part", 1, {}, make_cancel_flag());
    ASSERT_FALSE(missing.ok());
    // The forge kinds may hide a private repository behind different statuses, so each of the
    // three counts as a possible access problem.
    ASSERT_TRUE(error_has_http_status(missing.error(), {401, 403, 404})) << missing.error().full();
    Error first = std::move(missing).error();
    // The text is kept before the error is moved into check_pack_access, to prove below that the
    // first error survives whole as the cause.
    std::string first_text = first.full();
    Error mapped = check_pack_access(c, std::move(first));
    EXPECT_EQ(mapped.message(), kModpackPrivate);
    ASSERT_NE(mapped.cause(), nullptr);
    EXPECT_EQ(mapped.cause()->full(), first_text);
    EXPECT_TRUE(error_is_private_pack(mapped));
    // A second pass adds nothing.
    std::string once = mapped.full();
    EXPECT_EQ(check_pack_access(c, std::move(mapped)).full(), once);

    // A public repository without the requested file keeps the first error.
    publish("x");
    auto gone = download_manifest_at(anonymous(), std::string(40, '0'));
    ASSERT_FALSE(gone.ok());
    std::string gone_text = gone.error().full();
    EXPECT_EQ(check_pack_access(anonymous(), std::move(gone).error()).full(), gone_text);

    // Other statuses pass unchanged and ask nothing more. A 500 is asked
    // again after a wait (passed at once here): it fails every try.
    set_clock_seam_for_testing(ClockSeam{.sleep = [](std::chrono::nanoseconds) {}});
    // One failure for the first try and one for each retry. With one fewer, the last retry would
    // succeed and there would be no error to check.
    fake->fail_next("GET", "", 500, "boom", 1 + static_cast<int>(kTransferRetries));
    auto broken = download_latest_manifest(anonymous());
    // The real clock comes back before the next ASSERT, which would leave the test on failure and
    // keep the seam set for later tests.
    set_clock_seam_for_testing({});
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(error_has_http_status(broken.error(), {500}));
    // Forgets the download's own requests, so that the empty list below speaks for
    // check_pack_access alone.
    fake->clear_requests();
    std::string broken_text = broken.error().full();
    EXPECT_EQ(check_pack_access(anonymous(), std::move(broken).error()).full(), broken_text);
    EXPECT_TRUE(fake->requests().empty());
}

TEST_P(HistoryTest, DetailsOfAHiddenVersionSayWhy) {
    fakes::FakeRepoOptions hidden_repo;
    hidden_repo.private_repo = true;
    fake->add_repo("owner", "secret", hidden_repo);
    RemoteConfig hidden = remote();
    hidden.repo = "secret";
    auto d = previous_version_changes(forge_client_with_token(hidden, std::nullopt), "0123456789abcdef", std::nullopt);
    ASSERT_FALSE(d.ok());
    // The id is cut to its first eight characters. This outer message says nothing about access,
    // so error_is_private_pack has to recognise the reason beneath it.
    EXPECT_EQ(d.error().message(), "Cannot download version 01234567");
    EXPECT_TRUE(error_is_private_pack(d.error()));
}

}  // namespace
}  // namespace vorda

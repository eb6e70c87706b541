/*
 * Checks the rules for joining a modpack: when two remotes mean the same pack, how a free profile
 * name is found, what a manifest preview sums up to, which existing targets are offered, when a
 * join must ask first, and when an invite's client ID is taken over. The plain tests call the join
 * functions on values built by three small helpers. The `JoinTargets` tests share a fixture whose
 * profiles and Gale list cover the different target cases. Expected labels and messages are mostly
 * compared as exact text, so rewording one in the join logic means changing it here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/join/join_logic.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

// Sets just the remote and the role; the link's other fields keep their defaults.
Link linked(RemoteConfig r, Role role) {
    Link l;
    l.remote = std::move(r);
    l.role = role;
    return l;
}

Profile named(std::string id, std::string name) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
}

RemoteConfig remote(std::string server, std::string owner, std::string repo) {
    RemoteConfig r;
    r.server = std::move(server);
    r.owner = std::move(owner);
    r.repo = std::move(repo);
    return r;
}

TEST(JoinLogic, SameModpack) {
    // The server is compared without regard to case, surrounding spaces or trailing slashes, and
    // owner and repo without regard to case. The scheme still counts, so http and https are
    // different packs.
    auto base = remote("https://forge.example", "Crew", "Pack");
    struct Case {
        RemoteConfig other;
        bool same;
    } cases[] = {
        {remote("https://forge.example/", "crew", "pack"), true},
        {remote("  HTTPS://Forge.Example//  ", "CREW", "PACK"), true},
        {remote("https://forge.example", "crew", "pack2"), false},
        {remote("https://forge.example", "other", "pack"), false},
        {remote("http://forge.example", "crew", "pack"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_modpack(base, c.other), c.same) << c.other.server;
    // Branch, package, token and client ID are not part of a pack's identity: changing all four
    // still leaves the same modpack.
    auto branch = base;
    branch.branch = "dev";
    branch.package = "other-files";
    branch.read_token = "t";
    branch.client_id = "x";
    EXPECT_TRUE(same_modpack(base, branch));
}

TEST(JoinLogic, FreeProfileName) {
    // The second name has odd spacing and case on purpose. "CREW PACK" collides with the first
    // profile and "CREW PACK (2)" with the second once both are trimmed and case is ignored, so
    // the answer is (3). The result keeps the spelling that was asked for.
    std::vector<Profile> profiles = {named("1", "Crew Pack"), named("2", " crew pack (2) "), named("3", "Other")};
    EXPECT_EQ(free_profile_name("Fresh", profiles), "Fresh");
    EXPECT_EQ(free_profile_name(" Fresh ", profiles), " Fresh ");  // untouched when free
    EXPECT_EQ(free_profile_name("CREW PACK", profiles), "CREW PACK (3)");
    EXPECT_EQ(free_profile_name("other", profiles), "other (2)");

    // Long names are cut so that the suffixed name still fits in 80 characters.
    std::string long_name(100, 'x');
    EXPECT_EQ(free_profile_name(long_name, profiles), std::string(80, 'x'));
    profiles.push_back(named("4", std::string(80, 'x')));
    // The suffix " (2)" takes 4 characters, so 76 of the 80 are left for the name itself.
    EXPECT_EQ(free_profile_name(long_name, profiles), std::string(76, 'x') + " (2)");
    // The limit counts characters, not bytes. Each "é" is two bytes in UTF-8, so 160 bytes hold
    // exactly 80 of them, and the suffixed name keeps 76 "é", which is 152 bytes. A cut by bytes
    // would keep fewer or could split a letter.
    std::string accented;
    for (int i = 0; i < 90; ++i) accented += "é";
    profiles.push_back(named("5", accented.substr(0, 160)));  // 80 "é"
    std::string expect;
    for (int i = 0; i < 76; ++i) expect += "é";
    EXPECT_EQ(free_profile_name(accented, profiles), expect + " (2)");
}

TEST(JoinLogic, PreviewSummaryAndPackName) {
    Manifest m;
    m.pack = "Crew Pack";
    m.version = "1.2.0";
    m.description = "   ";
    // The sizes would wrap around to 9 if simply added; the total must stop at UINT64_MAX instead.
    m.files = {{"a", "x", 10}, {"b", "y", UINT64_MAX}};
    m.mods = {{"A", "B", "1", true}};
    auto p = summarize_join_preview(m);
    EXPECT_EQ(p.files, 2u);
    EXPECT_EQ(p.total_size, UINT64_MAX);
    EXPECT_EQ(p.mods, 1u);
    EXPECT_FALSE(p.description);

    auto invite = remote("https://f.example/", "o", "crew-repo");
    EXPECT_EQ(join_pack_name(PreviewSlot{p}, invite), "Crew Pack");
    // A blank pack name counts as missing, so the repo name stands in, just as it does when there
    // is no preview at all.
    p.pack = "  ";
    EXPECT_EQ(join_pack_name(PreviewSlot{p}, invite), "crew-repo");
    EXPECT_EQ(join_pack_name(PreviewSlot{PreviewEmpty{}}, invite), "crew-repo");

    // The link stores the server without its trailing slash, and no installed version, since
    // joining alone installs nothing.
    Link l = join_link(invite, "Crew Pack");
    EXPECT_EQ(l.remote.server, "https://f.example");
    EXPECT_EQ(l.role, Role::Subscriber);
    EXPECT_EQ(l.pack, "Crew Pack");
    EXPECT_FALSE(l.installed_version);
}

// Gives each test fresh profiles and a Gale list: an own modpack, two subscriptions, and two
// profiles on the same Gale folder, one unlinked and one holding the own modpack's link. The Gale
// list has A, which is already a profile, B, which is not, and Gone, whose folder is missing.
class JoinTargets : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "gale/a");
        std::filesystem::create_directories(dir / "gale/b");
        Profile own = named("aaaaaaaa", "Mine");
        own.path = dir / "own";
        own.link = linked(remote("https://f.example", "me", "mine"), Role::Owner);
        Profile sub = named("bbbbbbbb", "Sub");
        sub.path = dir / "sub";
        sub.link = linked(remote("https://f.example", "crew", "pack"), Role::Subscriber);
        Profile other = named("cccccccc", "Other sub");
        other.path = dir / "other";
        other.link = linked(remote("https://f.example", "crew", "else"), Role::Subscriber);
        Profile galep = named("dddddddd", "Gale A");
        galep.kind = ProfileKind::gale(1, "A");
        galep.path = dir / "gale/a";
        Profile galeown = galep;
        galeown.id = "eeeeeeee";
        galeown.name = "Gale own";
        galeown.link = own.link;
        config.profiles = {own, sub, other, galep, galeown};
        std::vector<GaleProfile> list(3);
        list[0].name = "A";
        list[0].path = dir / "gale/a";
        list[1].name = "B";
        list[1].path = dir / "gale/b";
        // These fields feed the texts expected for B: the sync source appears in the overwrite
        // warning, the active flag and the three mods in the choice label.
        list[1].synced_from = "kapitany";
        list[1].pull_before_launch = true;
        list[1].active_in_gale = true;
        list[1].mods.resize(3);
        list[2].name = "Gone";
        list[2].path = dir / "gale/gone";
        list[2].folder_missing = true;
        gale = list;
    }
    testing::TempDir dir;
    AppConfig config;
    std::optional<std::vector<GaleProfile>> gale;
    // Spelled differently from the "Sub" profile's remote, so the two match only if case and the
    // trailing slash are ignored.
    RemoteConfig invite = remote("https://F.example/", "Crew", "PACK");
};

TEST_F(JoinTargets, EntriesAndLabels) {
    auto entries = existing_target_entries(config, gale);
    ASSERT_EQ(entries.size(), 6u);  // five profiles, then Gale B (A is a profile, Gone is missing)
    EXPECT_EQ(entries[5].kind, ExistingTarget::Kind::GaleFolder);
    std::vector<std::string> labels;
    for (const auto& e : entries) labels.push_back(existing_target_label(config, gale, e));
    EXPECT_EQ(labels, (std::vector<std::string>{"Mine (own modpack)", "Sub (feliratkozva)", "Other sub (feliratkozva)",
                                                "Gale A (Gale, not linked)", "Gale own (Gale, own modpack)",
                                                "B (Gale profile, not in VORDA yet)"}));
    EXPECT_EQ(existing_target_label(config, gale, ExistingTarget::profile("ffffffff")), "");
    // A Gale folder's label comes from the Gale list, so without the list it is empty.
    EXPECT_EQ(existing_target_label(config, std::nullopt, entries[5]), "");
    EXPECT_EQ(gale_choice_label((*gale)[1]), "B (3 mod) – active in Gale");
    // A is counted here although it is already a profile; only the missing folder drops out,
    // leaving 2 of 3.
    EXPECT_EQ(existing_gale_profiles(gale).size(), 2u);
    // Folders are compared as normalized paths, and the kind counts too: a profile and a folder
    // with the same text differ.
    EXPECT_TRUE(ExistingTarget::gale_folder(dir / "gale/b").same_as(ExistingTarget::gale_folder(dir / "gale/./b")));
    EXPECT_FALSE(ExistingTarget::profile("a").same_as(ExistingTarget::gale_folder("a")));
}

TEST_F(JoinTargets, Confirmation) {
    // An empty result means the join goes ahead without a question.
    auto ask = [&](JoinTarget t, ExistingTarget e) { return join_confirmation(t, e, config, gale, invite); };
    // The existing target is ignored when a new profile is chosen; the same profile does raise a
    // question below.
    EXPECT_FALSE(ask(JoinTarget::NewProfile, ExistingTarget::profile("aaaaaaaa")));
    EXPECT_FALSE(ask(JoinTarget::ExistingProfile, ExistingTarget::none()));
    EXPECT_FALSE(ask(JoinTarget::ExistingProfile, ExistingTarget::profile("ffffffff")));
    // A subscriber of the same modpack (case and trailing "/" ignored) goes ahead.
    EXPECT_FALSE(ask(JoinTarget::ExistingProfile, ExistingTarget::profile("bbbbbbbb")));

    auto other = ask(JoinTarget::ExistingProfile, ExistingTarget::profile("cccccccc"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->title, "Join");
    EXPECT_EQ(other->confirm, "Join");
    EXPECT_EQ(other->message, "The profile \"Other sub\" was linked to the modpack https://f.example/crew/else. Replace it?");

    auto own = ask(JoinTarget::ExistingProfile, ExistingTarget::profile("aaaaaaaa"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->title, "Join");
    EXPECT_EQ(own->message.rfind("This is your own modpack (https://f.example/me/mine). Turn it into a subscription?", 0), 0u);

    auto gale_own = ask(JoinTarget::ExistingProfile, ExistingTarget::profile("eeeeeeee"));
    ASSERT_TRUE(gale_own);
    EXPECT_EQ(gale_own->title, "Write into the Gale profile");
    EXPECT_EQ(gale_own->confirm, "Allow writing");
    // When both questions apply, the Gale one comes first and supplies the title and button. The
    // npos checks matter: a missing second part would be the largest value and pass the order
    // check.
    auto gale_part = gale_own->message.find("“Gale own” Gale profile");
    auto own_part = gale_own->message.find("\n\nThis is your own modpack");
    EXPECT_NE(gale_part, std::string::npos);
    EXPECT_NE(own_part, std::string::npos);
    EXPECT_LT(gale_part, own_part);

    auto folder = ask(JoinTarget::ExistingProfile, ExistingTarget::gale_folder(dir / "gale/b"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->title, "Write into the Gale profile");
    EXPECT_NE(folder->message.find("the \"B\" Gale profile"), std::string::npos);
    EXPECT_NE(folder->message.find("\n\nGale may overwrite this profile on launch (synced from: kapitany)."),
              std::string::npos);
    // A folder that the Gale list does not know still asks, showing its path in place of a name.
    auto unknown = ask(JoinTarget::ExistingProfile, ExistingTarget::gale_folder(dir / "nowhere"));
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->message.find((dir / "nowhere").string()), std::string::npos);
}

TEST(JoinLogic, AdoptClientId) {
    AppConfig c;
    auto r = remote("https://f.example/", "o", "p");
    EXPECT_FALSE(adopt_pack_client_id(c, r));  // none in the invite
    r.client_id = "  ";
    EXPECT_FALSE(adopt_pack_client_id(c, r));  // blank is ignored
    EXPECT_TRUE(c.servers.empty());
    r.client_id = " abc ";
    EXPECT_TRUE(adopt_pack_client_id(c, r));
    EXPECT_EQ(c.servers["https://f.example"].client_id, " abc ");  // stored untrimmed
    r.client_id = "other";
    EXPECT_FALSE(adopt_pack_client_id(c, r));  // the server has one already
    AppConfig blank;
    // A blank stored ID counts as none, even under a key with a trailing slash; the adopted one is
    // then found under the normalized key.
    blank.servers["https://f.example/"].client_id = " ";
    EXPECT_TRUE(adopt_pack_client_id(blank, r));
    EXPECT_EQ(blank.servers["https://f.example"].client_id, "other");
}

}  // namespace
}  // namespace vorda

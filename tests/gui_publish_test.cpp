#include <gtest/gtest.h>

#include <string>

#include "gui/publish/publish_logic.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

Profile prof(std::string id, std::string name, std::optional<Link> link = std::nullopt) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.link = std::move(link);
    return p;
}

Link link_to(std::string server, Role role, std::optional<std::string> pack = std::nullopt) {
    Link l;
    l.remote.server = std::move(server);
    l.remote.owner = "crew";
    l.remote.repo = "pack";
    l.role = role;
    l.pack = std::move(pack);
    return l;
}

TEST(PublishLogic, SetUpDefaults) {
    AppConfig c;
    Profile fresh = prof("11111111", "Ünnepi Mod Pack!");
    // Nothing known: empty server, a repo name made from the profile name.
    auto d = publish_defaults(c, fresh);
    EXPECT_EQ(d.server, "");
    EXPECT_EQ(d.pack_name, "Ünnepi Mod Pack!");
    EXPECT_EQ(d.repo, "unnepi-mod-pack");
    EXPECT_EQ(d.owner, "");
    EXPECT_TRUE(d.create_new);

    c.profiles.push_back(prof("22222222", "sub", link_to("https://sub.example", Role::Subscriber)));
    EXPECT_EQ(publish_defaults(c, fresh).server, "https://sub.example");
    c.servers["https://b.example"] = {};
    c.servers["https://a.example"] = {};
    EXPECT_EQ(publish_defaults(c, fresh).server, "https://a.example");
    c.profiles.push_back(prof("33333333", "own", link_to("https://own.example", Role::Owner)));
    EXPECT_EQ(publish_defaults(c, fresh).server, "https://own.example");

    Link l = link_to("https://mine.example/", Role::Owner, "  ");
    l.description = "desc";
    Profile linked = prof("44444444", "Mine", l);
    d = publish_defaults(c, linked);
    EXPECT_EQ(d.server, "https://mine.example/");
    EXPECT_EQ(d.pack_name, "Mine");  // blank pack name
    EXPECT_EQ(d.description, "desc");
    EXPECT_EQ(d.owner, "crew");
    EXPECT_EQ(d.repo, "pack");
    EXPECT_FALSE(d.create_new);
    linked.link->pack = "Crew Pack";
    EXPECT_EQ(publish_defaults(c, linked).pack_name, "Crew Pack");

    EXPECT_EQ(owner_link(linked), &*linked.link);
    EXPECT_EQ(owner_link(c.profiles[0]), nullptr);
    EXPECT_EQ(repo_label(linked.link->remote), "https://mine.example/crew/pack");
}

TEST(PublishLogic, FillInOrderAndTokenPage) {
    EXPECT_EQ(fill_in_order("Files: +{} new, ~{} modified ({} in total, {})", {"1", "2", "3", "4 KB"}),
              "Files: +1 new, ~2 modified (3 in total, 4 KB)");
    EXPECT_EQ(fill_in_order("{} and {}", {"{}", "x", "y"}), "{} and x");  // a value is never filled again
    EXPECT_EQ(fill_in_order("only {}", {"a", "b"}), "only a");

    auto f = token_page_for("https://forge.example//", false);
    EXPECT_EQ(f.url, "https://forge.example/user/settings/applications");
    auto g = token_page_for("https://gitlab.example/", true);
    EXPECT_EQ(g.url, "https://gitlab.example/-/user_settings/personal_access_tokens");
    EXPECT_EQ(g.url.find("applications"), std::string::npos);
}

TEST(PublishLogic, GaleSyncSource) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "g");
    Profile p = prof("1", "g");
    p.kind = ProfileKind::gale(7, "g");
    p.path = dir / "elsewhere";
    std::vector<GaleProfile> list(2);
    list[0].id = 7;
    list[0].from_database = true;
    list[0].path = dir / "g";
    list[0].synced_from = "kapitany";
    list[0].pull_before_launch = true;
    list[1] = list[0];
    list[1].synced_from = "second";
    std::optional<std::vector<GaleProfile>> gale = list;
    EXPECT_EQ(publish_gale_sync_source(gale, p), "kapitany");  // matched by Gale id
    (*gale)[0].from_database = false;
    (*gale)[1].from_database = false;
    EXPECT_EQ(publish_gale_sync_source(gale, p), std::nullopt);  // nothing matches by folder
    p.path = dir / "g";
    (*gale)[0].pull_before_launch = false;
    EXPECT_EQ(publish_gale_sync_source(gale, p), std::nullopt);  // first match counts
    p.kind = ProfileKind::folder();
    (*gale)[0].pull_before_launch = true;
    EXPECT_EQ(publish_gale_sync_source(gale, p), std::nullopt);
}

}  // namespace
}  // namespace vorda

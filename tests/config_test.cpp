/*
 * Exercises the settings file from text to disk and back, plus the invite codes that carry a
 * remote's address. Text goes through parse_json_value and read_app_config into an AppConfig, and
 * config_file_text turns that back into the exact bytes expected on disk. The ConfigLoad tests
 * share a temporary home and cover loading, setting damaged files aside, migrating the old format,
 * and saving or editing under config.lock. Set-aside notices, the lock-wait listener and the clock
 * seam outlive a single call, so tests that depend on them drain or reset them. The file states
 * come from a guard that has to be applied after a good file was saved.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <string>

#include "config/config.hpp"
#include "config/config_edit.hpp"
#include "lib/clock.hpp"
#include "lib/json.hpp"
#include "lib/state_file.hpp"
#include "support/config_file_states.hpp"
#include "support/config_helpers.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::FixedClock;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Joins the two stages a config text passes through, syntax first and field rules second. A syntax
// error is returned unchanged, so a failed result alone does not say which stage refused the text;
// tests that care compare the message.
Result<AppConfig> read_text_config(const std::string& text) {
    auto v = parse_json_value(text);
    if (!v.ok()) return std::move(v).error();
    return read_app_config(v.value());
}


// The exact bytes of a default configuration, with no newline at the end. It fixes which absent
// values are still written: active_profile and game_dir_override appear as null, while
// update_repo, language, download_limit_kib and the legacy token keys are left out. The migration
// of an empty object is compared with it too.
constexpr const char* kDefaultFile = R"({
  "version": 2,
  "profiles": [],
  "active_profile": null,
  "servers": {},
  "settings": {
    "check_on_start": true,
    "game_dir_override": null,
    "zoom": 1.15,
    "mcp_autostart": true
  }
})";

// ---- Records ---------------------------------------------------------------------

TEST(ConfigRecords, VersionOnlyReadsDefaultsAndWritesTheShortForm) {
    // The version is the one key given, so each value checked below is a default of the reader and
    // not something the text supplied.
    auto c = read_text_config(R"({"version": 2})");
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_TRUE(c->profiles.empty());
    EXPECT_TRUE(c->servers.empty());
    EXPECT_FALSE(c->active_profile);
    EXPECT_EQ(c->legacy_write_token, "");
    EXPECT_TRUE(c->settings.check_on_start);
    // The zoom is held as a float, and 1.15 has no exact binary form, so the comparison allows for
    // rounding.
    EXPECT_FLOAT_EQ(c->settings.zoom, 1.15f);
    EXPECT_TRUE(c->settings.mcp_autostart);
    EXPECT_EQ(c->settings.download_limit_kib, 0u);
    EXPECT_FALSE(c->settings.game_dir_override || c->settings.update_repo || c->settings.language);
    auto text = config_file_text(c.value());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), kDefaultFile);
    // A settings object that is present but empty has to give the same settings as no settings key
    // at all; otherwise the two paths would each have their own defaults.
    auto empty_settings = read_text_config(R"({"version": 2, "settings": {}})");
    ASSERT_TRUE(empty_settings.ok());
    EXPECT_EQ(empty_settings->settings, c->settings);
}

// A text with the optional keys filled in, in the order the file writer uses. The second profile
// and the second server show the other side: a profile writes its unset values as null or empty,
// while a server without a client id becomes an empty object.
constexpr const char* kFullFile = R"({
  "version": 2,
  "profiles": [
    {
      "id": "0a1b2c3d",
      "name": "Friends",
      "kind": {
        "type": "gale",
        "gale_id": 12,
        "gale_name": "Friends Ü"
      },
      "path": "/home/u/gale/Friends",
      "allow_write": false,
      "keep_local": [
        "BepInEx/config/mine.cfg"
      ],
      "bepinex_pack": "5.4.2100",
      "custom_args": "--skip",
      "created": "2025-03-05T18:04:07+01:00",
      "link": {
        "remote": {
          "server": "https://git.example.org",
          "owner": "anna",
          "repo": "pack",
          "package": "brevik-files",
          "branch": "main",
          "read_token": "rt",
          "client_id": "cid",
          "kind": "Forgejo"
        },
        "role": "owner",
        "installed_version": "2025.03.05-180407",
        "owner_ignore": [],
        "pack": "Friends pack",
        "description": "Our pack"
      }
    },
    {
      "id": "ffffffff",
      "name": "Plain",
      "kind": {
        "type": "managed"
      },
      "path": "/data/profiles/ffffffff",
      "allow_write": true,
      "keep_local": [],
      "bepinex_pack": null,
      "custom_args": "",
      "created": "",
      "link": null
    }
  ],
  "active_profile": "ffffffff",
  "servers": {
    "https://a.example": {
      "client_id": "x"
    },
    "https://b.example/": {}
  },
  "settings": {
    "check_on_start": false,
    "game_dir_override": "/games/LC",
    "zoom": 2.0,
    "update_repo": "me/vorda",
    "language": "hu",
    "mcp_autostart": false,
    "download_limit_kib": 512
  },
  "legacy_write_token": "tok",
  "legacy_write_server": "https://git.example.org"
})";

TEST(ConfigRecords, FullFileReadsAndWritesBackByteForByte) {
    auto c = read_text_config(kFullFile);
    ASSERT_TRUE(c.ok()) << c.error().full();
    ASSERT_EQ(c->profiles.size(), 2u);
    // The first profile is the gale one with writing disallowed, the second is managed with
    // writing allowed, so the pair gives both answers of is_read_only.
    const Profile& g = c->profiles[0];
    EXPECT_TRUE(g.kind.is_gale());
    EXPECT_EQ(g.kind.gale_id, 12);
    EXPECT_EQ(g.kind.gale_name, "Friends Ü");
    ASSERT_TRUE(g.link);
    EXPECT_EQ(g.link->role, Role::Owner);
    EXPECT_EQ(g.link->remote.kind, ServerKind::Forgejo);
    EXPECT_TRUE(is_read_only(g));
    EXPECT_FALSE(is_read_only(c->profiles[1]));
    // The refusal is compared with the shared constant, so the wording can change in one place
    // without touching this test.
    EXPECT_EQ(check_profile_writable(g).error().full(), kReadOnlyProfileMessage);
    EXPECT_FLOAT_EQ(c->settings.zoom, 2.0f);
    auto text = config_file_text(c.value());
    ASSERT_TRUE(text.ok());
    // Comparing whole texts catches what field checks would miss: a changed key order, a dropped
    // null, a different number form such as 2 for 2.0, or an escaped Ü.
    EXPECT_EQ(text.value(), kFullFile);
}

TEST(ConfigRecords, NullIsRefusedOrAbsentAsEachKeyDefines) {
    // These keys may be left out but not set to null, because their types have a plain default and
    // no absent state. The null inside keep_local shows that list elements are checked as well.
    // The last two rows are numbers an unsigned whole count cannot hold, a fraction and a
    // negative.
    const char* refused[] = {
        R"({"version":2,"settings":{"download_limit_kib":null}})",
        R"({"version":2,"settings":{"zoom":null}})",
        R"({"version":2,"settings":{"check_on_start":null}})",
        R"({"version":2,"legacy_write_token":null})",
        R"({"version":2,"profiles":[{"id":"a","name":"n","kind":{"type":"managed"},"path":"/p","custom_args":null}]})",
        R"({"version":2,"profiles":[{"id":"a","name":"n","kind":{"type":"managed"},"path":"/p","created":null}]})",
        R"({"version":2,"profiles":[{"id":"a","name":"n","kind":{"type":"managed"},"path":"/p","keep_local":null}]})",
        R"({"version":2,"profiles":[{"id":"a","name":"n","kind":{"type":"managed"},"path":"/p","keep_local":["a",null]}]})",
        R"({"version":2,"settings":{"download_limit_kib":1.5}})",
        R"({"version":2,"settings":{"download_limit_kib":-1}})",
    };
    // The text is printed on failure because the loop would not otherwise show which row was
    // accepted.
    for (const char* text : refused) EXPECT_FALSE(read_text_config(text).ok()) << text;

    // The counterpart of the list above: these keys have an absent state, so null reads the same
    // as leaving them out. The link's role and the remote's server, owner and repo are still
    // given, since they are required.
    auto c = read_text_config(R"({"version":2,"active_profile":null,"legacy_write_server":null,
      "settings":{"update_repo":null,"language":null,"game_dir_override":null},
      "servers":{"s":{"client_id":null}},
      "profiles":[{"id":"a","name":"n","kind":{"type":"managed"},"path":"/p","bepinex_pack":null,
        "link":{"remote":{"server":"s","owner":"o","repo":"r","client_id":null,"kind":null},"role":"subscriber",
                "installed_version":null,"pack":null,"description":null}}]})");
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_FALSE(c->legacy_write_server);
    EXPECT_FALSE(c->servers.at("s").client_id);
    // A reference into c, valid as long as c is neither changed nor destroyed.
    const Link& l = *c->profiles[0].link;
    EXPECT_FALSE(l.installed_version || l.pack || l.description || l.remote.client_id || l.remote.kind);
    // active_profile null: normalisation only happens on load.
    EXPECT_FALSE(c->active_profile);
}

TEST(ConfigRecords, NumbersAndDefaultsOfOmittedKeys) {
    // A zoom written as the integer 2 is accepted for a float field. The other two values equal
    // their defaults on purpose, to see whether the writer drops them.
    auto c = read_text_config(R"({"version":2,"settings":{"zoom":2,"download_limit_kib":0},"legacy_write_token":""})");
    ASSERT_TRUE(c.ok());
    // Exact comparison is fine here because 2 is represented exactly in a float.
    EXPECT_EQ(c->settings.zoom, 2.0f);
    std::string text = config_file_text(c.value()).value();
    // A limit of 0 and an empty token are written as no key at all, so a text that spells them out
    // comes back shorter than it went in.
    EXPECT_EQ(text.find("download_limit_kib"), std::string::npos);
    EXPECT_EQ(text.find("legacy_write_token"), std::string::npos);

    // The profile has just id, name, kind and path, the smallest set that reads.
    auto p = read_text_config(R"({"version":2,"profiles":[{"id":"a","name":"n","kind":{"type":"folder"},"path":"/p"}]})");
    ASSERT_TRUE(p.ok());
    const Profile& pr = p->profiles[0];
    EXPECT_EQ(pr.created, "");
    EXPECT_EQ(pr.custom_args, "");
    EXPECT_TRUE(pr.keep_local.empty());
    // A profile that says nothing about writing is treated as not writable, so the permission has
    // to be given explicitly.
    EXPECT_FALSE(pr.allow_write);
    auto pv = profile_json(pr);
    ASSERT_TRUE(pv.ok());
    // The false argument selects the compact form on one line. A profile writes its defaults in
    // full, unlike the settings, which leave some of them out.
    EXPECT_EQ(write_json(pv.value(), false),
              R"({"id":"a","name":"n","kind":{"type":"folder"},"path":"/p","allow_write":false,"keep_local":[],)"
              R"("bepinex_pack":null,"custom_args":"","created":"","link":null})");
}

TEST(ConfigRecords, MissingRequiredFieldsAreNamedInRowOrder) {
    auto no_kind = read_text_config(R"({"version":2,"profiles":[{"id":"a","name":"n","path":"/p"}]})");
    ASSERT_FALSE(no_kind.ok());
    EXPECT_EQ(no_kind.error().full(), "missing field `kind`");
    // Both id and name are missing here, and the error names id. The check follows the field order
    // of the record and stops at the first gap, so the message does not depend on the order of
    // keys in the text.
    auto no_id = read_text_config(R"({"version":2,"profiles":[{"kind":{"type":"managed"},"path":"/p"}]})");
    ASSERT_FALSE(no_id.ok());
    EXPECT_EQ(no_id.error().full(), "missing field `id`");
    auto no_role = read_text_config(
        R"({"version":2,"profiles":[{"id":"a","name":"n","kind":{"type":"managed"},"path":"/p","link":{"remote":{"server":"s","owner":"o","repo":"r"}}}]})");
    EXPECT_EQ(no_role.error().full(), "missing field `role`");
    // The same rule one level down: server and owner are both missing from the remote, and server,
    // the earlier one, is reported.
    auto remote = read_text_config(
        R"({"version":2,"profiles":[{"id":"a","name":"n","kind":{"type":"managed"},"path":"/p","link":{"remote":{"repo":"r"},"role":"owner"}}]})");
    EXPECT_EQ(remote.error().full(), "missing field `server`");
}

TEST(ConfigRecords, RemoteDefaultsAndEnumerationNames) {
    // Only the three required fields are given, so package and branch come from the defaults.
    auto v = parse_json_value(R"({"server":"https://s","owner":"o","repo":"r"})");
    auto r = read_remote_config(v.value());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->package, "brevik-files");
    EXPECT_EQ(r->branch, "main");
    EXPECT_EQ(r->read_token, "");
    // Defaults for package and branch are written out, while an empty read_token and an absent
    // client_id and kind are omitted. Invite codes use the same short shape.
    EXPECT_EQ(write_json(remote_config_json(r.value()), false),
              R"({"server":"https://s","owner":"o","repo":"r","package":"brevik-files","branch":"main"})");

    // Names are matched with their case. Roles are lower case in the file, so "Owner" is refused,
    // and the error lists the accepted spellings.
    auto role = read_role(parse_json_value(R"("Owner")").value());
    ASSERT_FALSE(role.ok());
    EXPECT_NE(role.error().full().find("`subscriber`, `owner`"), std::string::npos) << role.error().full();
    EXPECT_FALSE(read_role(parse_json_value("1").value()).ok());
    // Server kinds are capitalised, the opposite of roles, and an unlisted name is an error and
    // not an absent kind.
    auto kind = read_server_kind(parse_json_value(R"("Gitea")").value());
    ASSERT_FALSE(kind.ok());
    EXPECT_NE(kind.error().full().find("`Forgejo`, `GitLab`"), std::string::npos);
    EXPECT_EQ(read_server_kind(parse_json_value(R"("GitLab")").value()).value(), ServerKind::GitLab);

    // These two readers take raw JSON text instead of a parsed value. They skip leading white
    // space, and null gives an empty optional rather than an error.
    EXPECT_EQ(read_optional_server_kind(" null").value(), std::nullopt);
    EXPECT_EQ(read_optional_server_kind_bytes(" \"Forgejo\"").value(), ServerKind::Forgejo);
    EXPECT_FALSE(read_optional_server_kind("\"forgejo\"").ok());
    // A variant name may come as a plain string or as an object whose single key is the name with
    // a null value. The names are lower case, so "OAuth" fails although the enumerator is spelled
    // that way.
    EXPECT_EQ(read_kind_variant_name_owned(parse_json_value(R"("token")").value()).value(), AuthKind::Token);
    EXPECT_EQ(read_kind_variant_name(parse_json_value(R"({"oauth":null})").value()).value(), AuthKind::OAuth);
    EXPECT_FALSE(read_kind_variant_name_owned(parse_json_value(R"("OAuth")").value()).ok());
    JsonObjectBuilder b;
    // The entry writer puts down null for an absent kind, whereas remote_config_json leaves the
    // key out. The two forms are not interchangeable.
    write_server_kind_entry(b, "server_kind", std::nullopt);
    write_auth_kind_entry(b, "kind", AuthKind::Token);
    EXPECT_EQ(write_json(std::move(b).build(), false), R"({"server_kind":null,"kind":"token"})");
}

TEST(ConfigRecords, ProfileKinds) {
    // Each row is one JSON value, whether it reads, and a part of the message if it does not. Key
    // order does not matter, and a folder ignores gale keys. A gale needs both its id and name,
    // with the id reported first when both are missing. The id must be an integer: 12.0 is a wrong
    // type, and 9223372036854775808 is one more than a signed 64-bit number can hold, so it is a
    // wrong value.
    struct Case {
        const char* json;
        bool ok;
        const char* error_part;
    } cases[] = {
        {R"({"type":"managed"})", true, ""},
        {R"({"type":"folder","gale_id":3,"x":[1]})", true, ""},
        {R"({"gale_name":"n","gale_id":12,"type":"gale"})", true, ""},
        {R"({"type":"gale","gale_id":-1,"gale_name":""})", true, ""},
        {R"("managed")", false, "invalid type: string \"managed\""},
        {"null", false, "invalid type: null"},
        {R"({"type":"Managed"})", false, "`managed`, `gale`, `folder`"},
        {R"({"type":"gale"})", false, "missing field `gale_id`"},
        {R"({"type":"gale","gale_name":"n"})", false, "missing field `gale_id`"},
        {R"({"type":"gale","gale_id":1})", false, "missing field `gale_name`"},
        {R"({"type":"gale","gale_id":12.0,"gale_name":"n"})", false, "invalid type"},
        {R"({"type":"gale","gale_id":"12","gale_name":"n"})", false, "invalid type"},
        {R"({"type":"gale","gale_id":9223372036854775808,"gale_name":"n"})", false, "invalid value"},
        {R"({"gale_id":1})", false, "missing field `type`"},
    };
    for (const auto& c : cases) {
        auto k = read_profile_kind(parse_json_value(c.json).value());
        EXPECT_EQ(k.ok(), c.ok) << c.json;
        // The message is looked at only when the row failed as expected, because a successful
        // result has no error to read.
        if (!c.ok && !k.ok()) {
            EXPECT_NE(k.error().full().find(c.error_part), std::string::npos) << k.error().full();
        }
        if (k.ok()) {
            // Each accepted kind is written and read again, which shows that the writer never
            // produces a form the reader refuses.
            auto again = read_profile_kind(profile_kind_json(k.value()));
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(again.value(), k.value());
        }
    }
    // Keys that do not belong to the kind are dropped on reading, so gale_id does not come back
    // for a folder.
    auto folder = read_profile_kind(parse_json_value(R"({"type":"folder","gale_id":3})").value());
    EXPECT_EQ(write_json(profile_kind_json(folder.value()), false), R"({"type":"folder"})");
    // The input has type last, the output has it first: the writer's order is fixed and does not
    // follow the text. The id -1 is a value like others and survives.
    auto g = read_profile_kind(parse_json_value(R"({"gale_name":"n","gale_id":-1,"type":"gale"})").value());
    EXPECT_EQ(write_json(profile_kind_json(g.value()), false), R"({"type":"gale","gale_id":-1,"gale_name":"n"})");
}

TEST(ConfigRecords, UnknownKeysServersAndInvalidPaths) {
    // One unknown key sits at each level: root, server, settings, profile and kind. None of them
    // may make the load fail.
    auto c = read_text_config(R"({"version":2,"extra":{"deep":[1,2]},
      "servers":{"https://z.example":{},"https://a.example/":{"client_id":"c","other":1}},
      "settings":{"nope":true},
      "profiles":[{"id":"a","name":"n","kind":{"type":"managed","junk":1},"path":"/p","what":null}]})");
    ASSERT_TRUE(c.ok()) << c.error().full();
    std::string text = config_file_text(c.value()).value();
    // Unknown keys are not kept in AppConfig, so loading and saving a file removes them from it.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("nope"), std::string::npos);
    EXPECT_EQ(text.find("junk"), std::string::npos);
    EXPECT_EQ(text.find("other"), std::string::npos);
    // The servers were given with z before a, and they are written sorted by address. The search
    // includes the quotes so that it finds the whole key and not a part of another string.
    size_t a = text.find("\"https://a.example/\""), z = text.find("\"https://z.example\"");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, z);

    AppConfig bad = c.value();
    // The bytes 0xff and 0xfe cannot occur in UTF-8, although a Linux file name may hold them.
    // JSON text has no way to carry them, so the write must fail as a whole instead of storing a
    // changed path.
    bad.profiles[0].path = fs::path(std::string("/p/\xff\xfe"));
    auto t = config_file_text(bad);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().full(), "path contains invalid UTF-8 characters");
    // The value form applies the same rule as the text form, so neither way out lets such a path
    // through.
    EXPECT_FALSE(write_app_config(bad).ok());
}

TEST(ConfigRecords, ValueFormIsSortedAndWidensZoom) {
    // The full file is used because the legacy keys appear in the output only when they are set.
    auto c = read_text_config(kFullFile);
    ASSERT_TRUE(c.ok());
    auto v = write_app_config(c.value());
    ASSERT_TRUE(v.ok());
    const JsonValue& root = v.value();
    std::vector<std::string> keys;
    for (const auto& m : root.members) keys.push_back(m.first);
    // The value form sorts its keys, while the file text keeps the record's own order with version
    // first. Code that needs the file's layout must therefore use config_file_text.
    EXPECT_EQ(keys, (std::vector<std::string>{"active_profile", "legacy_write_server", "legacy_write_token", "profiles",
                                              "servers", "settings", "version"}));
    const JsonValue& kind = root.find("profiles")->items[0].find("kind")->members[0].second;
    (void)kind;
    // Sorting reaches nested objects: the file text has type first in a kind, the value form has
    // it last.
    std::vector<std::string> kind_keys;
    for (const auto& m : root.find("profiles")->items[0].find("kind")->members) kind_keys.push_back(m.first);
    EXPECT_EQ(kind_keys, (std::vector<std::string>{"gale_id", "gale_name", "type"}));
    AppConfig d = default_config();
    auto dv = write_app_config(d);
    // The float nearest to 1.15 is widened to a double here, so its rounding shows as
    // 1.149999976158142. The file text writes the same setting as 1.15.
    EXPECT_EQ(write_json_number(dv->find("settings")->find("zoom")->float_value), "1.149999976158142");
}

TEST(ConfigRecords, NonFiniteZoomStaysReadable) {
    // The number 1e39 is valid JSON but larger than the biggest float, about 3.4e38, so it becomes
    // infinity when narrowed.
    auto c = read_text_config(R"({"version":2,"settings":{"zoom":1e39}})");
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(std::isinf(c->settings.zoom));
    std::string text = config_file_text(c.value()).value();
    // JSON has no infinity, and a null zoom is refused on reading. The text must therefore avoid
    // both, or one save would make the file unreadable; what comes back is a finite number.
    auto back = read_text_config(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_TRUE(std::isfinite(back->settings.zoom));
    // The value form does use null for the same zoom, so it cannot simply be fed back to the
    // reader.
    EXPECT_TRUE(write_app_config(c.value())->find("settings")->find("zoom")->is_null());
}

// ---- Loading and saving ------------------------------------------------------------

class ConfigLoad : public ::testing::Test {
protected:
    // Several tests search the log for what was reported, so the log is started after the
    // temporary home exists and before any load.
    void SetUp() override { start_log(); }
    // The same path that the calls without a path argument use, which is how tests can write here
    // and then call load_or_recover_config or save_config.
    fs::path file() const { return home.config() / "config.json"; }
    // The folder whose direct children count as Gale profiles during migration.
    fs::path gale_profiles() const { return home.gale() / "lethal-company" / "profiles"; }
    // Lists entries of the config folder whose name begins with the prefix. The order is whatever
    // the directory gives, so callers compare counts or emptiness. The folder has to exist,
    // because this form of the iterator throws otherwise.
    std::vector<fs::path> siblings(const std::string& prefix) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(home.config()))
            if (e.path().filename().native().rfind(prefix, 0) == 0) out.push_back(e.path());
        return out;
    }
    // A new fixture object is made for each test, so each starts with its own home and no files
    // from the one before.
    TempHome home;
};

TEST_F(ConfigLoad, MissingFileGivesDefaultsAndWritesNothing) {
    // load_config reports what it finds and gets its paths as arguments; load_or_recover_config
    // further down decides what to do about a failure.
    auto r = load_config(file(), gale_profiles());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().version, 2u);
    EXPECT_FALSE(fs::exists(file()));
    AppConfig c = load_or_recover_config();
    // An absent file is a normal first start, not a problem. A load_problem here would block the
    // first save.
    EXPECT_FALSE(c.load_problem);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(testing::log_text(home).find("config.json"), std::string::npos);
}

TEST_F(ConfigLoad, CorruptFilesAreSetAside) {
    // The set-aside name contains the time to the second, so the clock is fixed to make it
    // predictable: 2025-03-05 18:04:07 gives 20250305-180407.
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    // Four ways to be corrupt: no text at all, broken syntax, valid JSON that is not an object,
    // and an object with a field of the wrong type.
    for (const char* text : {"", "{not json", "[1,2]", R"({"version":2,"profiles":7})"}) {
        write_text(file(), text);
        auto r = load_config(file(), gale_profiles());
        ASSERT_FALSE(r.ok()) << text;
        // A false keep_file means the content is of no use to any version, which is what permits
        // moving it away.
        EXPECT_FALSE(r.error().keep_file);
        EXPECT_EQ(r.error().error.short_text(), "config.json is corrupt");
        if (std::string(text) == "[1,2]") {
            // For a wrong top-level type there is no further cause to add, so the long and short
            // messages are the same.
            EXPECT_EQ(r.error().error.full(), "config.json is corrupt");
        }

        AppConfig c = load_or_recover_config();
        // Once the damaged file is moved away, nothing is left to protect, so the defaults
        // returned may be saved.
        EXPECT_FALSE(c.load_problem);
        EXPECT_FALSE(fs::exists(file()));
        fs::path aside = home.config() / "config.json.broken-20250305-180407";
        ASSERT_TRUE(fs::exists(aside));
        // The file is moved with its content intact, so the user can still recover something from
        // it.
        EXPECT_EQ(read_text(aside), text);
        // The notice for the user is the log's line.
        ASSERT_TRUE(c.set_aside_notice);
        EXPECT_EQ(*c.set_aside_notice,
                  "config.json cannot be read (" + r.error().error.full() + "), set aside: " + aside.string());
        EXPECT_NE(testing::log_text(home).find(*c.set_aside_notice), std::string::npos);
        // Nothing left to set aside: the next load has no notice.
        EXPECT_FALSE(load_or_recover_config().set_aside_notice);
        // The clock stands still, so the next round would find this name taken and get a numbered
        // one instead.
        fs::remove(aside);
    }
    EXPECT_NE(testing::log_text(home).find("config.json cannot be read (config.json is corrupt"), std::string::npos);
    EXPECT_NE(testing::log_text(home).find("set aside: " + (home.config() / "config.json.broken-20250305-180407").string()),
              std::string::npos);
}

// A damaged file is set aside under config.lock, judged as it is once the
// lock is had: a file another program mended meanwhile is loaded, not moved
// away; with the lock held past the wait, it stays in place and saves are
// refused rather than made from the defaults.
TEST_F(ConfigLoad, ADamagedFileIsSetAsideOnlyUnderTheLock) {
    write_text(file(), "{not json");
    {
        // The lock also excludes a second taker in the same process, so the test can play the
        // other program itself.
        auto held = lock_state_file(state_lock_path(file()));
        ASSERT_TRUE(held.ok());
        AppConfig c = load_or_recover_config();
        // The wait ran out, so the damage could not be judged under the lock. The load_problem
        // marks the returned defaults as unfit for saving over the file.
        EXPECT_TRUE(c.load_problem);
        EXPECT_FALSE(c.set_aside_notice);
        EXPECT_EQ(read_text(file()), "{not json");
        EXPECT_TRUE(siblings("config.json.broken-").empty());
    }

    const std::string mended =
        R"({"version":2,"profiles":[{"id":"aaaaaaaa","name":"Kept","kind":{"type":"folder"},"path":"/p"}]})";
    AppConfig loaded;
    {
        // The lock sits in an optional so that it can be released in the middle of the block,
        // before the thread is joined.
        std::optional<Result<StateFileLock>> held(lock_state_file(state_lock_path(file())));
        ASSERT_TRUE(held->ok());
        // The thread writes to loaded, and this thread reads it only after join, so no further
        // synchronisation is needed.
        std::thread loader([&] { loaded = load_or_recover_config(); });
        // The loader has read the damaged file by now and waits for the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // write_text goes straight to the file and takes no lock; the test already holds it.
        write_text(file(), mended);
        // Releasing must come before join: the loader is waiting for this lock, and joining first
        // would hold it until the loader's wait ran out.
        held.reset();
        loader.join();
    }
    EXPECT_FALSE(loaded.load_problem);
    ASSERT_EQ(loaded.profiles.size(), 1u);
    EXPECT_EQ(loaded.profiles[0].name, "Kept");
    EXPECT_EQ(read_text(file()), mended);
    EXPECT_TRUE(siblings("config.json.broken-").empty());
}

TEST_F(ConfigLoad, SetAsidesWithinOneSecondAreAllKept) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    // The first choice of name. Later ones add a number, starting with -2.
    const std::string base = (home.config() / "config.json.broken-20250305-180407").string();
    // A folder of the first name (left by anything) is not in the way either.
    write_text(base + "-3" + "/x", "x");
    const char* texts[] = {"{first", "{second", "{third"};
    // The second file finds the base name taken and gets -2. The third finds -2 taken by the
    // second file and -3 by the folder, so it ends at -4.
    const std::string names[] = {base, base + "-2", base + "-4"};
    for (int i = 0; i < 3; ++i) {
        write_text(file(), texts[i]);
        // Each load moves the file away, so the next round writes a new config.json instead of
        // changing a kept one.
        AppConfig c = load_or_recover_config();
        EXPECT_FALSE(c.load_problem) << i;
        ASSERT_TRUE(c.set_aside_notice) << i;
        EXPECT_NE(c.set_aside_notice->find("set aside: " + names[i]), std::string::npos) << *c.set_aside_notice;
        EXPECT_FALSE(fs::exists(file()));
    }
    // The contents are read after the loop, to show that a later file did not replace an earlier
    // one under the same name.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_text(names[i]), texts[i]) << names[i];
    EXPECT_EQ(read_text(base + "-3/x"), "x");
}

TEST_F(ConfigLoad, CorruptFileThatCannotBeMovedIsProtected) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    write_text(file(), "{corrupt");
    // Non-empty folders hold every set-aside name there is, so the rename fails.
    const std::string base = (home.config() / "config.json.broken-20250305-180407").string();
    write_text(base + "/x", "x");
    // With the plain name this fills 100 names, the plain one and -2 to -100. A folder that holds
    // something cannot be replaced by renaming a file onto it.
    for (int n = 2; n <= 100; ++n) write_text(base + "-" + std::to_string(n) + "/x", "x");
    AppConfig c = load_or_recover_config();
    ASSERT_TRUE(c.load_problem);
    EXPECT_FALSE(c.set_aside_notice);  // nothing was moved
    EXPECT_EQ(read_text(file()), "{corrupt");
    // The load_problem inside c makes the save fail. Without it the defaults would overwrite the
    // only copy of the damaged file.
    EXPECT_FALSE(save_config(c).ok());
    EXPECT_EQ(read_text(file()), "{corrupt");
}

TEST_F(ConfigLoad, UnreadableOrNewerFilesStayAndBlockSaving) {
    // Each message is matched by its beginning, since some rows give just the first sentence. An
    // invalid byte makes the file unreadable rather than corrupt. A version that is a string, a
    // fraction or negative is handled like 3: the format is unknown, so the file is kept.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"{\"version\":2,\"x\":\"\xff\"}", "Cannot read: " + file().string()},
        {R"({"version":3})", "The settings were written by a newer VORDA version (version 3). Update the app! While this "
                             "version runs, settings cannot be saved."},
        {R"({"version":"2"})", "The settings were written by a newer VORDA version (version \"2\"). Update the app! "
                               "While this version runs, settings cannot be saved."},
        {R"({"version":2.5})", "The settings were written by a newer VORDA version (version 2.5)."},
        {R"({"version":-1})", "The settings were written by a newer VORDA version (version -1)."},
    };
    for (const auto& c : cases) {
        write_text(file(), c.text);
        auto r = load_config(file(), gale_profiles());
        ASSERT_FALSE(r.ok()) << c.text;
        // The reverse of the corrupt case: the content may be good for another program, so it must
        // neither be moved nor overwritten.
        EXPECT_TRUE(r.error().keep_file);
        EXPECT_EQ(r.error().error.full().rfind(c.message, 0), 0u) << r.error().error.full();
        AppConfig cfg = load_or_recover_config();
        ASSERT_TRUE(cfg.load_problem);
        // The load error is carried in full inside the configuration, so that a later save can
        // explain its refusal without loading again.
        EXPECT_EQ(*cfg.load_problem, r.error().error.full());
        auto saved = save_config(cfg);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().full(),
                  "Settings cannot be saved because config.json cannot be loaded: " + *cfg.load_problem);
        EXPECT_EQ(read_text(file()), c.text);
    }
    EXPECT_NE(testing::log_text(home).find("config.json is unusable, leaving it unchanged: "), std::string::npos);
}

TEST_F(ConfigLoad, OldFormatNumbersAreReadAsVersionTwoWithoutRewriting) {
    // A version number that is present, even 0 or 1, does not start the migration. It is read with
    // the current rules and reported as 2. An object without a version is what gets migrated.
    for (const char* text : {R"({"version":0})", R"({"version":1,"profiles":[]})"}) {
        write_text(file(), text);
        auto r = load_config(file(), gale_profiles());
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().version, 2u);
        EXPECT_EQ(read_text(file()), text);
    }
}

TEST_F(ConfigLoad, SaveWritesOwnerOnlyAndReplacesTheFile) {
    AppConfig c = default_config();
    c.servers["https://x"] = ServerConfig{"id"};
    ASSERT_TRUE(save_config(c).ok());
    // The file can hold tokens, so only its owner may read or write it: mode 0600.
    EXPECT_EQ(testing::file_mode(file()), 0600u);
    auto r = load_config(file(), gale_profiles());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().servers.at("https://x").client_id, "id");

    // A path that cannot be written as JSON makes the save fail after a good file already exists.
    c.profiles.push_back(testing::profile_of("aaaaaaaa", "n", ProfileKind::folder(), fs::path(std::string("/x/\xff")), true));
    std::string before = read_text(file());
    auto bad = save_config(c);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "path contains invalid UTF-8 characters");
    // The old bytes must survive a failed save, so the file may not be opened for writing or
    // emptied before the new text is complete.
    EXPECT_EQ(read_text(file()), before);
}

TEST_F(ConfigLoad, ActiveProfileIsNormalised) {
    // The active id matches neither profile. Loading replaces it with the first profile's id, so
    // callers can rely on an active profile whenever there are profiles.
    write_text(file(), R"({"version":2,"active_profile":"gone","profiles":[
      {"id":"11111111","name":"a","kind":{"type":"managed"},"path":"/a"},
      {"id":"22222222","name":"b","kind":{"type":"managed"},"path":"/b"}]})");
    auto r = load_config(file(), gale_profiles());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().active_profile, "11111111");
    // With no profiles there is nothing to fall back to, so the stale id is cleared instead.
    write_text(file(), R"({"version":2,"active_profile":"gone"})");
    auto empty = load_config(file(), gale_profiles());
    EXPECT_FALSE(empty.value().active_profile);
}

TEST_F(ConfigLoad, EmptyObjectIsMigratedFromVersionOne) {
    // An object without a version key is taken for the old format, even when it is empty.
    write_text(file(), "{}");
    auto r = load_config(file(), gale_profiles());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().profiles.empty());
    // The old text is kept beside the new file. There was no token to blank, and the backup
    // matches the original.
    EXPECT_EQ(read_text(home.config() / "config.json.v1.bak"), "{}");
    EXPECT_EQ(testing::file_mode(home.config() / "config.json.v1.bak"), 0600u);
    EXPECT_EQ(read_text(file()), kDefaultFile);
    EXPECT_NE(testing::log_text(home).find("config.json v1 → v2 (0 profil)"), std::string::npos);
}

TEST_F(ConfigLoad, VersionOneWithTargetAndTokens) {
    // The milliseconds are set too, because the stamped backup name includes them.
    FixedClock clock(2025, 3, 5, 18, 4, 7, 250);
    // An old-format file with stray spaces and slashes, both tokens, and a key no reader knows.
    // Each of these is handled differently below.
    const std::string v1 = R"({"write_token":"  secret ","pack_name":" Crew ","target_dir":"/games/crew",
      "keep_local":["a/*"],"installed_version":"2024.01.01-000000","owner_ignore":["x"],"zzz":1,
      "remote":{"server":" https://git.example/// ","owner":"o","repo":"r","read_token":"rt"}})";
    // The usual backup name is occupied, which forces the stamped name. An earlier backup may not
    // be overwritten.
    write_text(home.config() / "config.json.v1.bak", "taken");
    write_text(file(), v1);
    auto r = load_config(file(), gale_profiles());
    ASSERT_TRUE(r.ok());
    const AppConfig& c = r.value();
    EXPECT_EQ(c.legacy_write_token, "secret");
    // The server for the token is trimmed and loses its trailing slashes, while the copy in the
    // profile's link keeps the text exactly as it was.
    EXPECT_EQ(c.legacy_write_server, "https://git.example");
    ASSERT_EQ(c.profiles.size(), 1u);
    const Profile& p = c.profiles[0];
    EXPECT_EQ(p.name, "Crew");
    // The target folder lies outside the Gale profiles folder, so it becomes a plain folder
    // profile.
    EXPECT_TRUE(p.kind.is_folder());
    EXPECT_EQ(p.path, "/games/crew");
    EXPECT_TRUE(p.allow_write);
    EXPECT_EQ(p.keep_local, std::vector<std::string>{"a/*"});
    ASSERT_TRUE(p.link);
    // The write token makes this an owner. A token of nothing but spaces gives a subscriber, as
    // the next test shows.
    EXPECT_EQ(p.link->role, Role::Owner);
    EXPECT_EQ(p.link->installed_version, "2024.01.01-000000");
    EXPECT_EQ(p.link->owner_ignore, std::vector<std::string>{"x"});
    EXPECT_EQ(p.link->remote.server, " https://git.example/// ");
    // The old format had no profile ids, so one is made during migration; only its length can be
    // checked here.
    EXPECT_EQ(p.id.size(), 8u);
    EXPECT_EQ(c.active_profile, p.id);

    // The backup beside the taken name, with both tokens blanked and keys sorted.
    fs::path bak = home.config() / "config.json.v1.bak-20250305-180407.250";
    ASSERT_TRUE(fs::exists(bak));
    EXPECT_EQ(read_text(home.config() / "config.json.v1.bak"), "taken");
    // Unlike the migrated file, the backup keeps the unknown key zzz. Server and pack name also
    // stay untrimmed, because only the token values are altered.
    EXPECT_EQ(read_text(bak), R"({
  "installed_version": "2024.01.01-000000",
  "keep_local": [
    "a/*"
  ],
  "owner_ignore": [
    "x"
  ],
  "pack_name": " Crew ",
  "remote": {
    "owner": "o",
    "read_token": "",
    "repo": "r",
    "server": " https://git.example/// "
  },
  "target_dir": "/games/crew",
  "write_token": "",
  "zzz": 1
})");
    // Written without an active profile; the next load names it again.
    std::string written = read_text(file());
    EXPECT_NE(written.find("\"active_profile\": null"), std::string::npos);
    EXPECT_NE(written.find("\"legacy_write_token\": \"secret\""), std::string::npos);
    // Finding the same id again shows that it was stored in the file and not made anew by the
    // second load.
    auto again = load_config(file(), gale_profiles());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().active_profile, p.id);
    EXPECT_NE(testing::log_text(home).find("config.json v1 → v2 (1 profil)"), std::string::npos);
}

TEST_F(ConfigLoad, VersionOneKindsAndRoles) {
    // Only a direct child of the Gale profiles folder is a Gale profile. A folder one level
    // deeper, or the profiles folder itself, has no single profile name to take and becomes a
    // folder profile.
    struct Case {
        std::string target;
        bool gale;
    } cases[] = {
        {(gale_profiles() / "Friends").string(), true},
        {(gale_profiles() / "Friends" / "deeper").string(), false},
        {gale_profiles().string(), false},
    };
    for (const auto& c : cases) {
        // Doubled braces stand for literal ones in the format string, and json_quote adds the
        // quotes and escapes around the path.
        write_text(file(), fmt::format(R"({{"target_dir":{},"remote":{{"server":"https://s/","owner":"o","repo":"r"}},"write_token":"  "}})",
                                       json_quote(c.target)));
        auto r = load_config(file(), gale_profiles());
        ASSERT_TRUE(r.ok());
        const Profile& p = r.value().profiles.at(0);
        EXPECT_EQ(p.kind.is_gale(), c.gale) << c.target;
        if (c.gale) {
            EXPECT_EQ(p.kind.gale_name, "Friends");
            // The old file has no Gale id to offer, so -1 is stored and the name alone identifies
            // the profile.
            EXPECT_EQ(p.kind.gale_id, -1);
        }
        // The text has no pack_name, so the profile gets this fixed name.
        EXPECT_EQ(p.name, "Modpack");
        // The token is two spaces, empty after trimming. That leaves a subscriber, and no token or
        // token server is kept.
        EXPECT_EQ(p.link->role, Role::Subscriber);
        EXPECT_FALSE(r.value().legacy_write_server);
        EXPECT_EQ(r.value().legacy_write_token, "");
    }
    // Without a target folder there is no place for a profile, but the token and its server are
    // still carried over so the access is not lost.
    write_text(file(), R"({"remote":{"server":"https://s/","owner":"o","repo":"r"},"write_token":"t","pack_name":"P"})");
    auto r = load_config(file(), gale_profiles());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().profiles.empty());
    EXPECT_EQ(r.value().legacy_write_token, "t");
    EXPECT_EQ(r.value().legacy_write_server, "https://s");

    // With no version this is judged by the old format's rules, where keep_local may not be null
    // either. The message says that it is the old file, and the file may be set aside.
    write_text(file(), R"({"keep_local":null})");
    auto bad = load_config(file(), gale_profiles());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().error.short_text(), "The old config.json is corrupt");
    EXPECT_FALSE(bad.error().keep_file);
}

TEST(ConfigHelpers, ServerClientIdAndBackupPath) {
    AppConfig c;
    // Addresses are compared without outer spaces and trailing slashes, so the first two keys mean
    // the same server. The first one found has no id, and that settles the answer: "late" is not
    // used, even when the slash is given in the question.
    c.servers["https://x"] = ServerConfig{};
    c.servers["https://x/"] = ServerConfig{"late"};
    c.servers["https://y/"] = ServerConfig{" cid "};
    c.servers["https://z"] = ServerConfig{"  "};
    EXPECT_EQ(server_client_id(c, "https://x"), std::nullopt);
    EXPECT_EQ(server_client_id(c, "https://x/"), std::nullopt);
    // The id comes back with its spaces. Trimming only decides whether it is blank, which is why
    // the two-space id for z counts as none.
    EXPECT_EQ(server_client_id(c, "  https://y// "), " cid ");
    EXPECT_EQ(server_client_id(c, "https://z"), std::nullopt);
    EXPECT_EQ(server_client_id(c, "https://w"), std::nullopt);

    // The suffix is added to the whole file name, so .json stays in the middle.
    EXPECT_EQ(backup_path("/a/config.json", ".v1.bak"), fs::path("/a/config.json.v1.bak"));
    // A path ending in the root or in .. has no usable file name, so config.json is added to it
    // before the suffix.
    EXPECT_EQ(backup_path("/", ".x"), fs::path("/config.json.x"));
    EXPECT_EQ(backup_path("/a/..", ".x"), fs::path("/a/../config.json.x"));
}

// ---- Invite codes -------------------------------------------------------------------

std::string b64url(std::string_view in) {
    // Encodes base64 in the URL variant, with - and _ as the last two letters and no = at the end.
    // Having its own encoder lets the tests build payloads that make_invite_code would not
    // produce, and check its output independently.
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Old bits are never cleared from acc; they move up and are masked off by 63 when a letter is
    // picked. At most 5 bits are left between bytes, so no more than 13 are needed at once.
    uint32_t acc = 0;
    int bits = 0;
    // Taking each byte as unsigned keeps values from 0x80 up from filling the upper bits of acc.
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(a[(acc >> bits) & 63]);
        }
    }
    // The remaining bits are moved to the top of a last letter and filled with zeros. For the
    // single byte 0x41 the loop gives 010000, the letter Q; the 2 bits left, 01, shift by 4 to
    // 010000, again Q, so the result is QQ.
    if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
    return out;
}

// Puts the version prefix before the encoded payload, with no check of the payload, so broken ones
// can be made as well.
std::string code_of(std::string_view payload) { return "brevik1:" + b64url(payload); }

TEST(InviteCodes, MakeAndParseRoundTrip) {
    // The builder trims all three parts and removes the slashes at the end of the server, so the
    // label has single slashes.
    RemoteConfig r = new_remote_config(" https://git.example.org// ", " anna ", "pack ");
    EXPECT_EQ(r.server, "https://git.example.org");
    EXPECT_EQ(r.owner, "anna");
    EXPECT_EQ(r.repo, "pack");
    EXPECT_EQ(remote_label(r), "https://git.example.org/anna/pack");
    r.kind = ServerKind::GitLab;
    r.client_id = "cid";
    // The token in the remote must not reach the code. Only the one passed as an argument may be
    // shared, and it is trimmed first.
    r.read_token = "ignored";
    std::string code = make_invite_code(r, "  tok ");
    EXPECT_EQ(code, code_of(R"({"server":"https://git.example.org","owner":"anna","repo":"pack","package":"brevik-files",)"
                            R"("branch":"main","read_token":"tok","client_id":"cid","kind":"GitLab"})"));
    std::string spaced;
    // White space goes in after indexes 3, 10, 17 and so on, a space and newline after odd ones
    // and a tab after even ones. Index 3 lies inside the prefix, so the parser has to drop white
    // space before it looks for the prefix.
    for (size_t i = 0; i < code.size(); ++i) {
        spaced.push_back(code[i]);
        if (i % 7 == 3) spaced += (i % 2 ? " \n" : "\t");
    }
    auto back = parse_invite_code(spaced);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(back->read_token, "tok");
    EXPECT_EQ(back->kind, ServerKind::GitLab);
    EXPECT_EQ(back->client_id, "cid");

    RemoteConfig plain = new_remote_config("https://s/", "o", "r");
    // The blank argument means no token is shared, and the user's own token must not be put in its
    // place.
    plain.read_token = "own";
    std::string no_token = make_invite_code(plain, "   ");
    EXPECT_EQ(no_token, code_of(R"({"server":"https://s","owner":"o","repo":"r","package":"brevik-files","branch":"main"})"));
    EXPECT_EQ(parse_invite_code(no_token)->read_token, "");
}

TEST(InviteCodes, Refusals) {
    const std::string not_invite = "Not a VORDA invite code (it has to start with \"brevik1:\")";
    const std::string corrupt_b64 = "The invite code is corrupt – did you copy the whole thing?";
    // The smallest payload that parses, so each row that uses it fails for the change made to its
    // encoding or prefix.
    const std::string ok_payload = R"({"server":"https://s","owner":"o","repo":"r"})";
    // The payload is 45 bytes, which is 60 letters. Keeping the 8 prefix characters and all 60,
    // then adding A, leaves one letter over, and its 6 bits cannot make a byte. AB decodes to one
    // zero byte with 0001 left over, which is refused. An unusable address gives the incomplete
    // message, while broken encoding or fields give a corrupt one.
    struct Case {
        std::string code;
        std::string outer;
    } cases[] = {
        {"BREVIK1:" + b64url(ok_payload), not_invite},
        {"brevik1", not_invite},
        {"", not_invite},
        {code_of(ok_payload) + "=", corrupt_b64},
        {code_of(ok_payload).substr(0, 8 + (b64url(ok_payload).size() / 4) * 4) + "A", corrupt_b64},
        {"brevik1:ab*d", corrupt_b64},
        {"brevik1:AB", corrupt_b64},  // trailing bits not zero
        {code_of("{not json"), "The invite code is corrupt"},
        {code_of(R"({"server":"https://s","owner":"o","repo":"r","owner":"p"})"), "The invite code is corrupt"},
        {code_of(R"({"server":"https://s","owner":"o"})"), "The invite code is corrupt"},
        {code_of(R"({"server":"https://s","owner":"o","repo":"r","kind":"Gitea"})"), "The invite code is corrupt"},
        {code_of(R"({"server":"HTTPS://s","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"ftp://s","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":" https://s","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"https://s","owner":"","repo":"r"})"), "The invite code is incomplete"},
        // A scheme with no host after it.
        {code_of(R"({"server":"http://","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"https://","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"http:////","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"https:///s","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"http://\t/","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {make_invite_code(new_remote_config("http://", "o", "r"), ""), "The invite code is incomplete"},
        // An authority with a port, user or query but no host.
        {code_of(R"({"server":"http://:80","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"http://@","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"http://?x=1","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"http://#f","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"http://:","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"https://@:443/","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"https://u:p@[]:443","owner":"o","repo":"r"})"), "The invite code is incomplete"},
        {code_of(R"({"server":"https://u@ :1/x","owner":"o","repo":"r"})"), "The invite code is incomplete"},
    };
    for (const auto& c : cases) {
        auto r = parse_invite_code(c.code);
        ASSERT_FALSE(r.ok()) << c.code;
        // The short text is the general message meant for display; the cause behind it appears
        // only in the full text, which is printed here on failure.
        EXPECT_EQ(r.error().short_text(), c.outer) << c.code << " -> " << r.error().full();
    }
    // A repeated key is an error and not a case of the last one winning, so one code cannot name
    // two owners.
    auto dup = parse_invite_code(code_of(R"({"server":"https://s","owner":"o","repo":"r","owner":"p"})"));
    EXPECT_NE(dup.error().full().find("duplicate field `owner`"), std::string::npos);
    // The full text is the general message, a colon and then the cause, so it must begin with the
    // short one and be longer.
    EXPECT_EQ(parse_invite_code("brevik1:AB").error().full().find(corrupt_b64 + ": "), 0u);
    EXPECT_FALSE(parse_invite_code("brevik1:AB").error().full() == corrupt_b64);
}

TEST(InviteCodes, AnyAuthorityWithAHostPasses) {
    // Counterparts of the refused addresses: a port, user, query or fragment is fine once there is
    // a host, and a bracketed IPv6 address counts as one.
    for (const char* server : {"https://s", "http://s:80", "https://u@s", "https://u:p@s:443/x", "http://[::1]:3000",
                               "https://s?x=1", "http://127.0.0.1#f", "https://git.example.org/sub/path"}) {
        auto r = parse_invite_code(code_of(fmt::format(R"({{"server":"{}","owner":"o","repo":"r"}})", server)));
        ASSERT_TRUE(r.ok()) << server << ": " << r.error().full();
        // Nothing is removed from these addresses, including a path, since none of them ends in a
        // slash.
        EXPECT_EQ(r->server, server);
    }
}

TEST(InviteCodes, PayloadDefaults) {
    // Trailing slashes are removed here, while a leading space in the server is refused by the
    // test above. A null kind is absent, and unknown keys are ignored.
    auto r = parse_invite_code(code_of(R"({"server":"http://s///","owner":"o","repo":"r","kind":null,"extra":[1]})"));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->server, "http://s");
    EXPECT_EQ(r->package, "brevik-files");
    EXPECT_EQ(r->branch, "main");
    EXPECT_FALSE(r->kind);
    EXPECT_FALSE(r->client_id);
}

// ---- Changing the file as it is now ------------------------------------------------

AppConfig config_with(std::vector<Profile> profiles) {
    // Builds a configuration with the first profile active, or none active when the list is empty.
    // The merge tests rely on this: removing the first profile also changes the active id.
    AppConfig c = default_config();
    c.profiles = std::move(profiles);
    if (!c.profiles.empty()) c.active_profile = c.profiles.front().id;
    return c;
}

Profile linked_profile(const std::string& id, const std::string& name) {
    // The path is just text made from the id; the tests that use it do not need the folder. The
    // link is there so that its fields can be changed one at a time.
    Profile p = testing::profile_of(id, name, ProfileKind::folder(), fs::path("/games/" + id), true);
    Link l;
    l.remote = new_remote_config("https://forge.example", "me", "pack");
    p.link = l;
    return p;
}

std::vector<std::string> names_of(const AppConfig& c) {
    // Gives each profile as id:name in list order, so a comparison checks order and duplicates
    // along with the names.
    std::vector<std::string> out;
    for (const Profile& p : c.profiles) out.push_back(p.id + ":" + p.name);
    return out;
}

// Each row: what this program's copy saw (before), what it made of it (after),
// and what another program wrote meanwhile (current): the merge keeps both.
TEST(ConfigChanges, OwnChangesApplyToTheFileAsItIsNow) {
    const Profile a = linked_profile("aaaaaaaa", "A");
    const Profile b = linked_profile("bbbbbbbb", "B");
    const Profile c = linked_profile("cccccccc", "C");
    // The helpers take the profile by value and return the changed copy, so a, b and c stay the
    // same for all rows.
    auto renamed = [](Profile p, std::string n) {
        p.name = std::move(n);
        return p;
    };
    auto at_version = [](Profile p, std::string v) {
        // The profile must have a link, which linked_profile guarantees.
        p.link->installed_version = std::move(v);
        return p;
    };
    // In the add row, before is A, after is A and C, and current is A and B. The difference is the
    // new C, which goes behind the outside B. A profile deleted outside stays deleted even if it
    // was renamed here, and a plain copy of before changes nothing.
    struct Row {
        const char* what;
        AppConfig before, after, current;
        std::vector<std::string> profiles;
    } rows[] = {
        {"own rename, outside add", config_with({a}), config_with({renamed(a, "A2")}), config_with({a, b}),
         {"aaaaaaaa:A2", "bbbbbbbb:B"}},
        {"own add, outside add", config_with({a}), config_with({a, c}), config_with({a, b}),
         {"aaaaaaaa:A", "bbbbbbbb:B", "cccccccc:C"}},
        {"own delete, outside rename of another", config_with({a, b}), config_with({b}),
         config_with({a, renamed(b, "B2")}), {"bbbbbbbb:B2"}},
        {"own rename of a profile deleted outside", config_with({a, b}), config_with({a, renamed(b, "B2")}),
         config_with({a}), {"aaaaaaaa:A"}},
        {"no own change keeps every outside change", config_with({a}), config_with({a}),
         config_with({renamed(a, "Outside"), c}), {"aaaaaaaa:Outside", "cccccccc:C"}},
        {"own version record beside an outside rename of the same profile", config_with({a}),
         config_with({at_version(a, "1.2.0")}), config_with({renamed(a, "A3")}), {"aaaaaaaa:A3"}},
    };
    for (Row& r : rows) {
        // The merge works in place on the file's state; before and after serve only to find out
        // what this program changed.
        AppConfig merged = r.current;
        apply_config_changes(r.before, r.after, merged);
        EXPECT_EQ(names_of(merged), r.profiles) << r.what;
        ASSERT_TRUE(merged.active_profile) << r.what;
        // Where the active profile was deleted, the merged configuration must point to one that
        // still exists.
        EXPECT_TRUE(merged.find_profile(*merged.active_profile)) << r.what;
    }
    // The field of the link that changed here, and only it.
    AppConfig merged = config_with({renamed(a, "A3")});
    // Both sides changed the same profile, but not the same field. Replacing the whole profile
    // would bring back the name A.
    apply_config_changes(config_with({a}), config_with({at_version(a, "1.2.0")}), merged);
    EXPECT_EQ(merged.profiles[0].link->installed_version, "1.2.0");
    EXPECT_EQ(merged.profiles[0].name, "A3");

    // Settings one by one; servers by address.
    AppConfig before = default_config(), after = default_config(), current = default_config();
    after.settings.zoom = 2.0f;
    after.servers["https://mine"] = ServerConfig{"m"};
    current.settings.language = "hu";
    current.servers["https://theirs"] = ServerConfig{"t"};
    // Only the zoom differs between before and after, so the language set by the other side must
    // not be reset to the default that this program still holds.
    apply_config_changes(before, after, current);
    EXPECT_EQ(current.settings.zoom, 2.0f);
    EXPECT_EQ(current.settings.language, "hu");
    EXPECT_EQ(current.servers.size(), 2u);
}

TEST_F(ConfigLoad, EditsReadTheFileUnderTheLockAndLoseNothing) {
    // A program that loaded the file, then another wrote a profile: the edit of
    // the first is applied to the file with that profile in it.
    ASSERT_TRUE(save_config(config_with({linked_profile("aaaaaaaa", "A")})).ok());
    // This copy is kept on purpose while the file moves on. It only supplies the id to look for in
    // the next edit.
    AppConfig stale = load_or_recover_config();
    ASSERT_TRUE(edit_config_file([](AppConfig& c) -> Status {
                    c.profiles.push_back(linked_profile("bbbbbbbb", "B"));
                    return {};
                }).ok());
    auto edited = edit_config_file([&](AppConfig& c) -> Status {
        // The profile is looked up by id in the configuration the edit was given, because
        // positions in the stale copy may no longer match.
        c.find_profile(stale.profiles[0].id)->link->installed_version = "2.0.0";
        return {};
    });
    ASSERT_TRUE(edited.ok());
    AppConfig now = load_or_recover_config();
    EXPECT_EQ(names_of(now), (std::vector<std::string>{"aaaaaaaa:A", "bbbbbbbb:B"}));
    EXPECT_EQ(now.profiles[0].link->installed_version, "2.0.0");
    // The edit returns what was written, so a caller can take it over without loading again.
    EXPECT_EQ(names_of(edited.value()), names_of(now));

    // Many writers at once, each adding its own profile: every one is kept.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                // Four hex digits for the thread and four for the round give a different
                // 8-character id each time: thread 3, round 9 makes 00030009.
                std::string id = fmt::format("{:04x}{:04x}", t, i);
                (void)edit_config_file([&](AppConfig& c) -> Status {
                    c.profiles.push_back(linked_profile(id, id));
                    return {};
                });
            }
        });
    }
    for (auto& w : writers) w.join();
    // Two profiles from before plus 4 threads with 10 each make 42. If two edits read the same
    // file state, or one gave up waiting for the lock, the count would be lower.
    EXPECT_EQ(load_or_recover_config().profiles.size(), 42u);

    // A refused edit writes nothing; a file that must stay is never written.
    std::string text = read_text(file());
    EXPECT_FALSE(edit_config_file([](AppConfig& c) -> Status {
                     // The change is made before the error is returned, to show that a refused
                     // edit leaves no trace in the file.
                     c.profiles.clear();
                     return Error("no");
                 }).ok());
    EXPECT_EQ(read_text(file()), text);
    write_text(file(), R"({"version":3})");
    // The edit itself would succeed and change nothing, so the refusal comes from the state of the
    // file.
    auto refused = edit_config_file([](AppConfig&) -> Status { return {}; });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full().rfind("Settings cannot be saved because config.json cannot be loaded: ", 0), 0u);
    EXPECT_EQ(read_text(file()), R"({"version":3})");
    EXPECT_FALSE(check_config_saveable().ok());
}

// The edit of a writer that holds its whole configuration, with config.json
// in each state it can be in by then: no profile is lost from the file or
// from what the edit returns, a damaged file is set aside and named, and a
// file that must stay is never written. Without a whole copy a gone or
// damaged file is refused rather than replaced by the defaults.
TEST_F(ConfigLoad, AnEditOverAGoneOrDamagedFileWritesTheWholeCopyOrNothing) {
    using testing::SaveOutcome;
    // Every state is tried with and without a whole copy. The table gives the outcome expected
    // with a copy; without one, the test adjusts it below.
    for (const auto& c : testing::config_file_state_cases()) {
        for (bool with_copy : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, with_copy ? "whole copy" : "no copy"));
            // Files and notices left by the previous round would be counted again, so both are
            // cleared first.
            for (const fs::path& p : testing::config_set_asides()) fs::remove(p);
            (void)take_set_aside_notices();
            const AppConfig mine = config_with({linked_profile("aaaaaaaa", "A"), linked_profile("bbbbbbbb", "B")});
            // A good file has to be there first, since the guard then turns it into the state
            // under test.
            ASSERT_TRUE(save_config(mine).ok());
            testing::ConfigFileStateGuard guard;
            guard.apply(c.state);
            // Taken after the state is applied and before the edit, so it is what a set-aside file
            // or an untouched one must contain.
            const std::string damaged = read_text(file());
            const bool existed = fs::exists(file());

            ConfigEditOptions options;
            // The options hold a pointer, so mine has to live until the edit returns.
            if (with_copy) options.whole_copy = &mine;
            // Keeps the locked state from waiting out a longer default time.
            options.lock_wait = std::chrono::milliseconds(200);
            auto edited = edit_config_file(
                [](AppConfig& cfg) -> Status {
                    cfg.settings.zoom = 2.0f;
                    return {};
                },
                options);
            std::vector<std::string> notices = take_set_aside_notices();
            // The state is undone before the file is loaded again, so that a lock still held by
            // the guard cannot disturb the checks.
            guard.release();

            // A working link is a file that loads: it needs no copy.
            const bool written = (with_copy || c.state == testing::ConfigFileState::WorkingLink) &&
                                 (c.outcome == SaveOutcome::Written || c.outcome == SaveOutcome::WrittenSetAside);
            if (!written) {
                EXPECT_FALSE(edited.ok());
                // A refused edit must not create the file either, not even one with defaults.
                EXPECT_EQ(fs::exists(file()), existed);
                if (existed) {
                    EXPECT_EQ(read_text(file()), damaged) << "the file is left as it was";
                }
                EXPECT_TRUE(testing::config_set_asides().empty());
                EXPECT_TRUE(notices.empty());
                // A lock that could not be had is a distinct kind of error, so a caller can tell a
                // moment to retry from a file it must not touch.
                if (c.outcome == SaveOutcome::Busy) {
                    EXPECT_TRUE(is_state_file_busy(edited.error())) << edited.error().full();
                }
                continue;
            }
            ASSERT_TRUE(edited.ok()) << edited.error().full();
            AppConfig now = load_or_recover_config();
            // Both profiles are there although the edit touched only the zoom: over a gone or
            // damaged file they come from the whole copy.
            EXPECT_EQ(names_of(now), (std::vector<std::string>{"aaaaaaaa:A", "bbbbbbbb:B"}));
            EXPECT_EQ(names_of(edited.value()), names_of(now));
            EXPECT_FLOAT_EQ(now.settings.zoom, 2.0f);
            std::vector<fs::path> asides = testing::config_set_asides();
            if (c.outcome == SaveOutcome::WrittenSetAside) {
                ASSERT_EQ(asides.size(), 1u);
                EXPECT_EQ(read_text(asides[0]), damaged);
                ASSERT_EQ(notices.size(), 1u);
                EXPECT_NE(notices[0].find("set aside: " + asides[0].string()), std::string::npos) << notices[0];
            } else {
                EXPECT_TRUE(asides.empty());
                EXPECT_TRUE(notices.empty());
            }
        }
    }
}

// The edit of a writer holding its whole configuration, over each state of
// config.json: what is written, where, and what the writer is told. A
// config.json that is a link is read and written through it: the file it
// leads to is replaced in its own folder, the link stays, and config.lock
// stays beside config.json.
TEST_F(ConfigLoad, AnEditLandsWhereConfigJsonLeadsAndSaysWhatItDid) {
    using State = testing::ConfigFileState;
    // ConfigJson is a plain file in the config folder, LinkedFile the target of a link, and
    // Nowhere an edit that must fail without writing.
    enum class Where { ConfigJson, LinkedFile, Nowhere };
    const fs::path kept = testing::config_link_folder() / "config.json";
    struct Row {
        const char* what;
        State state;
        Where written;
        const char* told;  // "" for success; else how the failure begins
        bool set_aside;
    } rows[] = {
        {"missing", State::Missing, Where::ConfigJson, "", false},
        {"damaged", State::Truncated, Where::ConfigJson, "", true},
        {"newer", State::Newer, Where::Nowhere,
         "Settings cannot be saved because config.json cannot be loaded: The settings were written by a newer VORDA "
         "version (version 3).", false},
        {"locked", State::Locked, Where::Nowhere, "Cannot lock: ", false},
        {"a working link", State::WorkingLink, Where::LinkedFile, "", false},
        {"a link whose file is gone", State::DanglingLink, Where::LinkedFile, "", false},
        {"a link to a damaged file", State::LinkToDamaged, Where::LinkedFile, "", true},
        {"a link whose folder is gone", State::LinkFolderGone, Where::Nowhere, "Cannot write: ", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const fs::path& p : testing::config_set_asides()) fs::remove(p);
        // Removing a link removes only the link itself. Without this, the save below would go
        // through the previous round's link instead of making a plain file.
        fs::remove(file());
        (void)take_set_aside_notices();
        const AppConfig mine = config_with({linked_profile("aaaaaaaa", "A"), linked_profile("bbbbbbbb", "B")});
        ASSERT_TRUE(save_config(mine).ok());
        testing::ConfigFileStateGuard guard;
        guard.apply(r.state);
        // For a link the content is read from the file it leads to, if that exists. It is compared
        // later with the file set aside or left alone.
        const std::string damaged = read_text(fs::exists(kept) && fs::is_symlink(file()) ? kept : file());
        // The target is stored as written in the link, so the later comparison also notices a link
        // that was made again with another target.
        const std::optional<fs::path> link =
            fs::is_symlink(file()) ? std::optional<fs::path>(fs::read_symlink(file())) : std::nullopt;

        ConfigEditOptions options;
        options.whole_copy = &mine;
        options.lock_wait = std::chrono::milliseconds(100);
        auto edited = edit_config_file(
            [](AppConfig& cfg) -> Status {
                cfg.settings.zoom = 2.0f;
                return {};
            },
            options);
        std::vector<std::string> notices = take_set_aside_notices();
        EXPECT_EQ(fs::is_symlink(file()), link.has_value()) << "a link stays a link";
        if (link) EXPECT_EQ(fs::read_symlink(file()), *link);
        EXPECT_EQ(siblings("config.lock").size(), 1u);
        // Programs that reach the settings through config.json must all meet at one lock, so there
        // may be no second one in the linked folder.
        EXPECT_FALSE(fs::exists(testing::config_link_folder() / "config.lock"));

        if (r.written == Where::Nowhere) {
            ASSERT_FALSE(edited.ok());
            EXPECT_EQ(edited.error().full().rfind(r.told, 0), 0u) << edited.error().full();
            if (r.state == State::LinkFolderGone) {
                EXPECT_NE(edited.error().full().find("whose folder does not exist"), std::string::npos)
                    << edited.error().full();
                // The missing folder must not be created, since a link into nothing may mean that
                // its place is not available at the moment.
                EXPECT_FALSE(fs::exists(testing::config_link_folder().parent_path() / "gone"));
            } else {
                EXPECT_EQ(read_text(file()), damaged) << "left as it was";
            }
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_TRUE(edited.ok()) << edited.error().full();
        const fs::path at = r.written == Where::LinkedFile ? kept : file();
        EXPECT_EQ(fs::is_symlink(file()), r.written == Where::LinkedFile);
        // The linked file is loaded by its own path, which proves the content landed there and not
        // only that config.json reads well.
        auto reread = load_config(at, gale_profiles());
        ASSERT_TRUE(reread.ok());
        EXPECT_EQ(names_of(reread.value()), (std::vector<std::string>{"aaaaaaaa:A", "bbbbbbbb:B"}));
        EXPECT_FLOAT_EQ(reread.value().settings.zoom, 2.0f);
        EXPECT_EQ(names_of(edited.value()), names_of(reread.value()));
        std::vector<fs::path> asides = testing::config_set_asides();
        if (!r.set_aside) {
            EXPECT_TRUE(asides.empty());
            EXPECT_TRUE(notices.empty());
            continue;
        }
        // The damaged file is kept beside itself, where the link led, and named.
        ASSERT_EQ(asides.size(), 1u);
        // Setting aside is a rename within the target's own folder, so the kept file is found
        // beside the place it came from.
        EXPECT_EQ(asides[0].parent_path(), at.parent_path());
        EXPECT_EQ(read_text(asides[0]), damaged);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("set aside: " + asides[0].string()), std::string::npos) << notices[0];
    }
}

// The start-up load and the saveability check read through a link too: a
// working one is loaded as the file it leads to, one whose file is gone is
// a missing file (nothing is written), a damaged file behind one is set aside
// where it is and the link stays, and a save into a folder that is gone is
// refused before anything is made.
TEST_F(ConfigLoad, TheStartUpLoadAndTheSaveCheckFollowALink) {
    using State = testing::ConfigFileState;
    const fs::path kept = testing::config_link_folder() / "config.json";
    const AppConfig mine = config_with({linked_profile("aaaaaaaa", "A")});
    // The last two columns are independent: a link into a missing folder loads as plain defaults
    // with no problem reported, yet a save there is refused.
    struct Row {
        State state;
        size_t profiles;
        bool set_aside;
        bool saveable;
    } rows[] = {
        {State::WorkingLink, 1, false, true},
        {State::DanglingLink, 0, false, true},
        {State::LinkToDamaged, 0, true, true},
        {State::LinkFolderGone, 0, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.state));
        for (const fs::path& p : testing::config_set_asides()) fs::remove(p);
        fs::remove(file());
        ASSERT_TRUE(save_config(mine).ok());
        testing::ConfigFileStateGuard guard;
        guard.apply(r.state);
        // A dangling link has no target file before the load, and the load must not make one.
        const bool kept_existed = fs::exists(kept);

        AppConfig loaded = load_or_recover_config();
        EXPECT_FALSE(loaded.load_problem);
        // One profile means the linked file was really read; zero means the defaults were used.
        EXPECT_EQ(loaded.profiles.size(), r.profiles);
        EXPECT_TRUE(fs::is_symlink(file()));
        std::vector<fs::path> asides = testing::config_set_asides();
        if (r.set_aside) {
            ASSERT_EQ(asides.size(), 1u);
            EXPECT_EQ(asides[0].parent_path(), kept.parent_path());
            ASSERT_TRUE(loaded.set_aside_notice);
            EXPECT_NE(loaded.set_aside_notice->find("set aside: " + asides[0].string()), std::string::npos);
            // The damaged target was moved and not replaced: the load leaves writing the new file
            // to a later save.
            EXPECT_FALSE(fs::exists(kept));
        } else {
            EXPECT_TRUE(asides.empty());
            EXPECT_FALSE(loaded.set_aside_notice);
            EXPECT_EQ(fs::exists(kept), kept_existed) << "the load writes nothing";
        }

        Status check = check_config_saveable(std::chrono::milliseconds(100));
        EXPECT_EQ(check.ok(), r.saveable) << (check.ok() ? std::string() : check.error().full());
        if (!r.saveable) {
            // The check gives the reason that a save would give, so the user can be told before
            // making changes.
            EXPECT_NE(check.error().full().find("whose folder does not exist"), std::string::npos);
            EXPECT_FALSE(fs::exists(kept.parent_path().parent_path() / "gone"));
        }
    }
}

// A wait for a state file's lock is told to the listener once, with the
// guarded file's name, when it has lasted the notice's time; a short wait,
// or one without a listener, is told to nobody.
TEST_F(ConfigLoad, ALongWaitForAStateFileLockIsToldOnce) {
    ASSERT_TRUE(save_config(default_config()).ok());
    std::vector<std::string> told;
    // The listener keeps a reference to told and stays registered until it is replaced, so it has
    // to be removed before told goes out of scope.
    set_state_lock_wait_listener([&](const std::string& name) { told.push_back(name); });
    // An empty guarded path leaves the name to be worked out from the lock file, which gives
    // config.json. A path passed by the caller takes precedence, as credentials.json shows.
    struct Row {
        const char* what;
        bool instant_clock;  // the notice's time passes at once
        fs::path guarded;
        std::vector<std::string> expected;
    } rows[] = {
        {"a short wait", false, {}, {}},
        {"a long wait", true, {}, {"config.json"}},
        {"a long wait for a file named by the caller", true, home.config() / "credentials.json", {"credentials.json"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        told.clear();
        // The third function returns at once instead of waiting, so the time measured for the
        // notice is used up immediately while the lock is really held for 150 milliseconds.
        if (r.instant_clock) set_clock_seam_for_testing(ClockSeam{{}, {}, [](std::chrono::nanoseconds) {}});
        {
            testing::ConfigFileStateGuard guard;
            // The guard gives up the lock after 150 milliseconds, so the wait below ends with the
            // lock and not with a timeout.
            guard.apply(testing::ConfigFileState::Locked, std::chrono::milliseconds(150));
            auto lock = lock_state_file(state_lock_path(file()), r.guarded);
            ASSERT_TRUE(lock.ok()) << lock.error().full();
        }
        // The seam is global, so it is put back before the next row, which may need the real
        // clock.
        set_clock_seam_for_testing({});
        EXPECT_EQ(told, r.expected);
    }
    set_state_lock_wait_listener({});
    told.clear();
    // Repeats the long wait after the listener is gone; nothing may reach told, and the lock must
    // still be obtained.
    set_clock_seam_for_testing(ClockSeam{{}, {}, [](std::chrono::nanoseconds) {}});
    {
        testing::ConfigFileStateGuard guard;
        guard.apply(testing::ConfigFileState::Locked, std::chrono::milliseconds(150));
        ASSERT_TRUE(lock_state_file(state_lock_path(file())).ok());
    }
    set_clock_seam_for_testing({});
    EXPECT_TRUE(told.empty()) << "the library says nothing by itself";
}

// The migration's rewrite and the saveability check are changes of the file
// too: neither runs while another program holds config.lock.
TEST_F(ConfigLoad, TheVersionOneRewriteAndTheSaveCheckWaitForTheLock) {
    // There is no version key, so loading this would normally rewrite the file in the new format.
    const std::string v1 = R"({"pack_name": "Old", "target_dir": "/srv/old"})";
    write_text(file(), v1);
    testing::ConfigFileStateGuard guard;
    guard.apply(testing::ConfigFileState::Locked);
    auto loaded = load_config(file(), gale_profiles());
    ASSERT_TRUE(loaded.ok());
    // The load does not depend on the rewrite: the migrated profile can be used in memory and the
    // file is left for a later chance.
    EXPECT_EQ(loaded.value().profiles.size(), 1u) << "the migrated configuration is still returned";
    EXPECT_EQ(read_text(file()), v1) << "not rewritten while another holds the lock";
    // Only 50 milliseconds are allowed because the guard keeps the lock until it is released
    // below.
    auto check = check_config_saveable(std::chrono::milliseconds(50));
    ASSERT_FALSE(check.ok());
    EXPECT_TRUE(is_state_file_busy(check.error()));
    EXPECT_EQ(read_text(file()), v1);
    guard.release();

    // The check does more than look: with the lock free it carries out the migration that the
    // earlier load had to leave undone.
    ASSERT_TRUE(check_config_saveable(std::chrono::milliseconds(50)).ok());
    EXPECT_NE(read_text(file()).find("\"version\": 2"), std::string::npos) << "migrated under the lock";
}

}  // namespace
}  // namespace vorda

// A fake forge of either kind with an owner, a token, a modpack repository and
// profile folders to publish from and update into.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "auth/credentials.hpp"
#include "fakes/fake_forge.hpp"
#include "lib/fsutil.hpp"
#include "remote/remote.hpp"
#include "scan/scan.hpp"
#include "support/temp_home.hpp"
#include "support/sync_test_util.hpp"

namespace vorda::testing {

inline std::string sha_of(const std::string& s) { return to_hex(sha256_digest(s)); }

// Every regular file of a profile's synced area with its bytes.
inline std::map<std::string, std::string> synced_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const char* name : kSyncedRootFiles)
        if (fs::is_regular_file(fs::symlink_status(root / name))) out[name] = read_text(root / name);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root / "BepInEx"))) return out;
    for (auto it = fs::recursive_directory_iterator(root / "BepInEx", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && !it->is_symlink())
            out[fs::relative(it->path(), root).generic_string()] = read_text(it->path());
    }
    return out;
}

// The paths whose bytes differ between two trees (empty when equal), so that
// a failure names files instead of printing their contents.
inline std::string tree_difference(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end()) out += "only left: " + k + "\n";
        else if (it->second != v) out += "differs: " + k + "\n";
    }
    for (const auto& [k, v] : b)
        if (!a.count(k)) out += "only right: " + k + "\n";
    return out;
}

class SyncForgeTest : public ::testing::TestWithParam<fakes::ForgeKind> {
protected:
    void SetUp() override {
        start_forge();
        if (HasFatalFailure()) return;
        store = TokenStore::in_config_dir();
        auto lock = lock_credentials_store(store);
        ASSERT_TRUE(lock.ok());
        Credentials c;
        c.server = fake->url();
        c.kind = AuthKind::Token;
        c.access = "tok-owner";
        c.login = "owner";
        c.server_kind = gitlab() ? ServerKind::GitLab : ServerKind::Forgejo;
        ASSERT_TRUE(save_credentials(store, c).ok());
    }

    // The fake of the test's kind, with the owner, the owner's token and the
    // repository "pack"; the token is not saved as a login.
    void start_forge() {
        fake = gitlab() ? fakes::make_fake_gitlab() : fakes::make_fake_forgejo();
        ASSERT_TRUE(fake->start());
        fake->add_user("owner", "Owner O");
        fake->add_token("tok-owner", "owner");
        fake->add_repo("owner", "pack");
    }

    bool gitlab() const { return GetParam() == fakes::ForgeKind::GitLab; }
    std::string scope() const { return gitlab() ? "owner/pack" : "owner"; }

    RemoteConfig remote() const {
        RemoteConfig r = new_remote_config(fake->url(), "owner", "pack");
        r.kind = gitlab() ? ServerKind::GitLab : ServerKind::Forgejo;
        return r;
    }
    ForgeClient owner_client() const { return forge_client_with_token(remote(), std::string_view("tok-owner")); }

    Profile profile(const std::string& id, Role role, const std::string& folder) {
        Profile p;
        p.id = id;
        p.name = folder;
        p.kind = ProfileKind::folder();
        p.path = home.root() / folder;
        std::filesystem::create_directories(p.path);
        Link l;
        l.remote = remote();
        l.role = role;
        if (role == Role::Owner) l.pack = "Crew Pack";
        p.link = l;
        return p;
    }

    // A small but real profile: the loader, two mods, configs and doorstop files.
    void seed_owner_files(const std::filesystem::path& root) {
        write_text(root / "winhttp.dll", "doorstop dll");
        write_text(root / "doorstop_config.ini", "[General]\nenabled=true\n");
        write_text(root / "BepInEx/core/BepInEx.dll", std::string(200000, 'B'));
        write_text(root / "BepInEx/plugins/Team-One/one.dll", "one v1");
        write_text(root / "BepInEx/plugins/Team-One/assets/one.bundle", std::string(300000, '1'));
        write_text(root / "BepInEx/plugins/Team-Two/two.dll", "two v1");
        write_text(root / "BepInEx/config/one.cfg", "speed = 1\n");
        write_text(root / "BepInEx/config/copy-a.cfg", "shared");
        write_text(root / "BepInEx/config/copy-b.cfg", "shared");
        write_text(root / "BepInEx/LogOutput.log", "never published");
    }

    TempHome home;
    std::unique_ptr<fakes::FakeForge> fake;
    TokenStore store;
    ProgressLog log;
};

inline std::string kind_name(const ::testing::TestParamInfo<fakes::ForgeKind>& info) {
    return info.param == fakes::ForgeKind::GitLab ? "GitLab" : "Forgejo";
}

}  // namespace vorda::testing

// The Mods page and Mod browser over fixture states, shared by their draw
// tests and the mod screens' benchmark: one selected profile with a folder,
// the application state, the page states and the jobs, a full-window page
// for the headless harness, and installed-mod lists of any length.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/jobs/jobs.hpp"
#include "gui/shell/app.hpp"
#include "support/temp_home.hpp"
#include "ts/client.hpp"

namespace vorda::test {

// Draws `body` inside one undecorated window over the whole display.
inline void full_window(const std::function<void()>& body) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    body();
    ImGui::End();
}

inline InstalledMod installed_mod(std::string ns, std::string name, std::string version,
                                  std::vector<std::string> deps, uint64_t size = 2048) {
    InstalledMod im;
    im.mod = new_mod_ref(std::move(ns), std::move(name), std::move(version));
    im.dependencies = std::move(deps);
    im.size = size;
    return im;
}

// `n` mods "Team{i}-Mod_{i}-1.0.0", each depending on two others of them.
inline std::vector<InstalledMod> many_installed_mods(int n) {
    std::vector<InstalledMod> mods;
    mods.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        InstalledMod m = installed_mod(fmt::format("Team{}", i), fmt::format("Mod_{}", i), "1.0.0",
                                       {fmt::format("Team{0}-Mod_{0}-1.0.0", (i + 1) % n),
                                        fmt::format("Team{0}-Mod_{0}-1.0.0", (i + 7) % n)},
                                       10000 + static_cast<uint64_t>(i));
        m.description = fmt::format("Installed mod number {}", i);
        mods.push_back(std::move(m));
    }
    return mods;
}

struct ModsPageFixture {
    vorda::testing::TempHome home;
    AppState s;
    PageStates pages;
    Jobs jobs;
    Profile profile;

    // The Mods page of the profile shows `scan` as freshly scanned, so no
    // scan task starts while it is drawn. Nothing listens at the
    // Thunderstore address, icon downloads included: a job that reaches the
    // network fails fast.
    explicit ModsPageFixture(std::vector<InstalledMod> scan) {
        s.ts = std::make_shared<TsClient>(new_http_agent("http://127.0.0.1:9", std::nullopt));
        s.ts->icon_origin = "http://127.0.0.1:9";
        profile.id = "0000abcd";
        profile.name = "Mine";
        profile.path = home.root() / "profile";
        std::filesystem::create_directories(profile.path / "BepInEx" / "config");
        std::filesystem::create_directories(profile.path / "BepInEx" / "plugins");
        s.config.profiles.push_back(profile);
        s.config.active_profile = profile.id;
        pages.mods.profile_key = profile.id;
        pages.mods.scan = std::move(scan);
        pages.mods.config_files = std::vector<ConfigFileEntry>{};
    }

    // The jobs a draw started run on detached threads; wait for them, so
    // none is still running while the process tears down.
    ~ModsPageFixture() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (live_job_threads() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ModsPageFixture(const ModsPageFixture&) = delete;
    ModsPageFixture& operator=(const ModsPageFixture&) = delete;
};

}  // namespace vorda::test

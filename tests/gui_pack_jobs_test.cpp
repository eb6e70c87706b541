// The modpack pages driven through the window as a user would, against fake
// Forgejo and GitLab servers: the owner logs in with a token, creates the
// modpack, reviews and pushes it and makes an invite; a friend pastes the
// invite, joins into a new profile and updates; the owner pushes again, the
// friend sees the changes and updates; the History page lists both versions,
// shows one's changes and rolls back. The files on disk are compared each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <imgui.h>

#include "config/config.hpp"
#include "gui/history/history_page.hpp"
#include "gui/jobs/pack_jobs.hpp"
#include "gui/join/join_page.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/closing.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/item_hooks.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/publish/publish_page.hpp"
#include "gui/update/update_page.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "lib/translations.hpp"
#include "manifest/manifest.hpp"
#include "push/history.hpp"
#include "push/discord.hpp"
#include "fakes/fake_discord.hpp"
#include "support/gui_harness.hpp"
#include "support/page_draw.hpp"
#include "support/sync_forge_fixture.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using namespace vorda::testing;
using Clock = std::chrono::steady_clock;

// The owner logs in through the page: the forge is seeded, no login saved.
class PackPages : public SyncForgeTest {
protected:
    void SetUp() override {
        start_forge();
        ASSERT_FALSE(HasFatalFailure());
        clear_server_kind_cache_for_testing();

        owner_dir = home.root() / "owner-profile";
        seed_files(owner_dir);
        // The program's own releases live on the same forge.
        fake->add_user("pelmark");
        fake->add_repo("pelmark", "vorda");
        fake->add_release("pelmark", "vorda", fakes::FakeRelease{"v1.3.0", "Spring release"});
        AppConfig config;
        config.settings.update_repo = fake->url() + "/pelmark/vorda";
        Profile owner;
        owner.id = "0000000a";
        owner.name = "Crew Pack";
        owner.kind = ProfileKind::folder();
        owner.path = owner_dir;
        config.profiles.push_back(owner);
        config.active_profile = owner.id;
        ASSERT_TRUE(save_config(config).ok());
        app = std::make_unique<GuiApp>();
        app->state = new_app_state(load_or_recover_config());
    }
    void TearDown() override {
        // Jobs that still run hold only their own copies; let them end first.
        wait_until([&] { return !app->jobs.operation && app->jobs.tasks.empty(); }, "jobs to end", false);
    }

    static void seed_files(const fs::path& root) {
        write_text(root / "winhttp.dll", "doorstop dll");
        write_text(root / "doorstop_config.ini", "[General]\nenabled=true\n");
        write_text(root / "BepInEx/core/BepInEx.dll", std::string(50000, 'B'));
        write_text(root / "BepInEx/plugins/Team-One/manifest.json", R"({"name":"One","version_number":"1.0.0"})");
        write_text(root / "BepInEx/plugins/Team-One/one.dll", "one v1");
        write_text(root / "BepInEx/config/one.cfg", "speed = 1\n");
    }

    // One frame's drawing, with the clock read as it is drawn.
    void draw() {
        FrameInput in;
        in.now = Clock::now();
        in.local_now = local_now();
        update_frame(*app, in);
    }
    void frame() {
        ui.frame([&] { draw(); });
    }

    // Frames until the condition holds (jobs run on their own threads).
    void wait_until(const std::function<bool()>& done, const std::string& what, bool must = true) {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (Clock::now() > deadline) {
                if (must) FAIL() << "timed out waiting for " << what << "\nstatus: " << app->state.status.value_or("")
                                 << "\nerror: " << app->state.error.value_or("") << "\nscreen:\n" << ui.text();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            frame();
        }
        frame();
    }
    void settle() {
        wait_until([&] { return !app->jobs.operation && app->jobs.tasks.empty(); }, "jobs to finish");
    }

    // The item whose whole label (with its "##" id) is `label`.
    std::optional<RecordedItem> item(const std::string& label) {
        for (const auto& it : recorded_items())
            if (it.label == label) return it;
        return ui.item(label);
    }
    void click(const std::string& label) {
        frame();
        auto it = item(label);
        ASSERT_TRUE(it) << "no item " << label << "\nscreen:\n" << ui.text();
        ui.click_at(ImVec2((it->min.x + it->max.x) / 2, (it->min.y + it->max.y) / 2), [&] { draw(); });
    }
    void type_into(const std::string& label, const std::string& text) {
        click(label);
        // Select what the field holds, so the typed text replaces it.
        ui.press_key(ImGuiKey_A, [&] { draw(); }, /*with_ctrl=*/true);
        ImGuiIO& io = ImGui::GetIO();
        io.AddInputCharactersUTF8(text.c_str());
        frame();
        frame();
    }
    void show(Page p) {
        app->state.page = p;
        frame();
    }
    void select(const std::string& id) {
        ASSERT_TRUE(switch_profile(app->state, id));
        frame();
    }

    std::map<std::string, std::string> published(const fs::path& root) {
        auto t = synced_tree(root);
        t.erase("BepInEx/LogOutput.log");
        return t;
    }

    fs::path owner_dir;
    std::unique_ptr<GuiApp> app;
    test::GuiHarness ui{ImVec2(1400, 2400)};
};

INSTANTIATE_TEST_SUITE_P(Kinds, PackPages, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab),
                         kind_name);

TEST_P(PackPages, OwnerPublishesFriendJoinsAndUpdatesHistoryRollsBack) {
    AppState& s = app->state;
    PageStates& pages = app->pages;

    // ---- The first draw of the Update page asks for a newer program release.
    show(Page::Update);
    wait_until([&] { return pages.update.new_release.has_value(); }, "the new-release notice");
    EXPECT_TRUE(ui.shows("New VORDA version: 1.3.0 (Spring release)")) << ui.text();
    EXPECT_EQ(pages.update.new_release->url, fake->url() + (gitlab() ? "/pelmark/vorda/-/releases/v1.3.0"
                                                                     : "/pelmark/vorda/releases/tag/v1.3.0"));
    click("Later");
    frame();
    EXPECT_FALSE(ui.shows("New VORDA version: 1.3.0 (Spring release)"));
    EXPECT_TRUE(ui.shows("This profile is not linked to a modpack"));

    // ---- Owner: token login, create the modpack, review, push, invite.
    show(Page::Publish);
    type_into("##publish-server", fake->url());
    click("📋 Paste a token");
    if (gitlab()) wait_until([&] { return pages.publish.login.kind.has_value(); }, "server kind");
    EXPECT_TRUE(ui.shows(gitlab() ? "Access tokens" : "Settings / Applications")) << ui.text();
    EXPECT_EQ(ui.shows("It will appear as \"tea\""), !gitlab());
    type_into("##login-token", "tok-owner");
    click("Save");
    EXPECT_TRUE(pages.publish.login.token_text.empty());
    settle();
    ASSERT_TRUE(ui.shows("Logged in: owner")) << s.error.value_or("") << ui.text();
    EXPECT_EQ(pages.publish.repo, "crew-pack");
    click("Create a new modpack##publish-setup");
    settle();
    ASSERT_TRUE(s.status && s.status->rfind("Created and linked: ", 0) == 0) << s.error.value_or("");
    ASSERT_TRUE(fake->has_repo("owner", "crew-pack"));
    ASSERT_TRUE(s.config.profiles[0].link);
    EXPECT_EQ(s.config.profiles[0].link->role, Role::Owner);

    // The push block's fields follow their labels, as in the repository form,
    // instead of starting half a page away.
    frame();
    auto review = item("🔄 Review changes");
    auto pack_field = item("##push-pack");
    auto description_field = item("##push-description");
    ASSERT_TRUE(review && pack_field && description_field) << ui.text();
    EXPECT_LT(pack_field->min.x - review->min.x, 200.0f);
    EXPECT_GT(pack_field->min.x - review->min.x, 60.0f) << "the label column holds \"Modpack neve:\"";
    EXPECT_FLOAT_EQ(pack_field->min.x, description_field->min.x);

    click("🔄 Review changes");
    settle();
    ASSERT_TRUE(ui.shows("No published version yet – this will be the first.")) << s.error.value_or("") << ui.text();
    type_into("##push-note", "First version");
    click("⬆ Push");
    settle();
    ASSERT_TRUE(s.status && s.status->rfind("Published: ", 0) == 0) << s.error.value_or("");
    const std::string v1 = *s.config.profiles[0].link->installed_version;
    click("Create invite code");
    click("📋 Copy");
    std::string invite = ImGui::GetClipboardText();
    ASSERT_EQ(invite.rfind("brevik1:", 0), 0u);

    // ---- Friend: paste, preview, join into a new profile, update.
    show(Page::Join);
    type_into("##join-invite", invite);
    wait_until([&] { return std::holds_alternative<InvitePreview>(pages.join.preview); }, "the invite preview");
    EXPECT_TRUE(ui.shows("Version: " + v1)) << ui.text();
    // A profile of that name exists (the owner's), so the preset is numbered.
    EXPECT_EQ(pages.join.new_profile_name, "Crew Pack (2)");
    EXPECT_TRUE(ui.shows("You already joined this modpack: Crew Pack"));
    click("Join##join-go");
    ASSERT_EQ(s.config.profiles.size(), 2u) << s.error.value_or("");
    const Profile friend_profile = s.config.profiles[1];
    EXPECT_EQ(s.config.active_profile, friend_profile.id);
    EXPECT_EQ(s.page, Page::Update);
    settle();
    wait_until([&] { return s.pack_status.count(friend_profile.id) > 0; }, "the friend's check");
    EXPECT_TRUE(ui.shows("⬇ Update now")) << ui.text();
    click("⬇ Update now");
    settle();
    ASSERT_TRUE(s.status && s.status->rfind("Done: ", 0) == 0) << s.error.value_or("");
    EXPECT_EQ(tree_difference(published(owner_dir), published(friend_profile.path)), "");
    EXPECT_EQ(s.config.find_profile(friend_profile.id)->link->installed_version, v1);

    // ---- Owner pushes a change; the friend sees it and updates.
    select("0000000a");
    show(Page::Publish);
    write_text(owner_dir / "BepInEx/plugins/Team-Two/manifest.json", R"({"name":"Two","version_number":"2.0.0"})");
    write_text(owner_dir / "BepInEx/plugins/Team-Two/two.dll", "two v2");
    write_text(owner_dir / "BepInEx/config/one.cfg", "speed = 2\n");
    click("🔄 Review changes");
    settle();
    ASSERT_TRUE(ui.shows("Latest version: " + v1)) << s.error.value_or("") << ui.text();
    type_into("##push-note", "Second version");
    click("⬆ Push");
    settle();
    ASSERT_TRUE(s.status && s.status->rfind("Published: ", 0) == 0) << s.error.value_or("");
    const std::string v2 = *s.config.find_profile("0000000a")->link->installed_version;
    ASSERT_NE(v1, v2);

    select(friend_profile.id);
    show(Page::Update);
    settle();
    click("🔄 Verify");
    settle();
    ASSERT_TRUE(s.pack_status.count(friend_profile.id));
    EXPECT_EQ(s.pack_status[friend_profile.id]->manifest.version, v2);
    EXPECT_TRUE(ui.shows("Mods (1)")) << ui.text();
    EXPECT_TRUE(ui.shows("Team-Two-2.0.0")) << ui.text();
    click("⬇ Update now");
    settle();
    ASSERT_TRUE(s.status && s.status->rfind("Done: ", 0) == 0) << s.error.value_or("");
    EXPECT_EQ(tree_difference(published(owner_dir), published(friend_profile.path)), "");

    // ---- History: both versions, one version's changes, a rollback.
    select("0000000a");
    show(Page::History);
    wait_until([&] { return pages.history.loaded_page == 1; }, "the history");
    ASSERT_EQ(pages.history.entries.size(), 2u) << ui.text();
    const HistoryEntry newest = pages.history.entries[0];
    const HistoryEntry older = pages.history.entries[1];
    auto header_of = [&](const HistoryEntry& e) {
        return format_local_datetime(e.date) + "   " + history_title(e.message).title + "###section";
    };
    click(header_of(newest));
    wait_until([&] {
        auto it = pages.history.details.find(newest.sha);
        return it != pages.history.details.end() && !std::holds_alternative<DetailsLoading>(it->second);
    }, "the newest version's details");
    EXPECT_TRUE(ui.shows("Version: " + v2)) << ui.text();
    EXPECT_TRUE(ui.shows("+ Team-Two-2.0.0")) << ui.text();
    EXPECT_TRUE(ui.shows("This is the latest version."));
    click(header_of(older));
    wait_until([&] {
        auto it = pages.history.details.find(older.sha);
        return it != pages.history.details.end() && !std::holds_alternative<DetailsLoading>(it->second);
    }, "the older version's details");
    frame();
    click("Roll back to this version");
    ASSERT_TRUE(pages.history.confirm_open);
    click("Rollback");
    settle();
    ASSERT_TRUE(s.status && s.status->find("is the latest again") != std::string::npos) << s.error.value_or("");
    wait_until([&] { return pages.history.loaded_page == 1 && pages.history.entries.size() == 3; }, "the new history");
    auto latest = fake->file_content("owner", "crew-pack", "main", "manifest.json");
    ASSERT_TRUE(latest);
    EXPECT_NE(latest->find("Rollback: " + v1), std::string::npos);
}

// The desktop's Cancel pressed while the forge holds the answer to the
// commit: the version is made, so the Push ends as a publish does, recorded
// as the installed version and announced on Discord.
class PushCancel : public SyncForgeTest {};
INSTANTIATE_TEST_SUITE_P(Kinds, PushCancel, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab),
                         kind_name);

TEST_P(PushCancel, ACancelAfterTheCommitWasSentEndsAsAPublish) {
    fakes::FakeDiscord discord;
    discord.add_webhook("123", "tok");
    ASSERT_TRUE(discord.start());
    set_discord_base_for_testing(discord.url());
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    ASSERT_TRUE(set_webhook_url(owner.id, std::string("https://discord.com/api/webhooks/123/tok")).ok());
    AppConfig config;
    config.profiles.push_back(owner);
    config.active_profile = owner.id;
    ASSERT_TRUE(save_config(config).ok());
    GuiApp app;
    app.state = new_app_state(load_or_recover_config());

    auto review = review_push(owner_client(), owner, no_progress(), make_cancel_flag());
    ASSERT_TRUE(review.ok()) << review.error().full();
    const std::string write_path = gitlab() ? "/repository/commits" : "/contents/manifest.json";
    std::atomic<bool> commit_arrived{false};
    fake->before_next("POST", write_path, [&] { commit_arrived = true; });
    fake->answer_late_next("POST", write_path, 1500);
    ASSERT_TRUE(start_op_push(app.jobs, store.path, remote(), std::nullopt, owner,
                              std::make_shared<const PushReview>(std::move(review).value()), "Crew Pack", "First",
                              owner.id));
    bool pressed = false;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (app.jobs.operation && Clock::now() < deadline) {
        if (commit_arrived && !pressed) {
            // The window's Cancel button.
            app.jobs.operation->cancel->store(true);
            pressed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        poll_operation(app.jobs, app.state, app.pages);
    }
    set_discord_base_for_testing(std::nullopt);
    ASSERT_TRUE(pressed) << "the commit never reached the forge";
    ASSERT_FALSE(app.jobs.operation) << "the push did not end";

    auto head = fetch_current_manifest(owner_client());
    ASSERT_TRUE(head.ok() && *head);
    const std::string version = (*head)->manifest.version;
    EXPECT_FALSE(app.state.error) << *app.state.error;
    ASSERT_TRUE(app.state.status);
    EXPECT_EQ(app.state.status->rfind("Published: " + version + " – ", 0), 0u) << *app.state.status;
    EXPECT_NE(app.state.status->find("announced on Discord"), std::string::npos) << *app.state.status;
    const AppConfig after = load_or_recover_config();
    const Profile* saved = after.find_profile(owner.id);
    ASSERT_TRUE(saved && saved->link);
    EXPECT_EQ(saved->link->installed_version, version);
    EXPECT_EQ(discord.posts().size(), 1u);

    // A publish whose record was lost (the window closed before its answer):
    // the next Push finds the content on the server and records its version.
    AppConfig lost = after;
    lost.find_profile(owner.id)->link->installed_version.reset();
    ASSERT_TRUE(save_config(lost).ok());
    app.state = new_app_state(load_or_recover_config());
    auto again = review_push(owner_client(), owner, no_progress(), make_cancel_flag());
    ASSERT_TRUE(again.ok()) << again.error().full();
    ASSERT_TRUE(start_op_push(app.jobs, store.path, remote(), std::nullopt, owner,
                              std::make_shared<const PushReview>(std::move(again).value()), "Crew Pack", "", owner.id));
    deadline = Clock::now() + std::chrono::seconds(60);
    while (app.jobs.operation && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        poll_operation(app.jobs, app.state, app.pages);
    }
    ASSERT_FALSE(app.jobs.operation);
    EXPECT_EQ(app.state.status.value_or(""), "No changes since the last push.") << app.state.error.value_or("");
    const AppConfig recorded = load_or_recover_config();
    EXPECT_EQ(recorded.find_profile(owner.id)->link->installed_version, version);
    EXPECT_EQ(discord.posts().size(), 1u);
}

// A commit that the forge made while the proxy in front of it answered its
// own 504 page: the window's Push ends as a publish, recorded and announced.
TEST_P(PushCancel, ACommitAnsweredByTheProxysTimeoutIsAPublishWhenTheServerMadeIt) {
    fakes::FakeDiscord discord;
    discord.add_webhook("123", "tok");
    ASSERT_TRUE(discord.start());
    set_discord_base_for_testing(discord.url());
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    ASSERT_TRUE(set_webhook_url(owner.id, std::string("https://discord.com/api/webhooks/123/tok")).ok());
    AppConfig config;
    config.profiles.push_back(owner);
    config.active_profile = owner.id;
    ASSERT_TRUE(save_config(config).ok());
    GuiApp app;
    app.state = new_app_state(load_or_recover_config());

    auto review = review_push(owner_client(), owner, no_progress(), make_cancel_flag());
    ASSERT_TRUE(review.ok()) << review.error().full();
    fake->proxy_next("POST", gitlab() ? "/repository/commits" : "/contents/manifest.json", true,
                     fakes::proxy_gateway_timeout());
    ASSERT_TRUE(start_op_push(app.jobs, store.path, remote(), std::nullopt, owner,
                              std::make_shared<const PushReview>(std::move(review).value()), "Crew Pack", "First",
                              owner.id));
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (app.jobs.operation && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        poll_operation(app.jobs, app.state, app.pages);
    }
    set_discord_base_for_testing(std::nullopt);
    ASSERT_FALSE(app.jobs.operation) << "the push did not end";
    auto head = fetch_current_manifest(owner_client());
    ASSERT_TRUE(head.ok() && *head);
    const std::string version = (*head)->manifest.version;
    EXPECT_FALSE(app.state.error) << *app.state.error;
    EXPECT_EQ(app.state.status.value_or("").rfind("Published: " + version + " – ", 0), 0u)
        << app.state.status.value_or("");
    EXPECT_NE(app.state.status.value_or("").find("announced on Discord"), std::string::npos);
    EXPECT_EQ(load_or_recover_config().find_profile(owner.id)->link->installed_version, version);
    EXPECT_EQ(discord.posts().size(), 1u);
}

// A window closed while a Rollback runs: a close that comes while the forge
// holds the answer to the rollback's commit waits in its dialog until the
// rollback has ended and said so; one that comes before the commit ends the
// rollback there, and no version is made behind the closed window.
class RollbackClose : public SyncForgeTest {
protected:
    // Commits a version of the modpack holding one file with these bytes.
    void publish_version(const std::string& message, const std::string& bytes) {
        auto state = fetch_current_manifest(owner_client());
        ASSERT_TRUE(state.ok()) << state.error().full();
        Manifest m = new_pack_manifest("Crew Pack", message, {}, {FileEntry{"BepInEx/config/a.cfg", sha_of(bytes), bytes.size()}});
        m.version = pack_version_now(*state ? std::optional<std::string_view>((*state)->manifest.version) : std::nullopt);
        auto sent = upload_manifest(owner_client(), m,
                                    *state ? UploadBase::handle((*state)->handle) : UploadBase::no_manifest());
        ASSERT_TRUE(sent.ok() && *sent) << (sent.ok() ? "nothing committed" : sent.error().full());
    }
    size_t versions() {
        auto page = fetch_history_page(owner_client(), 1, 20);
        return page.ok() ? page->entries.size() : 0;
    }
};
INSTANTIATE_TEST_SUITE_P(Kinds, RollbackClose, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab),
                         kind_name);

TEST_P(RollbackClose, AClosingWindowWaitsForTheCommitAndCancelsARollbackBeforeIt) {
    publish_version("first", "one");
    publish_version("second", "two");
    Profile owner = profile("0000000a", Role::Owner, "owner");
    AppConfig config;
    config.profiles.push_back(owner);
    config.active_profile = owner.id;
    ASSERT_TRUE(save_config(config).ok());

    const std::string commit_method = gitlab() ? "POST" : "PUT";
    const std::string commit_path = gitlab() ? "/repository/commits" : "/contents/manifest.json";
    for (bool at_commit : {true, false}) {
        SCOPED_TRACE(at_commit ? "the commit held" : "a read before the commit held");
        GuiApp app;
        app.state = new_app_state(load_or_recover_config());
        // The version before the head: its content is another than the head's.
        auto history = fetch_history_page(owner_client(), 1, 20);
        ASSERT_TRUE(history.ok() && history->entries.size() >= 2u);
        const std::string older = history->entries[1].sha;
        const size_t before = history->entries.size();
        fake->clear_requests();
        // The forge holds the request until the test lets it go.
        auto arrived = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto hold = [arrived, release] {
            arrived->store(true);
            auto until = Clock::now() + std::chrono::seconds(60);
            while (!release->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        if (at_commit) fake->before_next(commit_method, commit_path, hold);
        else fake->before_next("GET", gitlab() ? "/api/v4/user" : "/api/v1/user", hold);
        ASSERT_TRUE(start_op_rollback(app.jobs, older, store.path, remote(), owner.id));
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!arrived->load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(arrived->load()) << "the request never reached the forge";

        const bool closed_at_once = ask_to_close(app);
        if (at_commit) {
            EXPECT_FALSE(closed_at_once) << "the window closed while the commit was awaited";
            EXPECT_EQ(app.state.closing, ClosingStep::Waiting);
            ASSERT_TRUE(close_pending(app).operation);
            EXPECT_TRUE(close_pending(app).operation->sent);
        } else {
            EXPECT_TRUE(closed_at_once) << "nothing was sent yet: the window closes";
        }
        release->store(true);
        deadline = Clock::now() + std::chrono::seconds(60);
        while ((app.jobs.operation || !closing_done(app.state)) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            poll_operation(app.jobs, app.state, app.pages);
            if (at_commit && app.jobs.operation) EXPECT_FALSE(closing_done(app.state)) << "closed before it ended";
            follow_closing(app);
        }
        ASSERT_FALSE(app.jobs.operation) << "the rollback did not end";
        EXPECT_TRUE(closing_done(app.state));
        if (at_commit) {
            EXPECT_FALSE(app.state.error) << *app.state.error;
            EXPECT_NE(app.state.status.value_or("").find("is the latest again"), std::string::npos)
                << app.state.status.value_or("");
            EXPECT_EQ(versions(), before + 1);
            auto head = fetch_current_manifest(owner_client());
            ASSERT_TRUE(head.ok() && *head);
            EXPECT_EQ((*head)->manifest.message.rfind("Rollback: ", 0), 0u) << (*head)->manifest.message;
        } else {
            EXPECT_EQ(versions(), before) << "a version was made after the window closed";
            EXPECT_EQ(fake->count_requests(commit_method, commit_path), 0u);
        }
    }
}

// A window closed while a profile is linked to its modpack. A close that
// comes before the topic of an existing repo is sent ends the setup there:
// the topic is never set behind the closed window. One that comes while the
// forge holds the creation of a new repo, or the topic, waits until the job
// has ended and the link is recorded. A repo made on the server is never
// left unlinked by a close, even after a Cancel pressed while its creation
// was on its way: the topic, refused at the creation, is then left for the
// next link, and the close still waits for the link.
class PublishSetupClose : public SyncForgeTest {};
INSTANTIATE_TEST_SUITE_P(Kinds, PublishSetupClose,
                         ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab), kind_name);

TEST_P(PublishSetupClose, AClosingWindowWaitsForARequestSentAndEndsTheSetupBeforeOne) {
    const std::string repo_path = gitlab() ? "/api/v4/projects/owner%2F" : "/api/v1/repos/owner/";
    auto topic_path = [&](const std::string& repo) {
        return gitlab() ? "/api/v4/projects/owner%2F" + repo : std::string("/topics/brevik-modpack");
    };
    const std::string creation_path = gitlab() ? "/api/v4/projects" : "/api/v1/user/repos";
    struct Case {
        const char* what;
        bool create;
        std::string repo;
        std::string method, held;  // the request the forge holds until the close has come
        bool waits;                // the close waits for the setup's end
        bool topic_refused;        // the forge refuses the topic sent with the creation
        bool cancel_pressed;       // Cancel is pressed while the request is held; the close comes after the job
        bool topic_set;
    };
    const std::vector<Case> cases = {
        {"an existing repo, its access check held", false, "pack", "GET", repo_path + "pack", false, false, false, false},
        {"an existing repo, its topic held", false, "pack", "PUT", topic_path("pack"), true, false, false, true},
        {"a new repo, its creation held", true, "made", "POST", creation_path, true, false, false, true},
        {"a new repo whose topic is refused, Cancel pressed while its creation is held", true, "other", "POST",
         creation_path, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Profile owner = profile("0000000a", Role::Owner, "owner");
        owner.link.reset();
        AppConfig config;
        config.profiles.push_back(owner);
        config.active_profile = owner.id;
        ASSERT_TRUE(save_config(config).ok());
        GuiApp app;
        app.state = new_app_state(load_or_recover_config());
        fake->clear_requests();
        if (c.topic_refused) fake->fail_next("PUT", topic_path(c.repo), 403, R"({"message":"forbidden"})");
        auto arrived = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        fake->before_next(c.method, c.held, [arrived, release] {
            arrived->store(true);
            auto until = Clock::now() + std::chrono::seconds(60);
            while (!release->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        RemoteConfig target = remote();
        target.repo = c.repo;
        ASSERT_TRUE(start_op_publish_setup(app.jobs, c.create, store.path, target, "", owner.id, "Crew Pack"));
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!arrived->load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(arrived->load()) << "the request never reached the forge";

        if (c.cancel_pressed) app.jobs.operation->cancel->store(true);
        else EXPECT_EQ(ask_to_close(app), !c.waits);
        release->store(true);
        // The job has ended, and its outcome is not recorded yet: a close
        // that waits for it goes on waiting.
        ASSERT_TRUE(wait_for_job_threads(std::chrono::seconds(60)));
        if (c.cancel_pressed) {
            EXPECT_FALSE(ask_to_close(app)) << "the window closed with the new repo's link not recorded";
        } else {
            follow_closing(app);
        }
        EXPECT_EQ(closing_done(app.state), !c.waits) << "closed before the link was recorded";
        deadline = Clock::now() + std::chrono::seconds(60);
        while ((app.jobs.operation || !closing_done(app.state)) && Clock::now() < deadline) {
            poll_operation(app.jobs, app.state, app.pages);
            follow_closing(app);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(app.jobs.operation) << "the setup did not end";
        EXPECT_TRUE(closing_done(app.state));
        if (c.create) {
            EXPECT_TRUE(fake->has_repo("owner", c.repo));
        }
        const std::vector<std::string> topics = fake->topics("owner", c.repo);
        EXPECT_EQ(std::find(topics.begin(), topics.end(), "brevik-modpack") != topics.end(), c.topic_set);
        if (!c.waits) {
            EXPECT_EQ(fake->count_requests("PUT", topic_path(c.repo)), 0u) << "the topic was sent after the window closed";
        }
        if (!c.waits) continue;
        EXPECT_FALSE(app.state.error) << *app.state.error;
        EXPECT_EQ(app.state.status.value_or("").rfind(c.create ? "Created and linked: " : "Linked: ", 0), 0u)
            << app.state.status.value_or("");
        const AppConfig saved = load_or_recover_config();
        const Profile* linked = saved.find_profile(owner.id);
        ASSERT_TRUE(linked && linked->link) << "the link is recorded before the window closes";
        EXPECT_EQ(linked->link->remote.repo, c.repo);
        EXPECT_EQ(linked->link->role, Role::Owner);
    }
}

// Discord's refusals and an unreachable Discord: the error tells why, never the address.
TEST(PackPagesDiscord, WebhookErrorsKeepTheAddressSecret) {
    TempHome home;
    fakes::FakeDiscord discord;
    ASSERT_TRUE(discord.start());
    const std::string secret = "https://discord.com/api/webhooks/123456/SECRET-token-xyz";
    struct Case {
        std::string base;
        std::string expect;
    } cases[] = {
        {discord.url(), "Discord rejected the webhook"},
        {"http://127.0.0.1:1", "Discord is not reachable"},
    };
    for (const auto& c : cases) {
        set_discord_base_for_testing(c.base);
        GuiApp app;
        app.state = new_app_state(AppConfig{});
        start_task_discord_test(app.jobs, "0000000a", "Crew Pack", secret);
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!app.state.error && !app.state.status && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            poll_operation(app.jobs, app.state, app.pages);
        }
        ASSERT_TRUE(app.state.error) << app.state.status.value_or("");
        EXPECT_NE(app.state.error->find(c.expect), std::string::npos) << *app.state.error;
        EXPECT_EQ(app.state.error->find("SECRET-token-xyz"), std::string::npos) << *app.state.error;
        for (const auto& line : app.state.log) EXPECT_EQ(line.find("SECRET-token-xyz"), std::string::npos) << line;
    }
    set_discord_base_for_testing(std::nullopt);
}

// A stopped update is a pause, not an error: the library's stop errors
// however they were wrapped, and a stop that came back only as text.
TEST(PackUpdateResult, AStoppedDownloadIsAPauseAnyOtherErrorIsShown) {
    TempHome home;
    const std::string pause =
        "Download paused: what was downloaded is kept. “⬇ Update now” continues where it stopped.";
    struct Case {
        const char* name;
        std::function<Error()> error;
        bool paused;
    };
    const Case cases[] = {
        {"download paused", [] { return Error("Paused").context("Downloading BepInEx/plugins/a.dll"); }, true},
        {"cancelled", [] { return cancelled_error().context("Scanning the profile"); }, true},
        {"text only", [] { return Error("Update stopped: Paused"); }, true},
        {"lower case", [] { return Error("Download failed: paused"); }, false},
        {"other error", [] { return Error("HTTP 500").context("Downloading a.dll"); }, false},
    };
    for (const Case& c : cases) {
        GuiApp app;
        app.state = new_app_state(AppConfig{});
        Profile p;
        p.id = "0000000a";
        p.name = "Crew";
        app.state.config.profiles.push_back(p);
        app.state.update_available.insert(p.id);
        apply_pack_update_result(app.state, app.pages, p.id, Clock::now(), PackUpdateOutcome(c.error()));
        EXPECT_FALSE(app.state.update_available.count(p.id)) << c.name << ": the caches are forgotten";
        if (c.paused) {
            EXPECT_EQ(app.state.status, std::optional<std::string>(pause)) << c.name;
            EXPECT_FALSE(app.state.error) << c.name;
        } else {
            EXPECT_EQ(app.state.error, std::optional<std::string>(c.error().full())) << c.name;
            EXPECT_FALSE(app.state.status) << c.name;
        }
    }
}

// ---- Link changes and the cached modpack status -------------------------------------

struct LinkedHome {
    TempHome home;
    GuiApp app;
    AppState& s = app.state;
    PageStates& pages = app.pages;

    LinkedHome() {
        AppConfig config;
        config.settings.check_on_start = false;
        config.settings.mcp_autostart = false;
        config.profiles = {linked("0000000a", Role::Owner), linked("0000000b", Role::Subscriber)};
        config.active_profile = "0000000a";
        EXPECT_TRUE(save_config(config).ok());
        s = new_app_state(load_or_recover_config());
        // Tasks stay pending: the test looks at which were asked for.
        app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    }
    Profile linked(const std::string& id, Role role) {
        Profile p;
        p.id = id;
        p.name = "Crew " + id;
        p.path = home.root() / id;
        Link l;
        l.remote = new_remote_config("https://git.example", "crew", "pack-" + id);
        l.role = role;
        l.installed_version = "2026.12.01";
        p.link = l;
        return p;
    }
    // The status a check left: version 1 with one file to download.
    void cache_status(const std::string& id) {
        auto st = std::make_shared<RemoteState>();
        st->manifest.version = "2026.12.01";
        st->plan.download.push_back({"BepInEx/config/one.cfg", "aa", 10, false});
        s.pack_status[id] = st;
        s.update_available.insert(id);
    }
    bool forgotten(const std::string& id) {
        return !s.pack_status.count(id) && !s.update_available.count(id) && pages.update.recheck.count(id);
    }
    void frame(bool regained_focus = false) {
        if (regained_focus) app.had_focus = false;
        FrameInput in;
        in.focused = true;
        in.now = Clock::now();
        in.local_now = local_now();
        frame_logic(app, in);
        frame_after_draw(app);
    }
};

// A push, a link changed by another program (read in when the window gets
// the focus back), and a version recorded by a check: only the first two
// forget the cached status, and the Update page then checks again.
TEST(LinkChanges, APushAndALinkChangedElsewhereForgetTheStatusAndCheckAgain) {
    LinkedHome f;
    f.frame();
    f.cache_status("0000000a");
    f.cache_status("0000000b");

    PublishOutcome pushed;
    pushed.committed = true;
    pushed.manifest.version = "2026.12.08";
    apply_push_result(f.s, f.pages, "0000000a", "Crew Pack", std::nullopt, pushed, std::nullopt);
    f.frame();
    EXPECT_TRUE(f.forgotten("0000000a")) << "the owner's page showed the version before the push";
    EXPECT_TRUE(f.s.pack_status.count("0000000b")) << "another profile keeps its status";

    // `vorda-cli publish` links the friend's profile to another repository.
    f.cache_status("0000000a");
    f.pages.update.recheck.clear();
    f.pages.history.profile_key = "0000000b";
    f.pages.history.entries.push_back(HistoryEntry{});
    {
        AppConfig on_disk = load_or_recover_config();
        on_disk.profiles[1].link->remote.repo = "other-pack";
        ASSERT_TRUE(save_config(on_disk).ok());
        auto file = config_file_path();
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(2));
    }
    f.frame(true);
    ASSERT_EQ(f.s.config.profiles[1].link->remote.repo, "other-pack") << "read in at the reload";
    EXPECT_TRUE(f.forgotten("0000000b"));
    EXPECT_TRUE(f.pages.history.entries.empty()) << "the History page lists the new repository";
    EXPECT_TRUE(f.s.pack_status.count("0000000a")) << "the owner's link did not change";

    // A check of the friend's profile finds nothing to do and records the
    // version: that status is the one to keep, not a reason to check again.
    f.pages.update.recheck.clear();
    auto checked = std::make_optional<RemoteState>();
    checked->manifest.version = "2026.12.08";
    apply_pack_status(f.s, f.pages, "0000000b", Clock::now(), PackCheckOutcome(std::move(checked)), false);
    f.frame();
    EXPECT_EQ(f.s.config.profiles[1].link->installed_version, std::optional<std::string>("2026.12.08"));
    EXPECT_TRUE(f.s.pack_status.count("0000000b"));
    EXPECT_FALSE(f.pages.update.recheck.count("0000000b"));

    // The Update page of the forgotten profile asks for a new check at once
    // (with checks at start off, only because one was asked for).
    ASSERT_TRUE(switch_profile(f.s, "0000000a"));
    f.s.pack_status.erase("0000000a");
    request_pack_recheck(f.pages.update, "0000000a");
    test::GuiHarness ui;
    ui.frames(1, test::in_page_window([&] { draw_update_page(f.pages.update, f.s, f.app.jobs); }));
    EXPECT_TRUE(f.app.jobs.running_keys.count("check:0000000a"));
}

// A push that published nothing leaves the status alone: the forge did not change.
TEST(LinkChanges, APushWithoutAVersionKeepsTheStatus) {
    LinkedHome f;
    f.s.config.profiles[0].link->pack = "Crew Pack";
    f.frame();
    f.cache_status("0000000a");
    PublishOutcome same;
    same.committed = false;
    apply_push_result(f.s, f.pages, "0000000a", "Crew Pack", std::nullopt, same, std::nullopt);
    f.frame();
    EXPECT_EQ(f.s.status, std::optional<std::string>("No changes since the last push."));
    EXPECT_TRUE(f.s.pack_status.count("0000000a"));
}

// The check's title stays English in every language (the page knows its own
// check by it); what the user reads is translated: that a rollback has
// nothing to roll back to, and the prefix of a failed save.
TEST(UntranslatedTexts, CheckTitleStaysEnglishAndTheUsersTextsAreTranslated) {
    LinkedHome f;
    struct EnglishAfter {
        ~EnglishAfter() { set_ui_language(UiLanguage::English); }
    } english_after;
    register_translation_table(builtin_translation_table());
    set_ui_language(UiLanguage::Hungarian);
    apply_rollback_result(f.s, f.pages, "0000000a", Error(kNothingToRollBack).context("Rollback failed"));
    EXPECT_EQ(f.s.status, std::optional<std::string>("Ez a verzió ugyanaz, mint a jelenlegi – nincs mire visszaállni."));
    f.s.config.load_problem = "newer";
    f.s.config.settings.download_limit_kib = 5;  // a change to carry: nothing to change touches no file
    save_settings(f.s);
    ASSERT_TRUE(f.s.error);
    EXPECT_TRUE(f.s.error->starts_with("Nem sikerült menteni a beállításokat: ")) << *f.s.error;
    f.s.config.load_problem.reset();

    ASSERT_TRUE(start_op_pack_recheck(f.app.jobs, f.s.config.profiles[0], Clock::now()));
    EXPECT_EQ(f.app.jobs.operation->title, "Checking for updates");
    test::GuiHarness ui;
    ui.frames(1, test::in_page_window([&] { draw_update_page(f.pages.update, f.s, f.app.jobs); }));
    EXPECT_TRUE(ui.shows(tr("Verifying…"))) << "the page knows its own check by the English title\n" << ui.text();
    EXPECT_NE(std::string(tr("Verifying…")), "Verifying…");

    apply_pack_status(f.s, f.pages, "0000000a", Clock::now(), PackCheckOutcome(Error("offline")), false);
    EXPECT_EQ(f.s.log.back(), "Checking for updates: offline");
}

}  // namespace
}  // namespace vorda

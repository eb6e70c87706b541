// The portal file chooser over a real D-Bus round trip: a private session bus
// started by the test, and a fake portal on it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes/fake_portal.hpp"
#include "gui/shell/folder_chooser.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::fakes::FakePortal;
using vorda::fakes::PrivateBus;
using vorda::testing::ScopedEnv;

namespace {

// Polls until the condition holds; generous, so a loaded machine does not fail it.
template <typename F>
bool eventually(F&& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The steady clock does not jump when the system time is set, so the limit holds.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the limit: a condition that came true during the final sleep still
    // counts.
    return cond();
}

}  // namespace

// Percent codes are decoded to raw bytes, so %C3%A9 becomes the two UTF-8 bytes of "é". The host
// may be missing or localhost. Anything else, a cut-off code and a NUL byte included, gives an
// empty path instead of a partly right one.
TEST(FileUri, LocalAbsolutePathsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file:///home/a/b", "/home/a/b"},
        {"file:///home/a%20b/%C3%A9", "/home/a b/\xC3\xA9"},
        {"file://localhost/tmp/x", "/tmp/x"},
        {"file://otherhost/tmp/x", ""},
        {"https://example.com/x", ""},
        {"file:///bad%2", ""},
        {"file:///nul%00byte", ""},
        {"file:relative", ""},
    };
    for (const auto& [uri, want] : cases) EXPECT_EQ(path_from_file_uri(uri).native(), want) << uri;
}

TEST(PortalChooser, WithoutAnyBusTheAnswerIsUnavailableAtOnce) {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorda-test-bus");
    // The runtime folder is unset too, because a session bus can also be found through it; the bad
    // address alone might not rule out the user's real bus.
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto chooser = make_portal_file_chooser();
    auto answer = chooser->ask(ChooserRequest{"Pick", true});
    EXPECT_EQ(answer.kind, ChooserAnswer::Kind::Unavailable);
    EXPECT_FALSE(answer.problem.empty());
}

// Each test gets a bus of its own, started with the fixture object and so before SetUp looks at
// it. Where no daemon can be started the tests are skipped, not failed.
class PortalOnPrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus_.running()) GTEST_SKIP() << "dbus-daemon could not be started";
    }
    PrivateBus bus_;
};

TEST_F(PortalOnPrivateBus, NoPortalOnTheBusIsUnavailable) {
    // A bus answers here but nobody on it offers the portal, so the problem text has to name the
    // portal.
    auto answer = make_portal_file_chooser()->ask(ChooserRequest{"Pick", true});
    EXPECT_EQ(answer.kind, ChooserAnswer::Kind::Unavailable);
    EXPECT_NE(answer.problem.find("portal"), std::string::npos) << answer.problem;
}

TEST_F(PortalOnPrivateBus, ChosenFolderComesBackAsAPath) {
    FakePortal portal;
    ASSERT_TRUE(portal.start());
    // Blanks and parentheses are in the path because the portal protocol hands files back as URIs,
    // and the path has to come out of that unchanged.
    portal.choose("/home/user/Lethal Company (copy)");
    auto answer = make_portal_file_chooser()->ask(ChooserRequest{"The Lethal Company folder", true});
    ASSERT_EQ(answer.kind, ChooserAnswer::Kind::Chosen) << answer.problem;
    EXPECT_EQ(answer.path, "/home/user/Lethal Company (copy)");

    auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "OpenFile");
    EXPECT_EQ(calls[0].title, "The Lethal Company folder");
    // The true in the request is what asks for a folder.
    EXPECT_TRUE(calls[0].directory);
    EXPECT_TRUE(calls[0].modal);
}

TEST_F(PortalOnPrivateBus, CancelledAndSaveDialogs) {
    FakePortal portal;
    ASSERT_TRUE(portal.start());
    portal.cancel();
    // The same chooser asks twice, so a cancelled dialog must not spoil the next one.
    auto chooser = make_portal_file_chooser();
    EXPECT_EQ(chooser->ask(ChooserRequest{"Pick", true}).kind, ChooserAnswer::Kind::Cancelled);

    portal.choose("/tmp/out/vorda-diagnostics-20260101-120000.zip");
    ChooserRequest save;
    save.title = "Export diagnostics";
    save.save = true;
    save.current_name = "vorda-diagnostics-20260101-120000.zip";
    save.filters.push_back(ChooserFilter{"zip", {"*.zip"}});
    auto answer = chooser->ask(save);
    ASSERT_EQ(answer.kind, ChooserAnswer::Kind::Chosen) << answer.problem;
    EXPECT_EQ(answer.path, "/tmp/out/vorda-diagnostics-20260101-120000.zip");

    auto calls = portal.calls();
    // The cancelled question was recorded as well, so the save dialog is the second call, at index
    // 1.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "SaveFile");
    EXPECT_EQ(calls[1].current_name, "vorda-diagnostics-20260101-120000.zip");
    EXPECT_EQ(calls[1].filter_patterns, (std::vector<std::string>{"*.zip"}));
    EXPECT_FALSE(calls[1].directory);
}

// A portal that takes the question but then leaves the bus must not keep the
// program waiting for ever.
TEST_F(PortalOnPrivateBus, PortalThatGoesAwayEndsTheWait) {
    FakePortal portal;
    ASSERT_TRUE(portal.start());
    portal.stay_silent();
    // The question blocks its caller until an answer comes, so it runs on a thread of its own
    // while the test drives the portal.
    auto pending = std::async(std::launch::async, [] { return make_portal_file_chooser()->ask(ChooserRequest{"Pick", true}); });
    // The portal may leave only after the question has reached it; stopped earlier, this would
    // turn into the case without any portal.
    ASSERT_TRUE(eventually([&] { return portal.calls().size() == 1; }));
    // Silence alone does not end the wait: a user may take long to choose. What ends it is the
    // portal leaving the bus.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    portal.stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(pending.get().kind, ChooserAnswer::Kind::Unavailable);
}

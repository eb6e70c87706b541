// The browser opener, against a stand-in xdg-open found through PATH.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "gui/jobs/browser.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A folder holding a stand-in "xdg-open" as the whole PATH. Each run of it
// writes one record named by its process id: the number of its arguments,
// each argument on a line, and where its standard output went.
struct OpenerFixture : ::testing::Test {
    vorda::testing::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path records = dir / "records";
    // Optional so that PATH changes only once the script is in place; declared after dir, it is
    // also destroyed before it.
    std::optional<vorda::testing::ScopedEnv> path_env;

    OpenerFixture() {
        fs::create_directories(bin);
        fs::create_directories(records);
        std::ofstream script(bin / "xdg-open");
        // PATH will hold only this folder, so readlink and mv are called by full path, while echo
        // and printf are built into the shell. The record is written under a .tmp name and then
        // renamed, so a reader never sees half of it.
        script << "#!/bin/sh\n"
               << "out='" << records.string() << "'/$$\n"
               << "o=$(/usr/bin/readlink /proc/$$/fd/1)\n"
               << "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo \"$o\"; } > \"$out.tmp\"\n"
               << "/usr/bin/mv \"$out.tmp\" \"$out\"\n";
        // Must be closed before anyone runs the script: closing flushes the text, and Linux
        // refuses to execute a file that is still open for writing.
        script.close();
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        path_env.emplace("PATH", bin.string());
    }

    // Waits (generously) for the records of `n` runs; gives their names.
    std::vector<fs::path> wait_records(size_t n) {
        // On timeout the records found so far are returned, so callers check the count themselves.
        // With n = 0 it returns at once.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            std::vector<fs::path> done;
            for (const auto& e : fs::directory_iterator(records))
                if (e.path().extension() != ".tmp") done.push_back(e.path());
            if (done.size() >= n || std::chrono::steady_clock::now() > deadline) return done;
            std::this_thread::sleep_for(10ms);
        }
    }

    static std::vector<std::string> lines_of(const fs::path& p) {
        std::ifstream in(p);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // True once the process is gone from the process table (reaped, not a zombie).
    static bool reaped_within_a_minute(const std::string& pid) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        // A zombie keeps its /proc entry until its parent waits for it, so the entry disappears
        // only after reaping.
        while (fs::exists(fs::path("/proc") / pid)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

std::vector<std::string> texts(const std::vector<ProgressEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        // Only messages keep their text; everything else becomes "other event", which is enough to
        // check the order.
        if (auto* m = std::get_if<ProgressMessage>(&e)) out.push_back("message: " + m->text);
        else out.push_back("other event");
    }
    return out;
}

}  // namespace

TEST_F(OpenerFixture, AWebAddressIsOneArgumentOfTheOpenerWhichIsReaped) {
    fs::path marker = dir / "shell-ran";
    // Holds a space, a semicolon, an ampersand, quotes and two command substitutions. A shell that
    // parsed it would run touch and create the marker file.
    std::string address = "https://example.org/a b?x=1;$(touch " + marker.string() + ")&y='z'`id`";
    ASSERT_TRUE(open_in_browser("  " + address + "\n").ok());

    auto done = wait_records(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(lines_of(done[0]), (std::vector<std::string>{"1", address, "/dev/null"}))
        << "the trimmed address as the one argument, the opener's output on the null device";
    EXPECT_FALSE(fs::exists(marker)) << "no shell read the address";
    // The record's file name is the opener's process id, taken from $$ in the script.
    EXPECT_TRUE(reaped_within_a_minute(done[0].filename().string())) << "the opener was left a zombie";
}

TEST_F(OpenerFixture, AnythingButAWebAddressIsRefusedUnopened) {
    // Covers other schemes, a missing host, a leading dash that could pass for an option, blank
    // input, and spaces within the scheme or host. A space after the host is accepted, as the test
    // above shows.
    const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "http://", "-https://example.org",
                             "", "   ", "ftp://example.org/x", "xdg-open", "mailto:someone@example.org",
                             "h ttps://example.org", "https ://example.org", "http:/ /example.org"};
    for (const char* url : refused) {
        Status r = open_in_browser(url);
        ASSERT_FALSE(r.ok()) << url;
        // The message repeats the address exactly as given, so the three-space case keeps its
        // spaces.
        EXPECT_EQ(r.error().full(), fmt::format("Not a web address: {}", url));
    }
    // A last, accepted address: the only run the opener made.
    ASSERT_TRUE(open_in_browser("HTTP://Example.org/").ok());
    auto done = wait_records(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(lines_of(done[0])[1], "HTTP://Example.org/");
}

TEST_F(OpenerFixture, LoginPageIsRecordedAndOfferedByHand) {
    struct Case {
        const char* name;
        bool opener_on_path;
        std::string address;
        bool opened;
        std::string could_not_open;  // empty: no such line
    };
    const std::string page = "https://forge.example.org/login/oauth/authorize?client_id=x&state=y";
    const Case cases[] = {
        {"browser starts", true, page, true, ""},
        {"no opener", false, page, false, "message: Could not open the browser (Cannot launch: xdg-open: "},
        {"not a web page", true, "file:///etc/passwd", false,
         "message: Could not open the browser (Not a web address: file:///etc/passwd)."},
    };
    // Records of all cases gather in one folder, so the runs are summed here and compared once at
    // the end; only the first case adds one.
    size_t runs = 0;
    for (const Case& c : cases) {
        std::optional<vorda::testing::ScopedEnv> no_path;
        // This folder is never created, so the search for xdg-open finds nothing. The override
        // lasts for one pass of the loop.
        if (!c.opener_on_path) no_path.emplace("PATH", (dir / "empty").string());
        std::vector<ProgressEvent> events;
        std::vector<std::pair<std::string, bool>> recorded;
        ProgressCallback progress = [&](ProgressEvent e) { events.push_back(std::move(e)); };
        open_login_page(
            progress,
            [&](const std::string& address, bool opened) {
                recorded.emplace_back(address, opened);
                events.push_back(ProgressStep{"recorded"});  // marks where in the order the record came
            },
            c.address);
        if (c.opened) ++runs;

        EXPECT_EQ(recorded, (std::vector<std::pair<std::string, bool>>{{c.address, c.opened}})) << c.name;
        std::vector<std::string> got = texts(events);
        std::vector<std::string> want;
        // The expected order is the failure message, if there is one, then the record, then the
        // hint to open the address by hand. The hint comes even when the browser started.
        if (!c.could_not_open.empty()) want.push_back(c.could_not_open);
        want.push_back("other event");
        want.push_back("message: If the browser didn't open, open this by hand: " + c.address);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (size_t i = 0; i < want.size(); ++i) {
            // The failure line is compared by its beginning only, because the "no opener" case
            // expects further text after "xdg-open: ". The other lines must match in full.
            if (i == 0 && !c.could_not_open.empty())
                EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << c.name << ": " << got[i];
            else
                EXPECT_EQ(got[i], want[i]) << c.name;
        }
    }
    EXPECT_EQ(wait_records(runs).size(), runs) << "the opener ran only where the browser was reported started";
}

// Mod screens benchmark (run by hand): headless frames, no GL.
//   * the Mods page with 5,000 installed mods: CPU time of a frame when
//     nothing changes, and of the frame that rebuilds the rows after a scan;
//   * the Mod browser with a 20,000-package listing: the same two frames
//     over its first page of 20 (the change: a new page arrives), and the
//     peak memory of fetching and reading that listing from a fake
//     Thunderstore in a child process (so only the client's memory counts)
//     against the size of its JSON.
// Each figure is printed with its target beside it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/fake_thunderstore.hpp"
#include "gui/browse/browse_page.hpp"
#include "gui/shell/app.hpp"
#include "gui/mods/mods_page.hpp"
#include "support/gui_harness.hpp"
#include "support/mods_page_fixture.hpp"
#include "ts/fetch.hpp"

using namespace vorda;
namespace fs = std::filesystem;

namespace {

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// "VmRSS" or "VmHWM" of this process, in KiB.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct FrameTimes {
    double idle_ms, change_ms;
};

FrameTimes time_frames_unchecked(test::GuiHarness& h, const std::function<void()>& draw,
                                 const std::function<void()>& change) {
    h.frames(5, draw);
    std::vector<double> idle, changed;
    for (int i = 0; i < 200; ++i) {
        double t0 = cpu_ms();
        h.frame(draw);
        idle.push_back(cpu_ms() - t0);
    }
    for (int i = 0; i < 20; ++i) {
        change();
        double t0 = cpu_ms();
        h.frame(draw);
        changed.push_back(cpu_ms() - t0);
        h.frames(2, draw);
    }
    return {median(idle), median(changed)};
}

// A toolkit assertion (a page that outgrows the toolkit's limits) is
// reported as the figure's failure instead of ending the run.
FrameTimes time_frames(test::GuiHarness& h, const std::function<void()>& draw, const std::function<void()>& change) {
    try {
        return time_frames_unchecked(h, draw, change);
    } catch (const test::ImguiAssertion& e) {
        std::printf("frame failed: %s\n", e.what());
        return {-1, -1};
    }
}

void print(const char* what, double value, const char* unit, const char* target, bool ok) {
    if (value < 0) ok = false;
    std::printf("%-52s %10.3f %-3s  target %-10s %s\n", what, value, unit, target, ok ? "ok" : "MISSED");
}

}  // namespace

// Serves `body` at `path` from a fake Thunderstore in a child process, so
// that the fake's copies of the listing do not count in this process's
// memory; gives the child's id and the fake's base address.
std::pair<pid_t, std::string> serve_in_child(const std::string& path, const std::string& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, {}};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        vorda::testing::FakeThunderstore fake;
        fake.set_raw(path, 200, body);
        fake.start();
        std::string url = fake.base_url() + "\n";
        (void)!::write(fds[1], url.data(), url.size());
        ::close(fds[1]);
        for (;;) ::pause();  // until the parent ends it
    }
    ::close(fds[1]);
    std::string url;
    char c;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') url += c;
    ::close(fds[0]);
    return {pid, url};
}

int main() {

    // A 20,000-package listing in the shape the service answers with.
    std::string listing = R"({"count":20000,"next":null,"previous":null,"results":[)";
    for (int i = 0; i < 20000; ++i) {
        if (i) listing += ',';
        listing += fmt::format(
            R"({{"categories":[{{"id":"1","name":"Mods","slug":"mods"}}],"community_identifier":"lethal-company",)"
            R"("description":"Package number {0} adds a few things to the game","download_count":{1},)"
            R"("icon_url":"https://gcdn.thunderstore.io/live/repository/icons/Team{0}-Mod_{0}-1.0.{0}.png",)"
            R"("is_deprecated":false,"is_nsfw":false,"is_pinned":false,"last_updated":"2024-05-01T10:00:00Z",)"
            R"("name":"Mod_{0}","namespace":"Team{0}","rating_count":{2},"size":{3},)"
            R"("datetime_created":"2023-01-01T00:00:00Z"}})",
            i, 1000 + i * 37, i % 500, 4096 + i);
    }
    listing += "]}";
    ListQuery q;
    q.page = 1;
    std::string base = "http://127.0.0.1:1";
    std::string path = list_packages_url(TsClient(new_http_agent(base, std::nullopt)), q).substr(base.size());
    path = path.substr(0, path.find('?'));
    auto [server, server_url] = serve_in_child(path, listing);
    if (server <= 0 || server_url.empty()) {
        std::fprintf(stderr, "the fake Thunderstore did not start\n");
        return 1;
    }
    size_t listing_bytes = listing.size();
    std::string().swap(listing);
    auto ts = std::make_shared<TsClient>(new_http_agent(server_url, std::nullopt));

    // Peak memory of the fetch and the read, from the resident size before.
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    long before = status_kib("VmRSS");
    Result<ListPage> page = list_packages(*ts, q);
    long peak = status_kib("VmHWM");
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    if (!page.ok()) {
        std::fprintf(stderr, "listing failed: %s\n", page.error().full().c_str());
        return 1;
    }
    std::printf("listing: %zu packages, %.1f MB of JSON\n", page.value().items.size(), listing_bytes / 1e6);

    // 5,000 installed mods, each with two dependencies.
    std::vector<InstalledMod> mods = test::many_installed_mods(5000);
    test::ModsPageFixture f(mods);
    AppState& s = f.s;
    s.ts = ts;
    PageStates& pages = f.pages;
    Jobs& jobs = f.jobs;
    const Profile& profile = f.profile;

    test::GuiHarness h(ImVec2(1100, 720));
    s.page = Page::Mods;
    FrameTimes m = time_frames(
        h, [&] { test::full_window([&] { draw_mods_page(pages.mods, s, jobs); }); },
        [&] {
            pages.mods.scan = mods;
            ++pages.mods.scan_generation;
        });

    // The browser shows the listing as the service pages it: 20 packages a
    // page of the 20,000.
    ListPage shown;
    shown.count = page.value().items.size();
    shown.has_more = true;
    shown.items.assign(page.value().items.begin(), page.value().items.begin() + 20);
    BrowsePageState& b = pages.browse;
    reset_browse_page(b, profile.id);
    b.list_started = true;
    b.query = q;
    b.list = shown;
    b.filters = std::make_pair(std::vector<Category>{}, std::vector<Section>{});
    b.installed = InstalledMap{};
    s.page = Page::ModBrowser;
    FrameTimes br = time_frames(
        h, [&] { test::full_window([&] { draw_browse_page(b, s, jobs); }); }, [&] { b.list = shown; });

    std::fflush(stdout);
    print("Mods page, 5,000 mods: idle frame (CPU)", m.idle_ms, "ms", "< 1 ms", m.idle_ms < 1.0);
    print("Mods page, 5,000 mods: frame that rebuilds the rows", m.change_ms, "ms", "< 16 ms", m.change_ms < 16.0);
    print("Mod browser, 20,000 packages: idle frame (CPU)", br.idle_ms, "ms", "< 1 ms", br.idle_ms < 1.0);
    print("Mod browser, 20,000 packages: frame after a new listing", br.change_ms, "ms", "< 16 ms", br.change_ms < 16.0);
    double ratio = double(peak - before) * 1024.0 / double(listing_bytes);
    std::printf("%-52s %10.2f x    target %-10s %s   (%.1f MB over %.1f MB of JSON)\n",
                "Mod browser listing: peak memory / JSON size", ratio, "< 3x", ratio < 3.0 ? "ok" : "MISSED",
                (peak - before) / 1024.0, listing_bytes / 1e6);
    return 0;
}

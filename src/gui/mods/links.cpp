#include "gui/mods/links.hpp"

#include <fmt/format.h>

#include <thread>

#include "gui/mods/mod_rows.hpp"
#include "lib/autostart.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {
std::function<void(const std::string&)>& opener_seam() {
    static std::function<void(const std::string&)> seam;
    return seam;
}
}  // namespace

void set_web_opener_for_testing(std::function<void(const std::string&)> opener) { opener_seam() = std::move(opener); }

Status open_web_address(std::string_view url) {
    if (!is_web_address(url)) return Error(fmt::format("Not a web address: {}", url));
    std::string address(trim_unicode(url));
    if (opener_seam()) {
        opener_seam()(address);
        return {};
    }
    SpawnOptions opts;
    opts.program = "xdg-open";
    opts.args.push_back(address);
    opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = StdioMode::Null;
    auto child = spawn(opts);
    if (!child.ok()) return std::move(child).error().context("Cannot launch: xdg-open");
    try {
        std::thread([c = std::move(child).value()]() mutable { (void)wait_child(c); }).detach();
    } catch (...) {
    }
    return {};
}

}  // namespace vorda

/*
 * Checks an address, trims it, then hands it to the installed test opener or else to the browser.
 * A refused address reaches neither and comes back as an error.
 */
#include "gui/mods/links.hpp"

#include <fmt/format.h>

#include "gui/jobs/browser.hpp"
#include "gui/mods/mod_rows.hpp"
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
    // is_web_address ignores surrounding blanks, so they are cut here too.
    std::string address(trim_unicode(url));
    if (opener_seam()) {
        opener_seam()(address);
        return {};
    }
    return open_in_browser(address);
}

}  // namespace vorda

#include "lib/state_file.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/localtime.hpp"

namespace vorda {

namespace fs = std::filesystem;

Status set_aside_if_broken(const fs::path& file, const std::function<bool(std::string_view)>& is_valid) {
    auto text = read_file(file);
    if (!text.ok() && text.error().io_kind() == IoKind::NotFound) return {};
    if (text.ok() && is_valid(*text)) return {};

    std::string stamp = format_local(local_now(), "%Y%m%d-%H%M%S");
    fs::path aside;
    for (int n = 0;; ++n) {
        aside = file;
        aside += n == 0 ? fmt::format(".broken-{}", stamp) : fmt::format(".broken-{}-{}", stamp, n);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(aside, ec))) break;
        if (n > 1000) return format_error("Cannot rename: {}", path_display(file));
    }
    if (::rename(file.c_str(), aside.c_str()) != 0)
        return io_error("Cannot rename: {}", file, errno);
    log_line(fmt::format("{} could not be read; kept it as {}", path_display(file), path_display(aside)));
    return {};
}

}  // namespace vorda

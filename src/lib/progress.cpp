#include "lib/progress.hpp"

#include <fmt/format.h>

#include "lib/fsutil.hpp"

namespace vorda {

std::string format_count(uint64_t done, uint64_t total) {
    if (total > 10000) return fmt::format("{} / {}", format_size(done), format_size(total));
    return fmt::format("{}/{}", done, total);
}

}  // namespace vorda

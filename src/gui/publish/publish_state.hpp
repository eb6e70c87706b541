// State of the Publish page.
#pragma once

#include <optional>
#include <string>

#include "schedule/schedule.hpp"

namespace vorda {

struct PublishPageState {
    // The profile the page shows, and its cached scheduled publish.
    std::optional<std::string> profile_id;
    std::optional<Scheduled> scheduled;
};

}  // namespace vorda

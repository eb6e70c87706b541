// State of the modpack Update page.
#pragma once

namespace vorda {

struct UpdatePageState {};

}  // namespace vorda

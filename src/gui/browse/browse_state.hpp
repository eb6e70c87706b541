// State of the Mod browser.
#pragma once

namespace vorda {

struct BrowsePageState {};

}  // namespace vorda

// State of the Settings page.
#pragma once

namespace vorda {

struct SettingsPageState {};

}  // namespace vorda

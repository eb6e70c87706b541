#pragma once

#include <filesystem>

namespace vorda {

// True when a running process's program ends with "Lethal Company.exe";
// always false while VORDA_IGNORE_RUNNING_GAME is set.
bool is_game_running();

// The same look over the process folders of another /proc tree (test seam);
// the environment variable is not consulted.
bool is_game_running_in(const std::filesystem::path& proc_root);

}  // namespace vorda

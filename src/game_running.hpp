#pragma once

namespace vorda {

// True when a running process's program ends with "Lethal Company.exe";
// always false while VORDA_IGNORE_RUNNING_GAME is set.
bool is_game_running();

}  // namespace vorda

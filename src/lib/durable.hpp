// Durability by batch: files written by many workers are made durable together
// just before the step that makes them visible, instead of one fsync each as
// they are written. Until sync_files returns success a crash may leave any of
// them short or empty, so callers only ever expose them after it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "lib/error.hpp"

namespace vorda {

// Asks the kernel to start writing the file's dirty pages now, without
// waiting, so that the later sync_files finds little left to do. A hint:
// failures are left for sync_files to report.
void start_writeback(int fd);

// fsyncs every file, spread over up to `threads` threads (at least one).
// The first failure wins: "Cannot write: {}" with that file's path and the
// system error; files not reached after it stay unsynced.
Status sync_files(const std::vector<std::filesystem::path>& files, size_t threads);

}  // namespace vorda

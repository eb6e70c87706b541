// The states config.json can be in when a writer comes to save, for the
// tables that run every writer over them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "config/config.hpp"
#include "lib/state_file.hpp"
#include "lib/unique_fd.hpp"
#include "support/temp_home.hpp"

namespace vorda::testing {

enum class ConfigFileState { Missing, Truncated, NotJson, NotUtf8, Newer, Locked, FolderNotWritable };

// What a writer holding its whole configuration must make of the state.
enum class SaveOutcome {
    Written,         // the copy (with the change) is in config.json
    WrittenSetAside,  // the same, the damaged file set aside and named
    Refused,         // nothing written, the file as it was, a failure said
    Busy,            // the lock not had: refused (bounded wait) or written once it is free (waiting writers)
};

struct ConfigFileStateCase {
    const char* name;
    ConfigFileState state;
    SaveOutcome outcome;
};

inline const std::vector<ConfigFileStateCase>& config_file_state_cases() {
    static const std::vector<ConfigFileStateCase> cases = {
        {"missing", ConfigFileState::Missing, SaveOutcome::Written},
        {"truncated", ConfigFileState::Truncated, SaveOutcome::WrittenSetAside},
        {"not JSON", ConfigFileState::NotJson, SaveOutcome::WrittenSetAside},
        {"not UTF-8", ConfigFileState::NotUtf8, SaveOutcome::Refused},
        {"written by a newer version", ConfigFileState::Newer, SaveOutcome::Refused},
        {"locked by another program", ConfigFileState::Locked, SaveOutcome::Busy},
        {"folder not writable", ConfigFileState::FolderNotWritable, SaveOutcome::Refused},
    };
    return cases;
}

// Puts config.json (in the current VORDA_HOME) into a state and undoes what
// must be undone (the lock, the folder's write protection) when it ends.
// `hold_lock_for`: a lock is released after that long by a thread of its own
// (zero: held until release()).
class ConfigFileStateGuard {
public:
    ConfigFileStateGuard() = default;
    ConfigFileStateGuard(const ConfigFileStateGuard&) = delete;
    ConfigFileStateGuard& operator=(const ConfigFileStateGuard&) = delete;
    ~ConfigFileStateGuard() { release(); }

    void apply(ConfigFileState state, std::chrono::milliseconds hold_lock_for = std::chrono::milliseconds(0)) {
        const std::filesystem::path file = config_file_path();
        std::string text = read_text(file);
        switch (state) {
        case ConfigFileState::Missing:
            std::filesystem::remove(file);
            break;
        case ConfigFileState::Truncated:
            write_text(file, text.substr(0, text.size() / 2));
            break;
        case ConfigFileState::NotJson:
            write_text(file, "{\"version\": 2, \"profiles\": [ this was typed by hand");
            break;
        case ConfigFileState::NotUtf8:
            write_text(file, "{\"version\": 2, \"note\": \"\xff\xfe\"}");
            break;
        case ConfigFileState::Newer:
            write_text(file, "{\"version\": 3, \"profiles\": []}");
            break;
        case ConfigFileState::Locked: {
            auto lock = lock_state_file(state_lock_path(file));
            if (!lock.ok()) throw std::runtime_error(lock.error().full());
            if (hold_lock_for.count() == 0) {
                held_ = std::make_unique<StateFileLock>(std::move(lock).value());
            } else {
                releaser_ = std::thread([l = std::move(lock).value(), hold_lock_for]() mutable {
                    std::this_thread::sleep_for(hold_lock_for);
                    l = StateFileLock();
                });
            }
            break;
        }
        case ConfigFileState::FolderNotWritable: {
            // The lock file exists already, as after any earlier save.
            (void)lock_state_file(state_lock_path(file));
            protected_ = file.parent_path();
            set_protected(true);
            break;
        }
        }
    }

    void release() {
        held_.reset();
        if (releaser_.joinable()) releaser_.join();
        if (!protected_.empty()) {
            set_protected(false);
            protected_.clear();
        }
    }

private:
    // Root writes into a folder without write permission: the file system's
    // immutable flag holds for root too; elsewhere the permission does.
    void set_protected(bool on) {
        UniqueFd fd(::open(protected_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        if (fd.valid() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0) return;
        }
        std::filesystem::permissions(protected_, on ? std::filesystem::perms(0500) : std::filesystem::perms(0700));
    }

    std::unique_ptr<StateFileLock> held_;
    std::thread releaser_;
    std::filesystem::path protected_;
};

// The files "config.json.broken-*" beside config.json.
inline std::vector<std::filesystem::path> config_set_asides() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(config_file_path().parent_path(), ec))
        if (e.path().filename().string().starts_with("config.json.broken-")) out.push_back(e.path());
    return out;
}

}  // namespace vorda::testing

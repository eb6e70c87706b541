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

enum class ConfigFileState {
    Missing,
    Truncated,
    NotJson,
    NotUtf8,
    Newer,
    Locked,
    FolderNotWritable,
    // config.json a symbolic link into config_link_folder():
    WorkingLink,      // to the file as it was (a relative link)
    DanglingLink,     // to a file that is gone, in a folder that is there
    LinkFolderGone,   // to a file in a folder that is gone too
    LinkToDamaged,    // to a truncated copy of the file
};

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
        {"a working link", ConfigFileState::WorkingLink, SaveOutcome::Written},
        {"a link whose file is gone", ConfigFileState::DanglingLink, SaveOutcome::Written},
        {"a link whose folder is gone", ConfigFileState::LinkFolderGone, SaveOutcome::Refused},
        {"a link to a damaged file", ConfigFileState::LinkToDamaged, SaveOutcome::WrittenSetAside},
    };
    return cases;
}

// Where the link states keep the file config.json leads to: a folder beside
// VORDA_HOME, as a dotfiles folder would be.
inline std::filesystem::path config_link_folder() {
    return config_file_path().parent_path().parent_path() / "dotfiles" / "vorda";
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
        case ConfigFileState::WorkingLink:
        case ConfigFileState::DanglingLink:
        case ConfigFileState::LinkFolderGone:
        case ConfigFileState::LinkToDamaged: {
            const std::filesystem::path kept = config_link_folder() / "config.json";
            std::filesystem::remove(file);
            std::filesystem::remove(kept);
            std::filesystem::create_directories(kept.parent_path());
            if (state == ConfigFileState::WorkingLink) {
                write_text(kept, text);
                std::filesystem::create_symlink("../dotfiles/vorda/config.json", file);
            } else if (state == ConfigFileState::LinkToDamaged) {
                write_text(kept, text.substr(0, text.size() / 2));
                std::filesystem::create_symlink(kept, file);
            } else if (state == ConfigFileState::DanglingLink) {
                std::filesystem::create_symlink(kept, file);
            } else {
                std::filesystem::create_symlink(kept.parent_path().parent_path() / "gone" / "config.json", file);
                unusable_link_ = file;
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

    // A link that leads nowhere a file can be written is taken away (config.json
    // is then missing); the other links stay, for the outcome to be read through.
    void release() {
        held_.reset();
        if (!unusable_link_.empty()) {
            std::filesystem::remove(unusable_link_);
            unusable_link_.clear();
        }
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
    std::filesystem::path unusable_link_;
};

// The files "config.json.broken-*" beside config.json, and beside the file a
// link state leads to.
inline std::vector<std::filesystem::path> config_set_asides() {
    std::vector<std::filesystem::path> out;
    for (const auto& dir : {config_file_path().parent_path(), config_link_folder()}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().filename().string().starts_with("config.json.broken-")) out.push_back(e.path());
    }
    return out;
}

}  // namespace vorda::testing

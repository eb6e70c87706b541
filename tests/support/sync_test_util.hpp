// Helpers shared by the sync suites: a progress recorder and profile builders.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "lib/progress.hpp"
#include "support/temp_home.hpp"

namespace vorda::testing {

// Collects every progress event; safe for concurrent calls.
class ProgressLog {
public:
    // The returned function holds a pointer to this log, so the log must outlive every copy of it.
    // Each event is appended under the lock.
    ProgressCallback callback() {
        return [this](ProgressEvent e) {
            std::lock_guard<std::mutex> lock(m_);
            events_.push_back(std::move(e));
        };
    }
    std::vector<ProgressEvent> events() const {
        std::lock_guard<std::mutex> lock(m_);
        // The copy is made while the lock is held, so a test can walk it while further events
        // arrive.
        return events_;
    }
    std::vector<std::string> steps() const { return texts<ProgressStep>(); }
    std::vector<std::string> messages() const { return texts<ProgressMessage>(); }
    std::vector<ProgressCount> counts() const {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<ProgressCount> out;
        for (const auto& e : events_)
            if (auto* c = std::get_if<ProgressCount>(&e)) out.push_back(*c);
        return out;
    }
    bool has_message(const std::string& text) const {
        // messages() takes the lock itself. Locking here as well would deadlock, because
        // std::mutex is not recursive. The text must match in full.
        for (const auto& m : messages())
            if (m == text) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_);
        events_.clear();
    }

private:
    // T is an alternative of ProgressEvent with a text member; other events are skipped and
    // arrival order is kept.
    template <typename T>
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (auto* s = std::get_if<T>(&e)) out.push_back(s->text);
        return out;
    }
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_;
    std::vector<ProgressEvent> events_;
};

// Sets a file's modification time (seconds and nanoseconds since the epoch).
inline void set_mtime(const std::filesystem::path& p, long sec, long nsec) {
    struct timespec ts[2];
    ts[0].tv_sec = sec;
    ts[0].tv_nsec = nsec;
    // utimensat takes access time first, then modification time; both get the same value.
    ts[1] = ts[0];
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace vorda::testing

#include "lib/pool.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace vorda {

Status run_worker_pool(size_t count, size_t threads, const CancelFlag& cancel,
                       const std::function<Status(size_t index)>& work) {
    std::atomic<size_t> next{0};
    std::mutex error_mutex;
    std::optional<Error> first_error;
    // Set when a worker failed; lets the others stop without taking the mutex
    // on every item. The mutex-guarded slot stays the source of truth.
    std::atomic<bool> failed{false};

    auto record = [&](Error e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error.emplace(std::move(e));
        failed.store(true);
    };

    auto worker = [&]() {
        for (;;) {
            if (is_cancelled(cancel)) return;
            if (failed.load()) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (first_error) return;
            }
            size_t i = next.fetch_add(1);
            if (i >= count) return;
            Status st;
            try {
                st = work(i);
            } catch (const std::exception& ex) {
                st = Error(fmt::format("Internal error: {}", ex.what()));
            } catch (...) {
                st = Error("Internal error");
            }
            if (!st.ok()) {
                record(std::move(st).error());
                return;
            }
            if (is_cancelled(cancel)) return;
        }
    };

    if (threads == 0) threads = 1;
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error& ex) {
            // Without every thread the run cannot promise its shape; stop the
            // started ones from taking further items and report the failure.
            record(Error(fmt::format("Cannot start a thread: {}", ex.what())));
            break;
        }
    }
    for (auto& th : pool) th.join();

    if (first_error) return std::move(*first_error);
    if (is_cancelled(cancel)) return cancelled_error();
    return {};
}

size_t hashing_thread_count() {
    // Processors this process may run on (affinity), not merely installed ones.
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) return 4;
    return n > 8 ? 8 : n;
}

bool is_stopped_by_user(const Error& e) {
    const Error* inner = &e;
    while (inner->cause()) inner = inner->cause();
    return inner->message() == "Cancelled" || inner->message() == "Paused";
}

}  // namespace vorda

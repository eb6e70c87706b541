// Running code without the power to pass over file modes, so that mode 000
// keeps it out of a file or folder even when the tests run as root.
#pragma once

#include <functional>
#include <thread>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorda::testing {

// Runs f on a thread of its own (and the threads it starts) without the
// mode-override capabilities. Capabilities belong to each thread: the rest of
// the process keeps its own.
inline void without_mode_override(const std::function<void()>& f) {
    std::thread t([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        f();
    });
    t.join();
}

}  // namespace vorda::testing

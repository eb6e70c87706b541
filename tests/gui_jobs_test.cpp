// Background tasks and the exclusive operation, on real threads.
#include <gtest/gtest.h>

#include "gui/jobs/jobs.hpp"
#include "gui/mod/app.hpp"

using namespace vorda;

TEST(GuiJobs, ThreadNames) {
    EXPECT_EQ(job_thread_name("crashscan"), "job:crashscan");
}

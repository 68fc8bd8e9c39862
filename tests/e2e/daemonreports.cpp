// Fails the test program when a daemon it ran wrote a sanitizer report or
// did not end cleanly when the board stopped it. The daemon is a process of
// its own, so neither reaches the test's exit status by itself.

#include "virtualboard.h"

#include <gtest/gtest.h>

namespace {

class DaemonSanitizerReports : public ::testing::Environment {
public:
    void TearDown() override
    {
        for (const std::string &report : VirtualBoard::takeStopReports())
            ADD_FAILURE() << "stopping the daemon: " << report;
    }
};

const ::testing::Environment *const registered = ::testing::AddGlobalTestEnvironment(new DaemonSanitizerReports);

} // namespace

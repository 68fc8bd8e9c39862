// Fails the test program when a daemon it ran wrote a sanitizer report.
// The daemon is a process of its own that the board ends with a signal, so
// a report reaches only its log, never the test's exit status.

#include "virtualboard.h"

#include <gtest/gtest.h>

namespace {

class DaemonSanitizerReports : public ::testing::Environment {
public:
    void TearDown() override
    {
        for (const std::string &report : VirtualBoard::takeSanitizerReports())
            ADD_FAILURE() << "the daemon wrote a sanitizer report:\n" << report;
    }
};

const ::testing::Environment *const registered = ::testing::AddGlobalTestEnvironment(new DaemonSanitizerReports);

} // namespace

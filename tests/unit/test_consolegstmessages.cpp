// The names the console gives the pipeline's bus reports on the debug port.

#include "tools/gstmessages.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleGstMessages, BusReportsNamed)
{
    const struct {
        const char *report;
        const char *shown;
    } cases[] = {
        {"Unexpected message of type 1", "Unexpected message of type 1 (eos)"},
        {"Unexpected message of type 2", "Unexpected message of type 2 (error)"},
        {"Unexpected message of type 64", "Unexpected message of type 64 (state-changed)"},
        {"Unexpected message of type 8192", "Unexpected message of type 8192 (stream-status)"},
        {"Unexpected message of type 524288", "Unexpected message of type 524288 (latency)"},
        {"Unexpected message of type 2097152", "Unexpected message of type 2097152 (async-done)"},
        {"Unexpected message of type 268435456", "Unexpected message of type 268435456 (stream-start)"},
        {"Unexpected message of type 1073741824", "Unexpected message of type 1073741824 (have-context)"},
        // Types after "extended", printed as a signed int.
        {"Unexpected message of type -2147483648", "Unexpected message of type -2147483648 (extended)"},
        {"Unexpected message of type -2147483644", "Unexpected message of type -2147483644 (stream-collection)"},
        {"Unexpected message of type 2147483652", "Unexpected message of type 2147483652 (stream-collection)"},
        {"Unexpected message of type -2147483640", "Unexpected message of type -2147483640 (instant-rate-request)"},
        // No message type, or no bus report: as they came.
        {"Unexpected message of type 3", "Unexpected message of type 3"},
        {"Unexpected message of type 0", "Unexpected message of type 0"},
        {"Unexpected message of type -1", "Unexpected message of type -1"},
        {"Unexpected message of type ", "Unexpected message of type "},
        {"Unexpected message of type 99999999999999999999999", "Unexpected message of type 99999999999999999999999"},
        {"ERROR: Internal data stream error.", "ERROR: Internal data stream error."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withGstMessageName(c.report), c.shown) << c.report;
}

} // namespace

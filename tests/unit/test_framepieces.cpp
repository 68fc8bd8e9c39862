#include "commands/uart_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PiecesCase {
    const char *name;
    size_t size;
    std::string calls; // "w<n>" a write of n bytes, "d" a drain
};

void PrintTo(const PiecesCase &c, std::ostream *out) { *out << c.name; }

class FramePieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(FramePieces, WritesPiecesOf4096WithADrainBetween)
{
    const PiecesCase &c = GetParam();
    std::vector<unsigned char> frame(c.size);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>(i * 31 + i / 251);

    std::string calls;
    std::vector<unsigned char> written;
    writeFramePieces(
        frame.data(), frame.size(),
        [&](const unsigned char *piece, size_t length) {
            calls += (calls.empty() ? "w" : " w") + std::to_string(length);
            written.insert(written.end(), piece, piece + length);
        },
        [&] { calls += " d"; });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(written, frame) << "the pieces are the frame, in order";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FramePieces,
                         ::testing::Values(PiecesCase{"Empty", 0, ""}, PiecesCase{"OneByte", 1, "w1"},
                                           PiecesCase{"ExactlyOnePiece", 4096, "w4096"},
                                           PiecesCase{"OneByteOver", 4097, "w4096 d w1"},
                                           PiecesCase{"TwoPieces", 8192, "w4096 d w4096"},
                                           PiecesCase{"ThreePieces", 10000, "w4096 d w4096 d w1808"}),
                         [](const ::testing::TestParamInfo<PiecesCase> &info) { return info.param.name; });

} // namespace

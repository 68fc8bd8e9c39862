// Any bytes through the T2-MI decapsulator: it reads and writes only
// inside its buffers, the last T2-MI packet it keeps is whole and CRC-valid, and cutting the input
// into pieces changes nothing in what comes out.

#include "plugin/t2midecapsulator.h"
#include "plugin/t2mipacket.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Recorder : T2miOutput {
    std::vector<uint8_t> bytes;
    std::vector<T2miEvent> events;
    void tsPacket(const uint8_t *packet) override { appendTsPacket(bytes, packet); }
    void event(T2miEvent event) override { events.push_back(event); }
};

void checkLastPacket(const T2miDecapsulator &decapsulator)
{
    size_t size = decapsulator.lastT2miPacketSize();
    if (size == 0)
        return;
    const uint8_t *packet = decapsulator.lastT2miPacket();
    if (size > T2miPacket::maxSize || size != T2miPacket::sizeFromHeader(packet) || !T2miPacket(packet).crcValid())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses the PLP, the second the size of the pieces.
    uint8_t plp = bytes[0] & 0x03;
    size_t piece = size_t(bytes[1]) * 3 + 1;
    bytes += 2;
    size -= 2;

    Recorder whole, pieces;
    T2miDecapsulator wholeDecapsulator(whole, 4096, plp);
    wholeDecapsulator.push(bytes, size);
    checkLastPacket(wholeDecapsulator);

    T2miDecapsulator piecesDecapsulator(pieces, 4096, plp);
    for (size_t position = 0; position < size; position += piece) {
        piecesDecapsulator.push(bytes + position, size - position < piece ? size - position : piece);
        checkLastPacket(piecesDecapsulator);
    }
    if (whole.bytes != pieces.bytes || whole.events != pieces.events ||
        wholeDecapsulator.validT2miPackets() != piecesDecapsulator.validT2miPackets())
        abort();
    return 0;
}

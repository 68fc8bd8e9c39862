#include "plugin/t2mipacket.h"

#include "plugin/t2micrc.h"

size_t T2miPacket::sizeFromHeader(const uint8_t *header)
{
    return T2miPacket(header).size();
}

bool T2miPacket::crcValid() const
{
    return crc32Mpeg2(m_pBytes, size()) == 0;
}

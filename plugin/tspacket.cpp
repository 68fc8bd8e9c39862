#include "plugin/tspacket.h"

size_t TsPacket::payloadOffset() const
{
    return hasAdaptationField() ? 5 + size_t(m_pBytes[4]) : 4;
}

bool TsPacket::wellFormed() const
{
    return payloadOffset() <= size;
}

bool TsPacket::discontinuity() const
{
    return hasAdaptationField() && m_pBytes[4] > 0 && (m_pBytes[5] & 0x80);
}

#include "plugin/bbheader.h"

#include "plugin/t2micrc.h"

bool BbHeader::parse(const uint8_t *bytes, size_t available)
{
    if (available < size)
        return false;
    switch (crc8Dvb(bytes, size - 1) ^ bytes[size - 1]) {
    case 0:
        m_mode = Mode::Normal;
        break;
    case 1:
        m_mode = Mode::HighEfficiency;
        break;
    default:
        return false;
    }
    m_matype1 = bytes[0];
    m_upl = uint16_t((bytes[2] << 8) | bytes[3]);
    m_dfl = uint16_t((bytes[4] << 8) | bytes[5]);
    m_syncd = uint16_t((bytes[7] << 8) | bytes[8]);
    return true;
}

#pragma once

#include <cstdint>
#include <vector>

// One PMT section stored per program.
struct PMT_vector_Struct {
    uint16_t program_number = 0;
    std::vector<uint8_t> data; // from table_id to the end of CRC_32
};

// One NIT section stored per section number.
struct NIT_vector_Struct {
    uint16_t section_number = 0;
    std::vector<uint8_t> data; // from table_id to the end of CRC_32
};

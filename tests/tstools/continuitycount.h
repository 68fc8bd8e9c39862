#pragma once

#include "tspacket.h"

#include <cstddef>

// Continuity-counter breaks in a transport stream, by the counter's rule
// in ISO 13818-1: a packet with a payload carries the counter of its PID's
// packet before plus one, modulo 16; one with an adaptation field only
// carries the same counter. The first packet of a PID, null packets and
// packets with the discontinuity indicator set never count as a break.
size_t continuityBreaks(const Bytes &stream);

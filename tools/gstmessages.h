#pragma once
// The names of GStreamer's message types (GstMessageType), for the
// pipeline's bus reports on the debug port, which give only the number.
// Written out here: the console does not link GStreamer.

#include <string>

// The name of the message type `type` ("state-changed" for 64), or
// empty for a number that is no message type.
std::string gstMessageTypeName(long long type);

// `report` with the name of its message type after the number when it is
// a bus report of a known type ("Unexpected message of type 64
// (state-changed)"), otherwise as it is.
std::string withGstMessageName(const std::string &report);

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What every family of command handlers shares: the reply on the serial
// line and the stop of the stream measurement.
namespace commands {

// The reply to a request the link is down for.
extern const char *const notConnected;

// Sends `bytes` on the command serial line.
void reply(const std::string &bytes);
// Sends `bytes` on the command serial line; nothing when there are none.
void replyBytes(const std::vector<uint8_t> &bytes);

// Stops the stream measurement: what the board receives is about to change.
void stopMeasurement();

} // namespace commands

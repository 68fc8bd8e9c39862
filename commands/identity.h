#pragma once

#include <string>

// Identity of the board and its settings: the versions, the stream
// selection, the shell command runner.

// "server=": protocol, address, port and, for T2-MI, PID and PLP.
void Uart_SetServer(std::string argument);
// "server?": the current stream selection.
void Uart_GetServer();
// "command:": runs one shell command line on the board, waiting for it
// at most `consoleCommandLimitMs`; a line that ends in "&" leaves its
// program running in the background and returns at once.
void Uart_ConsoleCommand(std::string commandLine);
// A foreground command of the maintenance channel may copy or unpack on
// the SD card: minutes, not hours.
constexpr int consoleCommandLimitMs = 5 * 60 * 1000;

// "version?": the software version and the FPGA bitfile's.
void Uart_Version();

// The reply "version?" (and "!07_V_&") sends: "SV: mx8 <software> FPGA:
// <bitfile version>\n", at most 199 bytes.
std::string VersionReply();

// The reply "server?" sends for the current settings.
std::string ServerReply();

#pragma once

#include <string>

// Identity of the board and its settings: the versions, the stream
// selection, the shell command runner.

// "server=": protocol, address, port and, for T2-MI, PID and PLP.
void Uart_SetServer(std::string argument);
// "server?": the current stream selection.
void Uart_GetServer();
// "command:": runs one shell command line on the board.
void Uart_ConsoleCommand(std::string commandLine);

// "version?": the software version and the FPGA bitfile's.
void Uart_Version();

// The reply "version?" (and "!07_V_&") sends: "SV: mx8 <software> FPGA:
// <bitfile version>\n", at most 199 bytes.
std::string VersionReply();

// The reply "server?" sends for the current settings.
std::string ServerReply();

#pragma once

#include <string>

// Identity of the board and its settings: the stream selection, the
// shell command runner.

// "server=": protocol, address, port and, for T2-MI, PID and PLP.
void Uart_SetServer(std::string argument);
// "server?": the current stream selection.
void Uart_GetServer();
// "command:": runs one shell command line on the board.
void Uart_ConsoleCommand(std::string commandLine);

// The reply "server?" sends for the current settings.
std::string ServerReply();

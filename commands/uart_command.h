#pragma once

#include <string>

// Handlers of the commands that arrive on the serial line. Each takes its
// argument text by value and answers, if at all, on the serial line.

// "server=": protocol, address, port and, for T2-MI, PID and PLP.
void Uart_SetServer(std::string argument);
// "server?": the current stream selection.
void Uart_GetServer();
// "command:": runs one shell command line on the board.
void Uart_ConsoleCommand(std::string commandLine);

// The reply "server?" sends for the current settings.
std::string ServerReply();

#pragma once

#include <string>

// Handlers of the commands that arrive on the serial line. Each takes its
// argument text by value and answers, if at all, on the serial line.

// "interface?": the port's address and netmask, or "not connected\n".
void Uart_GetInterface();
// "interface=": DHCP or a static address, optionally on a VLAN, after an
// optional ethtool command.
void Uart_SetInterface(std::string argument);
// "ipstatus?": the port status text, also copied to the debug serial port.
void Uart_IpStatus();
// "ping": relays the standard output of ping run with the given words.
void Uart_Ping(std::string commandLine);

// "server=": protocol, address, port and, for T2-MI, PID and PLP.
void Uart_SetServer(std::string argument);
// "server?": the current stream selection.
void Uart_GetServer();
// "command:": runs one shell command line on the board.
void Uart_ConsoleCommand(std::string commandLine);

// The reply "server?" sends for the current settings.
std::string ServerReply();

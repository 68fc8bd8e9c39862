#pragma once

#include <string>

class VirtualBoard;

// The DAB application of the virtual board: the stand-in of
// tests/tools/qtdab_standin.cpp at its board path, with its behaviour file
// (see the stand-in for the keys).
void installDabStandin(const VirtualBoard &board, const std::string &behaviour);

// Whether the daemon has connected to the application's socket: its
// "connect socket" line ended with "done".
bool dabConnected(const VirtualBoard &board);

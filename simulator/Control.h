// The client side of the running olmar-sim's commands: what `olmar-sim
// COMMAND ...` sends over iokit.sock, shared with the benchmarks.
#pragma once

#include <string>
#include <vector>

namespace olmar::sim {

// Sends one command (its name and arguments) and gathers the answer, which
// may come in pieces. The exit status as the command line gives it: 0
// done, 1 refused or no olmar-sim to answer, 2 bad usage; *text holds the
// answer, or why there is none (without the program's name). With keepFd,
// the socket of a command that was done is left open there (monitor's lines
// follow on it).
int AskSim(const std::vector<std::string>& args, std::string* text, int* keepFd = nullptr);

}  // namespace olmar::sim

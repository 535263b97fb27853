// olmar-sim watch: a live view of a running olmar-sim's MIDI ports, built
// from its status: per port the bytes in and out (and their rates), bytes
// lost and how full the rings are. On a terminal the view is redrawn in
// place; elsewhere each refresh is one line.
#pragma once

#include <string>

namespace olmar::sim {

// The view of one status (JSON) for a terminal; `previous` is the status
// of the refresh before (empty for the first), `seconds` the time between.
std::string WatchTable(const std::string& status, const std::string& previous, double seconds);
// The same as one line.
std::string WatchLine(const std::string& status, const std::string& previous, double seconds);

}  // namespace olmar::sim

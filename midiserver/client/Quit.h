// How midiclient stops on SIGINT or SIGTERM: at once, unless a command is in
// the middle of something that must end cleanly; then the signal only sets
// gQuit, and every wait of that command ends at it, even one that begins
// just after the signal came.
#pragma once

#include <csignal>
#include <cstdint>

namespace olmar::midi::client {

// Set while receiving, while sending what must be ended cleanly (a sysex
// file, a MIDI file) and while send --wait waits: SIGINT or SIGTERM then
// sets gQuit instead of ending the program at once.
extern volatile std::sig_atomic_t gReceiving;
extern volatile std::sig_atomic_t gSending;
extern volatile std::sig_atomic_t gWaiting;
extern volatile int gQuit;

// Installs the handler of SIGINT and SIGTERM, without SA_RESTART, so that
// a receiver waiting in recv hears it.
void HandleQuitSignals();

// Waits until CLOCK_MONOTONIC reads `until` or, with fd >= 0, until fd is
// readable (or hung up); false, at once, when SIGINT or SIGTERM came,
// before the call too (the signals are held from the look at gQuit to the
// wait, which lets them in).
bool WaitUnlessQuit(uint64_t until, int fd = -1);

}  // namespace olmar::midi::client

// One instance at a time: a later launch gives its command line to the
// running instance over olmar-control.sock in the per-user runtime folder,
// and the running instance brings its window to the front.
#pragma once

namespace olmar {

// In a new launch, before JUCE starts: true when a running instance took
// the command line over (this launch should then end).
bool HandOverToRunningInstance(int argc, char* argv[]);

// In the running instance, on the message thread: accept hand-overs and
// pass each command line to the application's anotherInstanceStarted.
void AcceptInstanceHandOvers();
void StopAcceptingInstanceHandOvers();

}  // namespace olmar

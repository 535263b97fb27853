// What the three command-line tools (olmar-sim, midiserver, midiclient)
// share besides reading their arguments: one set of exit statuses, one
// form for their messages, and what they do when standard output goes.
#pragma once

#include <string>

namespace olmar::tool {

// Exit statuses: done; refused (by the other side, or it cannot be
// reached); bad usage or input; cut short by SIGINT or SIGTERM.
enum Exit : int { kDone = 0, kRefused = 1, kUsage = 2, kInterrupted = 130 };

// The name that starts every message line; set once by main.
void SetProgram(const char* name);
const char* Program();

// Each line of `message` on standard error as "PROGRAM: line" (a line that
// already starts so is left as it is).
void Say(const std::string& message);

// Say(message), then `status`, for `return Fail(kUsage, "...")`.
int Fail(int status, const std::string& message);

// Flushes standard output. False when it cannot take more: *status is then
// kDone when its reader went away (a pipe into `head`), quietly, or
// kRefused after a line saying why.
bool FlushOutput(int* status);

}  // namespace olmar::tool

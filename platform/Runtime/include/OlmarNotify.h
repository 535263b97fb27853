// Readiness for a service manager: a program started by a systemd unit of
// Type=notify says "READY=1" on $NOTIFY_SOCKET once it serves.
#pragma once

namespace olmar {

// Sends READY=1 to $NOTIFY_SOCKET; does nothing when it is not set. False
// when it is set but the message could not go.
bool NotifyReady();

}  // namespace olmar

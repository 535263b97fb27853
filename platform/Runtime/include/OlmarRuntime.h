// The per-user runtime folder in which the stand-ins' sockets live, and the
// credential check that both ends of such a socket make.
#pragma once

#include <string>
#include <sys/types.h>

namespace olmar {

// OLMAR_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR/olmar, else
// /tmp/olmar-<uid>. Created with mode 0700 when missing. Empty when the
// folder cannot be made, or exists but belongs to another user or is open
// to others (it is then never used).
std::string RuntimeDir();

// RuntimeDir() + "/" + name, or empty when there is no usable folder.
std::string RuntimePath(const char* name);

// The peer of a connected Unix-domain socket runs as this process's user or
// as root. pid and uid of the peer are stored when the pointers are given.
bool PeerIsTrusted(int socketFd, pid_t* peerPid = nullptr, uid_t* peerUid = nullptr);

}  // namespace olmar

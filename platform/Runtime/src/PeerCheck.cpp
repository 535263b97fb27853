/*
 * Judges the peer of a local socket by the user id the kernel recorded for it, not by anything the
 * peer sends.
 */
#include "OlmarRuntime.h"

#include <sys/socket.h>
#include <unistd.h>

namespace olmar {

bool PeerIsTrusted(int socketFd, pid_t* peerPid, uid_t* peerUid) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    // Stored before the verdict, so a refused peer's ids reach the caller too.
    if (peerPid) *peerPid = cred.pid;
    if (peerUid) *peerUid = cred.uid;
    return cred.uid == geteuid() || cred.uid == 0;
}

}  // namespace olmar

// midiclient's SIGINT and SIGTERM, and the one wait that hears them (Quit.h).
#include "Quit.h"

#include "OlmarClock.h"
#include "OlmarTool.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace olmar::midi::client {

volatile std::sig_atomic_t gReceiving = 0;
volatile std::sig_atomic_t gSending = 0;
volatile std::sig_atomic_t gWaiting = 0;
volatile int gQuit = 0;

namespace {

void Quit(int) {
    if (!gReceiving && !gSending && !gWaiting) _exit(tool::kInterrupted);
    gQuit = 1;
}

sigset_t QuitSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void HandleQuitSignals() {
    struct sigaction quit {};
    quit.sa_handler = Quit;
    sigaction(SIGTERM, &quit, nullptr);
    sigaction(SIGINT, &quit, nullptr);
}

// A signal after the look at gQuit stays pending until ppoll swaps in a
// mask without it, in the same step as it starts to wait: the handler runs
// then and ppoll returns EINTR, where a plain sleep would wait it out.
bool WaitUnlessQuit(uint64_t until, int fd) {
    const sigset_t signals = QuitSignals();
    sigset_t before, during;
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    during = before;
    sigdelset(&during, SIGINT);
    sigdelset(&during, SIGTERM);
    pollfd watched{fd, POLLIN, 0};
    for (uint64_t now = MonotonicNanos(); !gQuit && now < until; now = MonotonicNanos()) {
        const uint64_t left = until - now;
        const timespec wait{time_t(left / 1000000000u), long(left % 1000000000u)};
        const int ready = ppoll(fd >= 0 ? &watched : nullptr, fd >= 0 ? 1 : 0, &wait, &during);
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    const bool quit = gQuit;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return !quit;
}

}  // namespace olmar::midi::client

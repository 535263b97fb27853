// midiclient's wait for SIGINT and SIGTERM: a signal that came after the
// look at gQuit and before the wait (held pending here, as the wait holds
// it) ends the wait at once rather than after it; without one, the wait
// ends at its time or when its descriptor is readable.
#include "Quit.h"

#include "OlmarClock.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

using namespace olmar::midi::client;

namespace {

constexpr uint64_t kSecond = 1000000000;

class QuitWait : public ::testing::Test {
protected:
    void SetUp() override {
        HandleQuitSignals();
        gSending = 1;  // the handler sets gQuit rather than ending the test
        gQuit = 0;
    }
    void TearDown() override {
        gSending = 0;
        gQuit = 0;
    }
};

TEST_F(QuitWait, ASignalJustBeforeTheWaitEndsItAtOnce) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        gQuit = 0;
        sigset_t held, before;
        sigemptyset(&held);
        sigaddset(&held, signal);
        pthread_sigmask(SIG_BLOCK, &held, &before);
        raise(signal);
        ASSERT_EQ(gQuit, 0) << "the signal waits, as one that lands after the look at gQuit";
        const uint64_t start = olmar::MonotonicNanos();
        EXPECT_FALSE(WaitUnlessQuit(start + 60 * kSecond));
        EXPECT_LT(olmar::MonotonicNanos() - start, 30 * kSecond) << "it waited for its time";
        EXPECT_EQ(gQuit, 1);
        EXPECT_FALSE(WaitUnlessQuit(olmar::MonotonicNanos() + 60 * kSecond)) << "a later wait ends at once too";
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

TEST_F(QuitWait, WithoutASignalItEndsAtItsTimeOrItsDescriptor) {
    const uint64_t start = olmar::MonotonicNanos();
    EXPECT_TRUE(WaitUnlessQuit(start + kSecond / 20));
    EXPECT_GE(olmar::MonotonicNanos() - start, kSecond / 20);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    const uint64_t ready = olmar::MonotonicNanos();
    EXPECT_TRUE(WaitUnlessQuit(ready + 60 * kSecond, fds[0]));
    EXPECT_LT(olmar::MonotonicNanos() - ready, 30 * kSecond);
    close(fds[1]);
    close(fds[0]);
    EXPECT_EQ(gQuit, 0);
}

}  // namespace

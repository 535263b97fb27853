// When a JACK cycle's first frame falls, in CLOCK_MONOTONIC nanoseconds, as
// a smooth line through the times JACK gives for its cycles. Those times jump
// by milliseconds when the server's thread runs late and catches up (its own
// estimate, on a timer-driven back end such as dummy, swings with it), while
// the frames keep their count: events stamped from the frames keep the
// spacing their frames say. The line follows JACK's times a sixteenth of the
// difference a cycle, so that a sample clock that runs off the system's a
// little is followed too; a difference of more than kJump (a new server,
// freewheeling, a stall) starts the line again at JACK's time.
#pragma once

#include <algorithm>
#include <cstdint>

namespace olmar::midi {

class FrameClock {
public:
    static constexpr int64_t kJump = 20000000;

    // The start of the cycle whose first frame is `frame` (JACK's frame
    // counter, which wraps), given JACK's time for it and the nominal rate.
    int64_t Start(uint32_t frame, int64_t jackNanos, uint32_t rate) {
        if (mValid && rate == mRate) {
            const int64_t predicted =
                mStart + int64_t(uint32_t(frame - mFrame)) * 1000000000 / int64_t(rate ? rate : 1);
            const int64_t difference = jackNanos - predicted;
            const int64_t jump = std::max<int64_t>(kJump, 2 * (predicted - mStart));
            if (difference > -jump && difference < jump) {
                mStart = predicted + difference / 16;
                mFrame = frame;
                return mStart;
            }
        }
        mValid = true;
        mRate = rate;
        mStart = jackNanos;
        mFrame = frame;
        return mStart;
    }
    void Reset() { mValid = false; }

private:
    bool mValid = false;
    uint32_t mRate = 0, mFrame = 0;
    int64_t mStart = 0;
};

}  // namespace olmar::midi

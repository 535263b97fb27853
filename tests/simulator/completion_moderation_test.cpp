// The completion moderation policy, cycle by cycle: which passes post the
// data-received completion for a given pattern of cycles that wrote input.
#include "MidiEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using olmar::sim::CompletionModerator;

namespace {

struct Case {
    const char* name;
    // One character per bus cycle, each with a pass: 'w' wrote bytes, '.' wrote none.
    std::string cycles;
    // The same length: 'P' where the pass posts, '.' where it does not.
    std::string posts;
    uint64_t maxInterval = CompletionModerator::kMaxInterval;
};

const Case kCases[] = {
    {"a lone byte is announced in its own cycle", "...w....", "...P...."},
    {"bytes three quiet cycles apart are each announced at once", "w...w....w...w", "P...P....P...P"},
    {"bytes one or two cycles apart, as from a port sending back to back, are a stream", "w.w..w.w..w.....",
     "P.P..P...P.....P"},
    {"a steady stream: every cycle, then every 2, 4 and 6", "wwwwwwwwwwwwwwwwwwww", "PP.P...P.....P.....P"},
    {"a stream whose last bytes were announced posts nothing more", "wwwwwwww........", "PP.P...P........"},
    {"three quiet cycles start over", "wwwwwwww...wwww", "PP.P...P...PP.P"},
    {"one or two quiet cycles do not", "wwwwwwww.ww.w....", "PP.P...P.....P..."},
    {"a stream that ends inside a wait is announced when the wait is up", "wwwww.......", "PP.P...P...."},
    {"at most every cycle: a steady stream is announced in every cycle", "wwwwwwww.ww", "PPPPPPPP.PP", 1},
    {"at most every 3 cycles: every cycle, then every 2 and 3", "wwwwwwwwww", "PP.P..P..P", 3},
    {"at most every 3 cycles, three quiet cycles still start over", "wwwwww...www.", "PP.P..P..PP.P", 3},
    {"at most every 12 cycles: every cycle, then every 2, 4, 8 and 12", "wwwwwwwwwwwwwwwwwwwwwwwwwwww..",
     "PP.P...P.......P...........P..", 12},
    {"a longest interval past what run takes is held to it", "ww", "PP", 1000},
};

TEST(CompletionModeration, PostsByTheTable) {
    for (const Case& c : kCases) {
        ASSERT_EQ(c.cycles.size(), c.posts.size()) << c.name;
        CompletionModerator m(c.maxInterval);
        std::string got;
        for (size_t i = 0; i < c.cycles.size(); ++i) got += m.Pass(1000 + i, c.cycles[i] == 'w') ? 'P' : '.';
        EXPECT_EQ(got, c.posts) << c.name;
        EXPECT_FALSE(m.Pending()) << c.name;
    }
    EXPECT_EQ(CompletionModerator(1000).MaxInterval(), CompletionModerator::kLongestInterval);
    EXPECT_EQ(CompletionModerator(0).MaxInterval(), 1u);
}

// The passes the engine makes when it follows NextPass: once the interval is
// at its longest, one pass per interval, which writes what arrived in the
// cycles it covers.
struct SpanCase {
    const char* name;
    std::string arrivals;  // one character per cycle: 'w' bytes arrive, '.' none
    std::string passes;  // ' ' no pass, '.' a pass that posts nothing, 'P' one that posts
    uint64_t maxInterval = CompletionModerator::kMaxInterval;
};

const SpanCase kSpanCases[] = {
    {"a steady stream: one pass per completion once the interval is at 6", "wwwwwwwwwwwwwwwwwwww",
     "PP.P...P     P     P"},
    {"a span that brought nothing starts over, cycle by cycle", "wwwwwwww......ww", "PP.P...P     .PP"},
    {"a quiet cycle inside a span goes unseen", "wwwwwwwwww.wwwwwwwww", "PP.P...P     P     P"},
    {"bytes three quiet cycles apart keep a pass every cycle", "w...w...w...", "P...P...P..."},
    {"ports sending back to back in the same cycles: one pass per completion", "w.w..w.w..w.w..w.w..w.w..w.w..w.w..",
     "P.P..P...P.....P     P     P     P "},
    {"at most every 3 cycles: one pass per completion once there", "wwwwwwwwwwww", "PP.P  P  P  ", 3},
    {"at most every cycle: a pass every cycle", "wwwwww..w", "PPPPPP..P", 1},
};

TEST(CompletionModeration, PassesPerSpanWhenSteady) {
    for (const SpanCase& c : kSpanCases) {
        CompletionModerator m(c.maxInterval);
        std::string got;
        bool arrived = false;
        for (uint64_t cycle = 0, next = 0; cycle < c.passes.size(); ++cycle) {
            arrived |= cycle < c.arrivals.size() && c.arrivals[cycle] == 'w';
            if (cycle < next) {
                got += ' ';
                continue;
            }
            got += m.Pass(cycle, arrived) ? 'P' : '.';
            arrived = false;
            next = m.NextPass(cycle);
        }
        EXPECT_EQ(got, c.passes) << c.name;
    }
}

// A late pass that makes up for missed cycles counts them as quiet, and
// nothing written is ever left unannounced while a pass is due.
TEST(CompletionModeration, PassesThatSkipCycles) {
    CompletionModerator m;
    EXPECT_TRUE(m.Pass(10, true));
    EXPECT_TRUE(m.Pass(11, true));
    EXPECT_FALSE(m.Pass(12, true));
    EXPECT_TRUE(m.Pending());
    EXPECT_TRUE(m.Pass(20, true)) << "cycles 13 to 19 had no pass: quiet";
    EXPECT_TRUE(m.Pass(21, true));
    EXPECT_FALSE(m.Pass(22, true));
    EXPECT_TRUE(m.Pass(30, false)) << "a pass long after announces what was waiting";
    EXPECT_FALSE(m.Pending());
}

}  // namespace

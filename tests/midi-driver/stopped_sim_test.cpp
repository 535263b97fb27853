// No part waits on a stopped olmar-sim: the plug-in's store into the rings
// meets the write watch of midiserver's own, which midiserver lifts itself.
#include "Rig.h"

#include <csignal>

using namespace olmar::test;

// olmar-sim asleep on the write watches, then stopped while a client sends
// through midiserver: the send exits before olmar-sim resumes (however long
// the machine takes to start midiclient), and the note leaves once it runs.
TEST(StoppedSim, ASendReturnsWhileTheSimIsStoppedAndLeavesWhenItRuns) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    Subprocess monitor({BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0", "--count", "6"}, rig.options());
    ASSERT_TRUE(WaitForMonitor(monitor));
    const char* port = "Kestrane1394 MIDI Device 01 Port 1";
    for (const char* note : {"90 3C 40", "80 3C 40"}) {
        SCOPED_TRACE(note);
        // Asleep: every mapping's pages are protected, midiserver's too.
        ASSERT_TRUE(WaitUntil([&] { return rig.SimStatus()["engineState"] == "sleeping"; })) << rig.SimStatus();
        rig.sim().signal(SIGSTOP);
        auto send = rig.StartClient({"send", port, note});
        const int status = send->wait(std::chrono::seconds(30));
        rig.sim().signal(SIGCONT);
        EXPECT_EQ(status, 0) << "the send waited for the stopped olmar-sim: " << send->stderrText();
    }
    ASSERT_EQ(monitor.wait(std::chrono::seconds(30)), 0) << monitor.stderrText();
    EXPECT_EQ(MonitorBytes(monitor.stdoutText()), (std::vector<int>{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x40}));
}

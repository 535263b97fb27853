// The installed layout runs: the kernel-extension stand-in from its bundle,
// and midiserver, without being told where, loading the installed plug-in,
// which publishes the unit that olmar-sim reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include "IsolatedRoot.h"

using namespace olmar::test;

namespace {

// waitfor tries up to 600 times with 0.1 s between tries, about a minute, for a line in a log
// file. Without olmar-sim the script stops with status 1; trouble with midiserver is merely
// printed, and the test finds it by the missing unit name. The list loop gives up after 300 tries
// but still prints the last answer for the failure message. The final exit 0 hides the statuses of
// the two programs it has just killed.
const char kScript[] = R"(
export OLMAR_RUNTIME_DIR=/tmp/run
mkdir -m 700 $OLMAR_RUNTIME_DIR
sim=/System/Library/Extensions/Kestrane1394Driver.kext/Contents/MacOS/olmar-sim
waitfor() { i=0; while ! grep -q "$2" "$1" 2>/dev/null; do i=$((i+1)); [ $i -lt 600 ] || return 1; sleep 0.1; done; }
$sim run > /tmp/sim.out 2>&1 &
simpid=$!
waitfor /tmp/sim.out 'olmar-sim: ready' || { echo "olmar-sim did not start"; cat /tmp/sim.out; exit 1; }
echo "kext: ready"
if [ -x /opt/olmar/bin/midiserver ]; then
  /opt/olmar/bin/midiserver --setup /tmp/setup.plist > /tmp/ms.out 2>&1 &
  mspid=$!
  waitfor /tmp/ms.out 'midiserver: ready' || { echo "midiserver did not start"; cat /tmp/ms.out; }
  i=0
  until /opt/olmar/bin/midiclient list > /tmp/list.out 2>&1 && grep -q 'Kestrane1394 MIDI 01' /tmp/list.out; do
    i=$((i+1)); [ $i -lt 300 ] || break; sleep 0.1
  done
  cat /tmp/list.out
  kill $mspid; wait $mspid
else
  echo "no midiserver installed"
fi
kill $simpid; wait $simpid
exit 0
)";

TEST(InstallLayout, InstalledProgramsRunFromTheirPlaces) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and chroot";
    std::string why;
    ASSERT_TRUE(IsolatedRoot::Install(&why)) << why;
    IsolatedRoot root;
    if (!root.present("System/Library/Extensions/Kestrane1394Driver.kext/Contents/MacOS/olmar-sim"))
        GTEST_SKIP() << "olmar-sim is not in this build";
    IsolatedRoot::Result r = root.Run({"/bin/sh", "-c", kScript}, "");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("kext: ready"), std::string::npos) << r.out << r.err;
    // The unit name can be expected only when both the server and the plug-in that publishes it
    // were installed; a build without either is still tested for the olmar-sim part.
    if (root.present("opt/olmar/bin/midiserver") &&
        root.present("Library/Audio/MIDI Drivers/Kestrane1394MidiPlugin.bundle")) {
        EXPECT_NE(r.out.find("Kestrane1394 MIDI 01"), std::string::npos) << r.out << r.err;
    }
    IsolatedRoot::Uninstall();
}

}  // namespace

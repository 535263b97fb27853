// The installed layout (prefix /usr, staged with DESTDIR) runs from that tree
// alone: olmar-sim from bin/, midiserver loading the installed plug-in
// without being told where, a MIDI round trip through the loopback with
// midiclient, and Olmar Control answering --version; and a program builds
// against the stand-ins' installed headers and pkg-config files and runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include "IsolatedRoot.h"
#include "OlmarInstallDirs.h"

using namespace olmar::test;

namespace {

// The script runs without set -e, so each start is checked by hand: waitfor greps a log up to 300
// times, 0.1 s apart, and gives up after about 30 s. The order matters. The simulator must be
// ready before midiserver, and the receiver must have reported before the send, or the message
// could pass before anyone listens. The shell's exit status is that of the last command, the
// version query, unless a waitfor failed and left with 1.
const char kScript[] = R"sh(
set -u
export OLMAR_RUNTIME_DIR=/tmp/run HOME=/tmp/home
mkdir -m 700 $OLMAR_RUNTIME_DIR
waitfor() { i=0; while ! grep -q "$2" "$1" 2>/dev/null; do i=$((i+1)); [ $i -lt 300 ] || return 1; sleep 0.1; done; }
olmar-sim run --unit 1:1 --loopback > /tmp/sim.out 2>&1 &
simpid=$!
waitfor /tmp/sim.out 'olmar-sim: ready' || { echo "olmar-sim did not start"; cat /tmp/sim.out; exit 1; }
midiserver --no-jack > /tmp/ms.out 2>&1 &
mspid=$!
waitfor /tmp/ms.out 'midiserver: ready' || { echo "midiserver did not start"; cat /tmp/ms.out; exit 1; }
port="Kestrane1394 MIDI Device 01 Port 1"
midiclient receive "$port" --count 1 > /tmp/received.out 2> /tmp/receiver.err &
rcpid=$!
waitfor /tmp/receiver.err 'receiving from' || { echo "no receiver"; cat /tmp/receiver.err /tmp/ms.out; exit 1; }
midiclient send "$port" 90 3C 40
wait $rcpid
echo "received: $(cat /tmp/received.out)"
kill $mspid; wait $mspid
kill $simpid; wait $simpid
ls /tmp/home/.local/state/olmar/midisetup.plist
"Olmar Control" --version
)sh";

TEST(InstallLayout, TheInstalledStackRunsFromItsTreeAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and chroot";
    std::string why;
    ASSERT_TRUE(IsolatedRoot::Install(&why)) << why;
    IsolatedRoot root;
    const std::string drivers = std::string("usr/") + olmar::install::kDriversDir;
    // These are expectations, not assertions, so one run names every missing item and still goes
    // on to the script.
    for (const std::string& installed :
         {std::string("usr/bin/olmar-sim"), std::string("usr/bin/midiserver"), std::string("usr/bin/midiclient"),
          std::string("usr/bin/Olmar Control"), std::string("usr/bin/Olmar Uninstaller"),
          drivers + "/Kestrane1394MidiPlugin.bundle/Contents/MacOS/Kestrane1394MidiPlugin",
          std::string("usr/") + olmar::install::kReceiptsDir + "/Olmar.pkg/Contents/Info.plist"})
        EXPECT_TRUE(root.present(installed)) << installed;
    IsolatedRoot::Result r = root.Run({"/bin/sh", "-c", kScript}, "");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("received: "), std::string::npos) << r.out << r.err;
    // The script prints "received: " even when the receiver's output is empty, so it is this line
    // that proves the three bytes came through. Whatever the client prints ahead of them on the
    // line is left open.
    EXPECT_NE(r.out.find(" 90 3C 40\n"), std::string::npos) << r.out << r.err;
    // ls prints the path to standard output only if the file exists, and a failure there does not
    // change the script's status, so the file is checked through the text.
    EXPECT_NE(r.out.find("/tmp/home/.local/state/olmar/midisetup.plist\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("Olmar Control " OLMAR_VERSION "\n"), std::string::npos) << r.out << r.err;
}

TEST(InstallLayout, AProgramBuildsAgainstTheInstalledStandIns) {
    std::string why;
    ASSERT_TRUE(IsolatedRoot::Install(&why)) << why;
    IsolatedRoot root;  // no chroot needed: the tree is used where it lies
    TempDir work;
    WriteFile(work.file("probe.cpp"), R"cpp(
#include <CoreAudio/HostTime.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMIDI/MIDIDriver.h>
#include <IOKit/IOKitLib.h>
        int main() {
            return AudioGetCurrentHostTime() > 0 && MIDIEntityGetNumberOfSources(0) == 0 ? 0 : 1;
        }
    )cpp");
    // Directories in PKG_CONFIG_PATH are searched ahead of pkg-config's defaults, so the staged
    // .pc files win over any on the host.
    const std::string pc = root.path("usr/" + std::string(OLMAR_PC_DIR));
    Subprocess::Options options;
    options.env["PKG_CONFIG_PATH"] = pc;
    // The line needs a shell, both to expand $(pkg-config ...) and for the &&, which runs the
    // probe only after a successful build. Status 0 therefore means that it compiled, linked and
    // ran, and that the probe saw a positive host time and no sources on entity 0.
    const std::string command = std::string(OLMAR_CXX) + " " + OLMAR_PROBE_FLAGS + " -std=c++17 -o " +
                                work.file("probe") + " " + work.file("probe.cpp") +
                                " $(pkg-config --cflags --libs olmar-coremidi olmar-iokit olmar-coreaudio) && " +
                                work.file("probe");
    std::string out, err;
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", command}, &out, &err, options, std::chrono::seconds(120)), 0) << out << err;
    IsolatedRoot::Uninstall();
}

}  // namespace

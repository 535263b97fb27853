// The systemd user units: olmar-sim and midiserver started with the units'
// own command lines and environment, as systemd starts a Type=notify service
// (NOTIFY_SOCKET, XDG_RUNTIME_DIR), each saying READY=1 after its ready
// line; systemd-analyze verify on them where it is installed; and the
// desktop entry of Olmar Control.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace olmar::test;
using namespace std::chrono_literals;

namespace {

// Starts the services from the text of their unit files, with no systemd needed for that: Unit
// fills in the template, Values picks out the settings, and NotifySocket takes the place of
// systemd's end of the notification protocol. The programs start one after another, each waited
// for before the next, and share one environment that the units' own assignments add to. Two
// further tests hand the units and the desktop entry to the system's checkers, where those are
// installed.
const std::string kBinDir = std::string(OLMAR_BINARY_DIR) + "/bin";

// The unit as installed, with the build tree's bin folder for the prefix's.
std::string Unit(const std::string& name) {
    const std::string text = ReadFile(std::string(OLMAR_SOURCE_DIR) + "/packaging/systemd/" + name + ".in");
    return std::regex_replace(text, std::regex("@CMAKE_INSTALL_FULL_BINDIR@"), kBinDir);
}

// The values of KEY= lines.
std::vector<std::string> Values(const std::string& unit, const std::string& key) {
    // A key may occur more than once, and each of its lines gives a value, in file order. Only the
    // first = ends the key, so Environment=A=b gives "A=b" for the key Environment.
    std::vector<std::string> values;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    return values;
}

// The socket systemd would listen on for the services' notifications.
class NotifySocket {
public:
    NotifySocket() : mPath(mDir.file("notify")) {
        // A datagram socket keeps messages apart, so one recv returns one notification and never
        // two joined together.
        mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mPath.c_str());
        EXPECT_EQ(bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { close(mFd); }
    const std::string& path() const { return mPath; }
    // The next message, or "" after 30 s.
    std::string Next() {
        pollfd fd = {mFd, POLLIN, 0};
        if (poll(&fd, 1, 30000) != 1) return "";
        char message[512];
        const ssize_t n = recv(mFd, message, sizeof message, 0);
        return n > 0 ? std::string(message, static_cast<size_t>(n)) : "";
    }

private:
    // Must stay declared before mPath, which the constructor makes from it: members are
    // initialised in the order they are declared.
    TempDir mDir;
    std::string mPath;
    int mFd = -1;
};

struct UnitCase {
    const char* unit;
    const char* readyLine;
};

TEST(UserUnits, EachProgramStartsFromItsUnitAndSaysItIsReady) {
    const UnitCase units[] = {
        {"olmar-sim.service", "olmar-sim: ready\n"},
        {"midiserver.service", "midiserver: ready\n"},
    };
    TempDir runtime, state;
    NotifySocket notify;
    Subprocess::Options options;
    // Temporary folders keep the programs away from the user's own runtime and state folders, and
    // the process id in the JACK server name keeps them off a server running under the default
    // name.
    options.env = {{"XDG_RUNTIME_DIR", runtime.path()},
                   {"OLMAR_RUNTIME_DIR", ""},
                   {"XDG_STATE_HOME", state.path()},
                   {"NOTIFY_SOCKET", notify.path()},
                   {"JACK_DEFAULT_SERVER", "olmar-none-" + std::to_string(getpid())}};
    // Keeps the first program running while the second starts and until the test ends.
    std::vector<std::unique_ptr<Subprocess>> running;
    for (const UnitCase& u : units) {
        SCOPED_TRACE(u.unit);
        const std::string unit = Unit(u.unit);
        EXPECT_EQ(Values(unit, "Type"), std::vector<std::string>{"notify"});
        EXPECT_EQ(Values(unit, "Restart"), std::vector<std::string>{"on-failure"});
        for (const std::string& assignment : Values(unit, "Environment")) {
            // Splits at the first = only, so a value may contain others: A=b=c sets A to "b=c".
            const size_t equals = assignment.find('=');
            options.env[assignment.substr(0, equals)] = assignment.substr(equals + 1);
        }
        const std::vector<std::string> exec = Values(unit, "ExecStart");
        ASSERT_EQ(exec.size(), 1u);
        // Splits on white space alone, so a quoted argument with a space in ExecStart would come
        // apart here.
        std::istringstream words(exec[0]);
        std::vector<std::string> argv{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        running.push_back(std::make_unique<Subprocess>(argv, options));
        // Both programs write to the same socket, so this message is read before the next one
        // starts; otherwise it could not be told whose it is.
        EXPECT_EQ(notify.Next(), "READY=1") << running.back()->stderrText();
        // Ready is said once it serves, after its ready line.
        EXPECT_NE(running.back()->stdoutText().find(u.readyLine), std::string::npos);
    }
    std::string out, err;
    EXPECT_EQ(RunProgram({kBinDir + "/midiclient", "list"}, &out, &err, options), 0) << err;
    // The last one started is midiserver, which must end with status 0 when asked to stop.
    EXPECT_EQ(running.back()->terminate(30s), 0) << running.back()->stderrText();
}

TEST(UserUnits, SystemdAnalyzeVerifiesThem) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir units;
    std::vector<std::string> argv = {"/usr/bin/systemd-analyze", "verify", "--man=no"};
    for (const char* unit : {"olmar-sim.service", "midiserver.service"}) {
        WriteFile(units.file(unit), Unit(unit));
        argv.push_back(units.file(unit));
    }
    std::string out, err;
    EXPECT_EQ(RunProgram(argv, &out, &err), 0) << out << err;
    // A warning may leave the exit status at 0, so anything written to stderr fails the test as
    // well.
    EXPECT_EQ(err, "");
}

}  // namespace

namespace {

TEST(DesktopEntry, OlmarControlsEntryIsValidAndStartsIt) {
    const std::string entry = std::string(OLMAR_SOURCE_DIR) + "/packaging/Olmar Control.desktop";
    // The newlines on both sides make the whole line match. This check comes before the skip, so
    // it runs without the validator too.
    EXPECT_NE(ReadFile(entry).find("\nExec=\"Olmar Control\"\n"), std::string::npos);
    if (access("/usr/bin/desktop-file-validate", X_OK) != 0) GTEST_SKIP() << "desktop-file-utils is not installed";
    std::string out, err;
    EXPECT_EQ(RunProgram({"/usr/bin/desktop-file-validate", entry}, &out, &err), 0) << out << err;
    EXPECT_EQ(out + err, "");
}

}  // namespace

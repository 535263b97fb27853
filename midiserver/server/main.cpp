// midiserver: loads the MIDI driver bundles, keeps the MIDI setup between
// runs and connects clients (midiclient) to the drivers' endpoints.
#include "BundleLoader.h"
#include "ClientService.h"
#include "DriverThread.h"
#include "JackBridge.h"
#include "MIDIWire.h"
#include "OlmarInstall.h"
#include "OlmarNotify.h"
#include "OlmarParse.h"
#include "OlmarRuntime.h"
#include "OlmarTool.h"

#include "MIDIServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace olmar::midi;
namespace tool = olmar::tool;

namespace {

const char kUsage[] =
    "usage: midiserver [--drivers DIR] [--setup FILE] [--no-jack]\n"
    "       midiserver --help | --version\n"
    "  --drivers DIR  load the driver bundles in DIR (default %s)\n"
    "  --setup FILE   keep the MIDI setup in FILE (default $XDG_STATE_HOME/olmar/midisetup.plist,\n"
    "                 or ~/.local/state/olmar/midisetup.plist; a setup at the old place,\n"
    "                 $XDG_DATA_HOME or ~/.local/share, is read once when there is none)\n"
    "  --no-jack      make no JACK MIDI ports, even when a JACK server runs\n"
    "Prints \"midiserver: ready\" once clients can connect; SIGTERM or SIGINT stops the drivers,\n"
    "saves the setup and ends it. Options take their value as \"--name VALUE\" or \"--name=VALUE\";\n"
    "bad usage exits 2.\n";

// The user's folder named by an XDG variable, else its default under HOME;
// empty with neither.
std::string UserFolder(const char* variable, const char* underHome) {
    if (const char* value = std::getenv(variable); value && *value) return value;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/" + underHome;
    return {};
}

std::string DefaultSetupPath() {
    const std::string state = UserFolder("XDG_STATE_HOME", ".local/state");
    return state.empty() ? state : state + "/olmar/midisetup.plist";
}

// Where the setup was kept before it moved to the state folder.
std::string OldSetupPath() {
    const std::string data = UserFolder("XDG_DATA_HOME", ".local/share");
    return data.empty() ? data : data + "/olmar/midisetup.plist";
}

// A setup file that cannot be read is kept under a new name, so nothing in
// it is lost when the new setup is saved.
bool SetAside(const std::string& path, std::string* aside) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    for (int n = 0; n < 100; ++n) {
        *aside = path + ".corrupt-" + stamp + (n ? "-" + std::to_string(n) : "");
        if (access(aside->c_str(), F_OK) == 0) continue;
        return rename(path.c_str(), aside->c_str()) == 0;
    }
    return false;
}

// Bad usage: the reason and the synopsis (--help says more).
int Usage(const std::string& problem) {
    return tool::Fail(tool::kUsage, problem + "\nusage: midiserver [--drivers DIR] [--setup FILE] [--no-jack]");
}

std::string DefaultDrivers() { return olmar::InstalledPath(olmar::install::kDriversDir); }

struct Settings {
    std::string driversDir = DefaultDrivers();
    std::string setupPath = DefaultSetupPath();
    std::string oldSetupPath = OldSetupPath();  // empty once --setup names the file
    bool jack = true;
};

// The settings from the command line; -1 to go on, or the exit status
// (after --help or --version, or bad usage said).
int ParseArguments(int argc, char** argv, Settings* settings) {
    olmar::ParsedOptions parsed;
    std::string problem;
    if (!olmar::ParseOptions(
            {argv + 1, argv + argc},
            {{"drivers", true}, {"setup", true}, {"no-jack", false}, {"help", false}, {"version", false}}, &parsed,
            &problem)) {
        return Usage(problem);
    }
    for (const std::string& operand : parsed.operands) {
        if (operand == "-h") {
            parsed.options.emplace_back("help", "");
            continue;
        }
        return Usage("takes only options, not \"" + operand + "\"");
    }
    for (const auto& [name, value] : parsed.options) {
        if (name == "help") {
            std::printf(kUsage, ("\"" + DefaultDrivers() + "\"").c_str());
            return 0;
        }
        if (name == "version") {
            std::printf("midiserver %s\n", OLMAR_VERSION);
            return 0;
        }
    }
    for (const auto& [name, value] : parsed.options) {
        if (name == "drivers")
            settings->driversDir = value;
        else if (name == "setup") {
            settings->setupPath = value;
            settings->oldSetupPath.clear();
        } else if (name == "no-jack")
            settings->jack = false;
    }
    // The default folder may be missing (nothing installed yet); one that was
    // asked for must be there.
    if (struct stat st{}; settings->driversDir != DefaultDrivers() &&
                          (stat(settings->driversDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        return tool::Fail(tool::kUsage,
                          "the drivers folder " + settings->driversDir + " is not a folder that can be read");
    }
    if (settings->setupPath.empty()) {
        return tool::Fail(tool::kUsage, "no place for the setup: set HOME or XDG_STATE_HOME, or give --setup");
    }
    return -1;
}

// Reads the setup; one that cannot be used is moved aside. False when it
// cannot be moved either: then the setup must not be saved over it.
bool LoadOrSetAside(const std::string& setupPath) {
    std::string error;
    if (LoadSetup(setupPath, &error) != SetupLoad::Corrupt) return true;
    std::string aside;
    if (SetAside(setupPath, &aside)) {
        tool::Say("the setup file " + setupPath + " cannot be used (" + error + "); moved it to " + aside +
                  " and started with an empty setup");
        return true;
    }
    tool::Say("the setup file " + setupPath + " cannot be used (" + error +
              ") nor moved aside; started with an empty setup that will not be saved over it");
    return false;
}

// The setup, from its old place while the state folder has none; it is
// saved to the new place, so the old one is read this once and kept as it is.
bool LoadSetupOf(const Settings& settings) {
    const std::string& old = settings.oldSetupPath;
    if (old.empty() || access(settings.setupPath.c_str(), F_OK) == 0 || access(old.c_str(), F_OK) != 0)
        return LoadOrSetAside(settings.setupPath);
    tool::Say("read the setup from its old place " + old + "; it is kept in " + settings.setupPath + " from now on");
    LoadOrSetAside(old);
    return true;
}

bool Save(const std::string& setupPath) {
    std::string error;
    if (SaveSetup(setupPath, &error)) return true;
    tool::Say("cannot save the setup to " + setupPath + ": " + error);
    return false;
}

// Signals arrive through a descriptor, on this thread only.
int BlockSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

// Accepts clients until SIGTERM or SIGINT.
void Serve(ClientService* service, int signalFd) {
    pollfd fds[2] = {{service->listenDescriptor(), POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (;;) {
        // Four times a second at most, a look at what went offline.
        const int ready = poll(fds, 2, 250);
        service->SetupMayHaveChanged();
        service->ReportDrops();
        if (ready <= 0) continue;
        if (fds[1].revents) break;
        if (fds[0].revents) service->AcceptOne();
    }
}

}  // namespace

int main(int argc, char** argv) {
    tool::SetProgram("midiserver");
    Settings settings;
    if (const int status = ParseArguments(argc, argv, &settings); status >= 0) return status;
    const std::string socketPath = olmar::RuntimePath(wire::SocketName());
    if (socketPath.empty()) {
        return tool::Fail(tool::kRefused, "no usable runtime folder (it must be ours and closed to others)");
    }
    const int signalFd = BlockSignals();

    // The socket first: a second server must not start drivers or touch the setup.
    auto service = std::make_unique<ClientService>();
    std::string error;
    if (!service->Listen(socketPath, &error)) {
        return tool::Fail(tool::kRefused, error);
    }
    const bool saveSetup = LoadSetupOf(settings);

    std::vector<std::string> problems;
    std::vector<LoadedDriver> loaded = LoadDriverBundles(settings.driversDir, &problems);
    for (const std::string& skipped : problems) tool::Say(skipped);
    std::vector<std::unique_ptr<DriverThread>> drivers;
    for (LoadedDriver& driver : loaded) {
        drivers.push_back(std::make_unique<DriverThread>(driver));
        service->AddDriver(drivers.back().get());
    }
    for (auto& driver : drivers) driver->Launch();
    if (!drivers.empty()) {
        std::string why;
        if (BatchedWrites(&why) == "io_uring")
            tool::Say("receiving clients are written to through io_uring, a driver pass's writes in one system call");
        else
            tool::Say("receiving clients are written to with send, one call each (io_uring refused: " + why + ")");
    }
    if (saveSetup) Save(settings.setupPath);

    auto bridge = std::make_unique<JackBridge>(service.get());
    if (settings.jack) {
        std::string note;
        bridge->Open(&note);
        tool::Say(note);
    }

    // Clients that connected meanwhile have waited in the backlog until now.
    std::printf("midiserver: ready\n");
    std::fflush(stdout);
    if (!olmar::NotifyReady()) tool::Say("could not tell the service manager that it is ready (NOTIFY_SOCKET)");
    Serve(service.get(), signalFd);

    bridge.reset();
    service->Close();
    for (auto& driver : drivers) driver->Shutdown();
    service.reset();
    const bool saved = !saveSetup || Save(settings.setupPath);
    close(signalFd);
    return saved ? tool::kDone : tool::kRefused;
}

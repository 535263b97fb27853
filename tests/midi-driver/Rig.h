// olmar-sim, midiserver with the built plug-in, and midiclient, as real
// processes in a runtime folder of the test's own.
#pragma once

#include "SimProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace olmar::test {

// Runs the simulator, the MIDI server and its clients as separate processes that share one private
// runtime folder. They all get the same mOptions, whose environment names that folder and a
// private data folder, so AddEnv affects only what is started after it. Calls on the server need
// StartServer first, while the simulator helpers answer with a failure or null JSON until StartSim
// has run. Setup and SimStatus fetch JSON, and Devices and SimHasConnectionOf search it and find
// nothing when it is not an object.
inline std::string PluginBundlePath() {
    return std::string(OLMAR_BINARY_DIR) + "/lib/MIDI Drivers/Kestrane1394MidiPlugin.bundle";
}

class Rig {
public:
    Rig() {
        mOptions.env["OLMAR_RUNTIME_DIR"] = mRuntime.path();
        mOptions.env["XDG_DATA_HOME"] = mData.path();
        // Only our bundle in the drivers folder.
        const std::string drivers = mData.file("drivers");
        EXPECT_EQ(::mkdir(drivers.c_str(), 0700), 0);
        // A link, not a copy, so the server loads the bundle from the build tree itself.
        EXPECT_EQ(::symlink(PluginBundlePath().c_str(), (drivers + "/Kestrane1394MidiPlugin.bundle").c_str()), 0);
    }

    // Before anything starts: added to the environment of every process.
    void AddEnv(const std::string& name, const std::string& value) { mOptions.env[name] = value; }

    bool StartSim(const std::vector<std::string>& args) {
        mSim = std::make_unique<SimProcess>(args, mRuntime.path(), mOptions);
        return mSim->ready();
    }

    bool StartServer() {
        mServer = std::make_unique<Subprocess>(
            std::vector<std::string>{BinPath("midiserver"), "--drivers", mData.file("drivers"), "--setup",
                                     mData.file("midisetup.plist")},
            mOptions);
        // Constructing the Subprocess does not mean that the server can be used; only this line on
        // its output does.
        return WaitForLine(*mServer, "midiserver: ready");
    }

    // SIGTERM: the driver is stopped and the setup saved. The exit status.
    int StopServer() {
        // Needs an earlier StartServer. The error text is taken after the process has ended, so
        // that it includes what is written during the shutdown.
        const int status = mServer->terminate(std::chrono::seconds(20));
        mLastServerErr = mServer->stderrText();
        return status;
    }

    // olmar-sim COMMAND...; 1 (none running) before StartSim.
    int Sim(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
        return mSim ? mSim->command(args, out, err) : 1;
    }

    nlohmann::json SimStatus() { return mSim ? mSim->status() : nlohmann::json(); }

    int Client(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::vector<std::string> argv = {BinPath("midiclient")};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, out, err, mOptions, timeout);
    }

    // Does not wait for the client to finish, unlike Client; the caller owns the process and
    // decides when it ends.
    std::unique_ptr<Subprocess> StartClient(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {BinPath("midiclient")};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Subprocess>(argv, mOptions);
    }

    nlohmann::json Setup() {
        std::string out;
        if (Client({"list", "--json"}, &out) != 0) return nlohmann::json();
        // With exceptions off, text that is not JSON gives a discarded value. Like the null
        // returned above, it fails is_object, which is the one test that callers need.
        return nlohmann::json::parse(out, nullptr, false);
    }

    // The devices of the setup with this name.
    std::vector<nlohmann::json> Devices(const std::string& name) {
        std::vector<nlohmann::json> found;
        const nlohmann::json setup = Setup();
        if (setup.is_object())
            for (const auto& device : setup["devices"])
                if (device["name"] == name) found.push_back(device);
        return found;
    }

    // Whether olmar-sim holds a user-client connection of this process.
    bool SimHasConnectionOf(pid_t pid) {
        const nlohmann::json status = SimStatus();
        if (!status.is_object()) return false;
        for (const auto& c : status["connections"])
            if (c["pid"] == pid) return true;
        return false;
    }

    const std::string& runtimeDir() const { return mRuntime.path(); }
    Subprocess& sim() { return mSim->process(); }
    Subprocess& server() { return *mServer; }
    const std::string& lastServerErr() const { return mLastServerErr; }
    const Subprocess::Options& options() const { return mOptions; }

private:
    // The folders are declared before the processes, so they are destroyed after them: the server
    // goes first, then the simulator, then the folders that both use.
    TempDir mRuntime;
    TempDir mData;
    Subprocess::Options mOptions;
    std::unique_ptr<SimProcess> mSim;
    std::unique_ptr<Subprocess> mServer;
    std::string mLastServerErr;
};

}  // namespace olmar::test

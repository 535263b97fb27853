// A running olmar-sim of the test's own, in a runtime folder of its own (or
// one the test gives), and the commands that talk to it.
#pragma once

#include "OlmarParse.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace olmar::test {

class SimProcess {
public:
    // Starts "olmar-sim run RUNARGS..." and waits until it is ready. An empty
    // runtimeDir gives it a fresh one; `options` adds to its environment and
    // to that of every command.
    explicit SimProcess(std::vector<std::string> runArgs = {}, const std::string& runtimeDir = {},
                        Subprocess::Options options = {})
        : mRuntimeDir(runtimeDir.empty() ? mDir.path() : runtimeDir), mOptions(std::move(options)) {
        mOptions.env["OLMAR_RUNTIME_DIR"] = mRuntimeDir;
        start(std::move(runArgs));
    }

    // Starts it again, as after a crash: the ready line or its end.
    bool start(std::vector<std::string> runArgs = {}) {
        std::vector<std::string> argv = {BinPath("olmar-sim"), "run"};
        argv.insert(argv.end(), runArgs.begin(), runArgs.end());
        mProcess = std::make_unique<Subprocess>(argv, mOptions);
        mReady = WaitForLine(*mProcess, "olmar-sim: ready");
        return mReady;
    }

    // This test process becomes an IOKit client of this sim.
    void pointThisProcessHere() const { setenv("OLMAR_RUNTIME_DIR", mRuntimeDir.c_str(), 1); }

    bool ready() const { return mReady; }
    Subprocess& process() { return *mProcess; }
    const std::string& runtimeDir() const { return mRuntimeDir; }
    std::string socketPath() const { return mRuntimeDir + "/iokit.sock"; }
    const Subprocess::Options& options() const { return mOptions; }

    // olmar-sim COMMAND...; the exit status, the output in *out and *err.
    int command(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) const {
        std::vector<std::string> argv = {BinPath("olmar-sim")};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, out, err, mOptions);
    }

    // A command that must succeed.
    void must(const std::vector<std::string>& args) const {
        std::string out, err;
        ASSERT_EQ(command(args, &out, &err), 0) << args[0] << ": " << err;
    }

    // The status report; null when no sim answers, discarded when it is not JSON.
    nlohmann::json status() const {
        std::string out;
        if (command({"status"}, &out) != 0) return nlohmann::json();
        return nlohmann::json::parse(out, nullptr, false);
    }

private:
    TempDir mDir;
    std::string mRuntimeDir;
    Subprocess::Options mOptions;
    std::unique_ptr<Subprocess> mProcess;
    bool mReady = false;
};

// The JSON lines of `olmar-sim monitor`, one a byte, from its output so far
// (a line still being written is left out).
inline std::vector<nlohmann::json> MonitorLines(const std::string& text) {
    std::vector<nlohmann::json> out;
    for (size_t pos = 0; (pos = text.find('{', pos)) != std::string::npos;) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        out.push_back(nlohmann::json::parse(text.substr(pos, end - pos)));
        pos = end;
    }
    return out;
}

// The bytes of those lines.
inline std::vector<int> MonitorBytes(const std::string& text) {
    std::vector<int> bytes;
    for (const nlohmann::json& line : MonitorLines(text)) bytes.push_back(line["byte"].get<int>());
    return bytes;
}

// The bytes as the status report writes them: lower-case hex, no spaces.
inline std::string HexOf(const void* p, size_t n) { return olmar::HexString(p, n, olmar::HexCase::kLower); }

}  // namespace olmar::test

// A private X display (Xvfb) for a test, with the few things a test does
// on it: find windows, click, type keys, and read pixels of screenshots.
#pragma once

#include <TestSupport.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace olmar::test {

struct Rgb {
    int r, g, b;
    int luma() const { return (r + g + b) / 3; }
};

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    Rgb at(int x, int y) const {
        size_t i = 3 * (size_t(y) * width + x);
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    bool valid() const { return width > 0; }
};

// Reads a binary PPM (P6, 8-bit), as `convert FILE ppm:-` writes it.
inline Picture ReadPpm(const std::string& bytes) {
    Picture p;
    std::istringstream in(bytes);
    std::string magic;
    int maxValue = 0;
    in >> magic >> p.width >> p.height >> maxValue;
    if (magic != "P6" || maxValue != 255 || p.width <= 0 || p.height <= 0) return {};
    in.get();
    p.rgb.resize(size_t(p.width) * p.height * 3);
    in.read(reinterpret_cast<char*>(p.rgb.data()), std::streamsize(p.rgb.size()));
    if (!in) return {};
    return p;
}

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};

class Display {
public:
    Display() {
        // -displayfd 1: Xvfb picks a free display and prints its number.
        mServer = std::make_unique<Subprocess>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
        WaitUntil([&] { return mServer->stdoutText().find('\n') != std::string::npos; }, std::chrono::seconds(30));
        std::string number = mServer->stdoutText();
        if (number.empty() || number.back() != '\n') return;
        mName = ":" + number.substr(0, number.size() - 1);
        // A window manager, as on a desktop: JUCE brings a window to the
        // front by asking it (_NET_ACTIVE_WINDOW).
        Subprocess::Options options;
        options.env["DISPLAY"] = mName;
        mWindowManager =
            std::make_unique<Subprocess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, options);
        mManaged = WaitUntil(
            [&] {
                return Run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                       std::string::npos;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(100));
    }
    ~Display() {
        mWindowManager.reset();
        mServer.reset();
    }

    bool ready() const { return !mName.empty() && mManaged; }
    const std::string& name() const { return mName; }

    // Runs an X client program on this display; its standard output.
    std::string Run(const std::vector<std::string>& argv, int* status = nullptr) const {
        Subprocess::Options options;
        options.env["DISPLAY"] = mName;
        std::string out;
        int s = RunProgram(argv, &out, nullptr, options);
        if (status) *status = s;
        return out;
    }

    // Top-level windows whose title is exactly `title`.
    std::vector<std::string> Windows(const std::string& title) const {
        std::istringstream lines(Run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
        std::vector<std::string> ids;
        for (std::string id; std::getline(lines, id);)
            if (!id.empty()) ids.push_back(id);
        return ids;
    }

    Geometry WindowGeometry(const std::string& id) const {
        std::string info = Run({"/usr/bin/xwininfo", "-id", id});
        Geometry g;
        auto field = [&](const char* key) {
            size_t at = info.find(key);
            return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(key));
        };
        g.x = field("Absolute upper-left X:");
        g.y = field("Absolute upper-left Y:");
        g.width = field("Width:");
        g.height = field("Height:");
        return g;
    }

    // The managed windows from the bottom of the stack to the top, as the
    // window manager keeps them (decimal ids, as xdotool prints them).
    std::vector<std::string> Stacking() const {
        std::string list = Run({"/usr/bin/xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
        std::vector<std::string> ids;
        for (size_t at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 2))
            ids.push_back(std::to_string(std::stoul(list.substr(at), nullptr, 16)));
        return ids;
    }
    std::string ActiveWindow() const {
        std::string id = Run({"/usr/bin/xdotool", "getactivewindow"});
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        return id;
    }

    // No --sync: xdotool then waits for a motion event, and none comes when
    // the pointer is already there. The server handles the events in order.
    void Click(int x, int y) const {
        Run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        Run({"/usr/bin/xdotool", "click", "1"});
    }
    // Types `keys` in order, in one run of xdotool: no gap longer than its
    // own between them.
    void Keys(const std::vector<std::string>& keys) const {
        std::vector<std::string> argv = {"/usr/bin/xdotool", "key"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        Run(argv);
    }

    // The whole screen; also kept as a PNG at `keepAs` when given.
    Picture Screenshot(const std::string& keepAs = {}) const {
        TempDir dir;
        std::string png = keepAs.empty() ? dir.file("screen.png") : keepAs;
        Run({"/usr/bin/import", "-window", "root", png});
        std::string ppm;
        RunProgram({"/usr/bin/convert", png, "ppm:-"}, &ppm);
        return ReadPpm(ppm);
    }

private:
    std::unique_ptr<Subprocess> mServer;
    std::unique_ptr<Subprocess> mWindowManager;
    std::string mName;
    bool mManaged = false;
};

}  // namespace olmar::test

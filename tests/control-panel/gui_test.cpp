// Olmar Control in a real window beside olmar-sim, under Xvfb with a window
// manager, driven with xdotool and checked by the simulator's state and by
// the pixels of screenshots.
#include "GuiHarness.h"
#include "SimHarness.h"

#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace olmar::test;
using namespace std::chrono_literals;

namespace {

const char* const kTitle = "Olmar Control Panel";
// The panel sits inside a 1-pixel frame, under the 23-pixel title bar.
constexpr int kPanelX = 1, kPanelY = 24;
constexpr int kRateBoxX = 72, kClockBoxX = 250, kBoxY = 95, kBoxW = 70, kBoxH = 20;

// Keeps a picture of the window for people to look at, in build/artifacts.
void KeepWindowPicture(const Display& display, const Geometry& w, const std::string& name) {
    std::string dir = std::string(OLMAR_BINARY_DIR) + "/artifacts";
    std::filesystem::create_directories(dir);
    std::string crop = std::to_string(w.width) + "x" + std::to_string(w.height) + "+" + std::to_string(w.x) + "+" +
                       std::to_string(w.y);
    display.Run({"/usr/bin/import", "-window", "root", "-crop", crop, "+repage", dir + "/" + name});
}

// JUCE keeps its single-instance lock in /var/tmp, for the whole machine:
// an Olmar Control of another test run or another user would make a launch
// end silently. Where a private mount namespace can be had, each test's
// launches get a /var/tmp of their own (the same one for the first and the
// second launch); elsewhere they share the real one.
std::vector<std::string> LaunchCommand(const std::string& privateTmp) {
    static const bool isolated = RunProgram({"/usr/bin/unshare", "-rm", "/bin/true"}) == 0;
    if (!isolated) return {BinPath("Olmar Control")};
    return {"/usr/bin/unshare",
            "-rm",
            "/bin/sh",
            "-c",
            "mount --bind \"$1\" /var/tmp && exec \"$2\"",
            "sh",
            privateTmp,
            BinPath("Olmar Control")};
}

class App {
public:
    App(const Display& display, const std::string& runtimeDir, const std::string& privateTmp) {
        Subprocess::Options options;
        options.env["OLMAR_RUNTIME_DIR"] = runtimeDir;
        options.env["DISPLAY"] = display.name();
        mProcess = std::make_unique<Subprocess>(LaunchCommand(privateTmp), options);
        mShown = WaitUntil([&] { return display.Windows(kTitle).size() == 1; }, 60s, 100ms);
        if (mShown) mWindow = display.Windows(kTitle)[0];
    }
    bool shown() const { return mShown; }
    const std::string& window() const { return mWindow; }
    Subprocess& process() { return *mProcess; }

private:
    std::unique_ptr<Subprocess> mProcess;
    bool mShown = false;
    std::string mWindow;
};

// Which pixels of a box's text area are dark: the text it shows, whatever
// the box's focus outline or the overlay's wash.
std::vector<int> BoxText(const Picture& p, const Geometry& w, int boxX) {
    std::vector<int> mask;
    for (int y = kBoxY + 3; y < kBoxY + kBoxH - 3; ++y)
        for (int x = boxX + 3; x < boxX + kBoxW - 22; ++x)
            mask.push_back(p.at(w.x + kPanelX + x, w.y + kPanelY + y).luma() < 170);
    return mask;
}

// Dark pixels of a box's text, left of its arrow button.
int BoxTextPixels(const Picture& p, const Geometry& w, int boxX) {
    int dark = 0;
    for (int y = kBoxY + 4; y < kBoxY + kBoxH - 4; ++y)
        for (int x = boxX + 3; x < boxX + kBoxW - 24; ++x)
            dark += p.at(w.x + kPanelX + x, w.y + kPanelY + y).luma() < 170;
    return dark;
}

// The overlay washes the dark artwork light grey.
bool OverlayShown(const Picture& p, const Geometry& w) {
    return p.at(w.x + kPanelX + 30, w.y + kPanelY + 180).luma() > 100;
}

void MoveMouseAway(const Display& display) { display.Run({"/usr/bin/xdotool", "mousemove", "5", "590"}); }

// A new window may be mapped before its content is painted: wait until two
// screenshots of it in a row agree.
Picture SteadyWindow(const Display& display, const Geometry& w) {
    auto window = [&](const Picture& p) {
        std::vector<int> pixels;
        for (int y = w.y; y < w.y + w.height; ++y)
            for (int x = w.x; x < w.x + w.width; ++x) pixels.push_back(p.at(x, y).luma());
        return pixels;
    };
    Picture last = display.Screenshot(), now;
    WaitUntil(
        [&] {
            now = display.Screenshot();
            bool same = window(now) == window(last);
            last = now;
            return same;
        },
        20s, 300ms);
    return now;
}

// Opens a box's drop-down list and clicks item `index` of `count`. A slow
// start (the sanitizer build on a busy machine) may miss the first click on
// the box, or take the click on the item as too early after opening: click
// again while the list is not there, or still there.
bool Choose(const Display& display, const Geometry& w, int boxX, int index, int count) {
    auto menuOpen = [&] { return !display.Windows("menu").empty(); };
    for (int attempt = 0; attempt < 3 && !menuOpen(); ++attempt) {
        display.Click(w.x + kPanelX + boxX + kBoxW / 2, w.y + kPanelY + kBoxY + kBoxH / 2);
        WaitUntil(menuOpen, 10s, 50ms);
    }
    if (!menuOpen()) return false;
    // A menu ignores a release that comes too soon after it opened.
    std::this_thread::sleep_for(500ms);
    bool closed = false;
    for (int attempt = 0; attempt < 4 && !closed; ++attempt) {
        std::vector<std::string> menus = display.Windows("menu");
        if (menus.empty()) break;
        Geometry menu = display.WindowGeometry(menus[0]);
        int border = 2;
        int itemHeight = (menu.height - 2 * border) / count;
        display.Click(menu.x + menu.width / 2, menu.y + border + itemHeight * index + itemHeight / 2);
        closed = WaitUntil([&] { return !menuOpen(); }, 5s, 50ms);
    }
    closed = closed || !menuOpen();
    MoveMouseAway(display);
    return closed;
}

// Waits until the box has repainted to a steady look and returns it.
std::vector<int> SteadyBox(const Display& display, const Geometry& w, int boxX) {
    std::vector<int> last = BoxText(display.Screenshot(), w, boxX), now;
    WaitUntil(
        [&] {
            now = BoxText(display.Screenshot(), w, boxX);
            bool same = now == last;
            last = now;
            return same;
        },
        10s, 200ms);
    return now;
}

const LoggedCall* LastCall(const std::vector<LoggedCall>& calls, int selector) {
    const LoggedCall* found = nullptr;
    for (const LoggedCall& c : calls)
        if (c.selector == selector) found = &c;
    return found;
}

}  // namespace

TEST(ControlPanel, WindowAndSettingsWithAUnit) {
    Display display;
    ASSERT_TRUE(display.ready());
    Sim sim({"--rate", "2", "--clock", "12"});
    ASSERT_TRUE(sim.ready());
    TempDir varTmp;
    App app(display, sim.runtimeDir(), varTmp.path());
    ASSERT_TRUE(app.shown());
    MoveMouseAway(display);

    Geometry w = display.WindowGeometry(app.window());
    EXPECT_EQ(w.width, 396);
    EXPECT_EQ(w.height, 279);

    // The clock box's initial selection re-applies the unit's clock once the
    // loop runs: the code equals the copy (no block is sent), then R-BUS 0.
    EXPECT_TRUE(WaitUntil([&] { return LastCall(Calls(sim.Status()), 8) != nullptr; }, 30s, 100ms));
    std::vector<LoggedCall> calls = Calls(sim.Status());
    ASSERT_NE(LastCall(calls, 8), nullptr);
    EXPECT_EQ(LastCall(calls, 8)->input, "ffff000070e004000000000000000000000000000000");
    EXPECT_EQ(LastCall(calls, 1), nullptr);

    // Title bar: the title centred, and only two buttons, both at the left.
    // The buttons are drawn fainter while the window is not active, and the
    // window manager may not hand a slowly starting window the focus: ask for
    // it, and recognise the buttons in either state.
    Picture shot;
    int textLeft, textRight, redX, red, yellow, buttonsRight;
    auto readTitleBar = [&] {
        if (display.ActiveWindow() != app.window()) display.Run({"/usr/bin/xdotool", "windowactivate", app.window()});
        shot = SteadyWindow(display, w);
        textLeft = w.width, textRight = -1, redX = 0, red = 0, yellow = 0, buttonsRight = 0;
        for (int y = 2; y < 23; ++y)
            for (int x = 1; x < w.width - 1; ++x) {
                Rgb c = shot.at(w.x + x, w.y + y);
                int spread = std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
                if (spread > 30) {
                    if (x >= 60) ++buttonsRight;
                    if (c.r - c.g > 40 && c.r - c.b > 40) ++red, redX += x;
                    if (c.g - c.b > 25 && c.r - c.b > 30 && c.r - c.g < 40 && c.r > 120) ++yellow;
                } else if (x >= 60 && c.luma() < 110) {
                    textLeft = std::min(textLeft, x);
                    textRight = std::max(textRight, x);
                }
            }
        return red > 10 && yellow > 10;
    };
    WaitUntil(readTitleBar, 30s, 100ms);
    KeepWindowPicture(display, w, "panel-with-unit.png");
    ASSERT_TRUE(shot.valid());
    EXPECT_FALSE(OverlayShown(shot, w));

    EXPECT_GT(red, 10) << "close button";
    EXPECT_GT(yellow, 10) << "minimise button";
    EXPECT_EQ(buttonsRight, 0) << "no button away from the left end";
    EXPECT_NEAR((textLeft + textRight) / 2.0, w.width / 2.0, 4.0) << textLeft << ".." << textRight;

    // The artwork is drawn unscaled from the panel's corner: above the boxes
    // and right down its left side, the window shows it pixel for pixel.
    {
        std::string ppm;
        ASSERT_EQ(RunProgram({"/usr/bin/convert",
                              std::string(OLMAR_SOURCE_DIR) + "/control-panel/resources/olmarmacfinal.png", "ppm:-"},
                             &ppm),
                  0);
        Picture art = ReadPpm(ppm);
        ASSERT_TRUE(art.valid());
        int differing = 0;
        for (int y = 0; y < 254; ++y)
            for (int x = 0; x < 394; ++x) {
                if (y >= 90 && x >= 60) continue;  // the boxes and what lies right of them
                Rgb a = art.at(x, y), s = shot.at(w.x + kPanelX + x, w.y + kPanelY + y);
                differing += a.r != s.r || a.g != s.g || a.b != s.b;
            }
        EXPECT_EQ(differing, 0);
    }

    std::vector<int> rate48 = SteadyBox(display, w, kRateBoxX);
    std::vector<int> internal = SteadyBox(display, w, kClockBoxX);

    // "88.2 kHz" makes rate code 3; choosing "48 kHz" again looks exactly as
    // the box did at start, so it showed "48 kHz".
    ASSERT_TRUE(Choose(display, w, kRateBoxX, 2, 4));
    EXPECT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "sampleRateCode") == 3; }, 20s, 100ms));
    EXPECT_NE(SteadyBox(display, w, kRateBoxX), rate48);
    ASSERT_TRUE(Choose(display, w, kRateBoxX, 1, 4));
    EXPECT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "sampleRateCode") == 2; }, 20s, 100ms));
    EXPECT_EQ(SteadyBox(display, w, kRateBoxX), rate48);

    // "Rbus 1": clock-source code 7, then the R-BUS register 1.
    long long seq = JsonNumber(sim.Status(), "callCount");
    ASSERT_TRUE(Choose(display, w, kClockBoxX, 1, 3));
    EXPECT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "rbusSource") == 1; }, 20s, 100ms));
    std::string status = sim.Status();
    EXPECT_EQ(BoxField(status, 0, "clockSourceCode"), 7);
    calls = CallsAfter(status, seq);
    ASSERT_NE(LastCall(calls, 1), nullptr);
    ASSERT_NE(LastCall(calls, 8), nullptr);
    EXPECT_LT(LastCall(calls, 1)->seq, LastCall(calls, 8)->seq);
    EXPECT_NE(SteadyBox(display, w, kClockBoxX), internal);
    ASSERT_TRUE(Choose(display, w, kClockBoxX, 0, 3));
    EXPECT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "clockSourceCode") == 12; }, 20s, 100ms));
    EXPECT_EQ(BoxField(sim.Status(), 0, "rbusSource"), 0);
    EXPECT_EQ(SteadyBox(display, w, kClockBoxX), internal);

    // Escape does not close the window.
    display.Click(w.x + kPanelX + 200, w.y + kPanelY + 200);
    display.Key("Escape");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(app.process().running());
    EXPECT_EQ(display.Windows(kTitle).size(), 1u);

    // Junk on the hand-over socket is read up to a bound and answered; the
    // application carries on.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = sim.runtimeDir() + "/olmar-control.sock";
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        std::string junk(65536, '\xff');
        send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        char answer = 0;
        EXPECT_EQ(recv(fd, &answer, 1, 0), 1);
        close(fd);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(app.process().running());
    }

    // A second launch ends at once and brings the one window to the front.
    Subprocess::Options xOptions;
    xOptions.env["DISPLAY"] = display.name();
    Subprocess cover({"/usr/bin/xmessage", "-geometry", "+" + std::to_string(w.x + 40) + "+" + std::to_string(w.y + 40),
                      "covering the panel"},
                     xOptions);
    ASSERT_TRUE(WaitUntil([&] { return display.Windows("xmessage").size() == 1; }, 30s, 100ms));
    std::string coverId = display.Windows("xmessage")[0];
    EXPECT_TRUE(WaitUntil([&] { return display.Stacking().back() == coverId; }, 10s, 100ms));
    Subprocess::Options appOptions = sim.options();
    appOptions.env["DISPLAY"] = display.name();
    EXPECT_EQ(RunProgram(LaunchCommand(varTmp.path()), nullptr, nullptr, appOptions, 30s), 0);
    EXPECT_TRUE(WaitUntil([&] { return display.Stacking().back() == app.window(); }, 20s, 100ms));
    EXPECT_EQ(display.ActiveWindow(), app.window());
    EXPECT_EQ(display.Windows(kTitle).size(), 1u);
    cover.terminate();

    // The close button quits.
    ASSERT_GT(red, 0);
    // A close button takes clicks only while the window is active; a click
    // on an inactive window may only activate it, as it would for a user.
    int exitStatus = -1;
    for (int attempt = 0; attempt < 3 && exitStatus == -1; ++attempt) {
        display.Click(w.x + redX / red, w.y + 12);
        exitStatus = app.process().wait(10s);
    }
    EXPECT_EQ(exitStatus, 0);
    EXPECT_TRUE(display.Windows(kTitle).empty());
}

TEST(ControlPanel, OverlayFollowsTheUnit) {
    Display display;
    ASSERT_TRUE(display.ready());

    // Without olmar-sim at all: the overlay, and both boxes empty beneath it.
    {
        TempDir nowhere, varTmp;
        App alone(display, nowhere.path(), varTmp.path());
        ASSERT_TRUE(alone.shown());
        MoveMouseAway(display);
        Geometry w = display.WindowGeometry(alone.window());
        Picture shot = SteadyWindow(display, w);
        EXPECT_TRUE(OverlayShown(shot, w));
        EXPECT_EQ(BoxTextPixels(shot, w, kRateBoxX), 0);
        EXPECT_EQ(BoxTextPixels(shot, w, kClockBoxX), 0);

        // olmar-sim starting later with a unit: the panel hears of it and the
        // overlay goes, after the same wait as for a unit attached.
        auto start = std::chrono::steady_clock::now();
        Sim late({"--units", "1"}, nowhere.path());
        ASSERT_TRUE(late.ready());
        EXPECT_TRUE(WaitUntil([&] { return !OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
        EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);
        alone.process().terminate();
    }

    // With olmar-sim and no unit: the box count is 0, and the boxes show the
    // settings that the kernel extension reports, under the overlay.
    Sim sim({"--units", "0"});
    ASSERT_TRUE(sim.ready());
    TempDir varTmp;
    App app(display, sim.runtimeDir(), varTmp.path());
    ASSERT_TRUE(app.shown());
    MoveMouseAway(display);
    Geometry w = display.WindowGeometry(app.window());
    // The clock box's re-applied setting has gone out (and failed: no unit).
    EXPECT_TRUE(WaitUntil([&] { return LastCall(Calls(sim.Status()), 8) != nullptr; }, 30s, 100ms));

    Picture shot = SteadyWindow(display, w);
    KeepWindowPicture(display, w, "panel-no-device.png");
    ASSERT_TRUE(shot.valid());
    EXPECT_TRUE(OverlayShown(shot, w));
    EXPECT_GT(BoxTextPixels(shot, w, kRateBoxX), 0);
    // The dark "No Device" pill in the middle, white text on it.
    EXPECT_LT(shot.at(w.x + kPanelX + 160, w.y + kPanelY + 128).luma(), 80);
    int white = 0;
    for (int x = 163; x < 233; ++x)
        for (int y = 118; y < 138; ++y) white += shot.at(w.x + kPanelX + x, w.y + kPanelY + y).luma() > 200;
    EXPECT_GT(white, 30);

    // The overlay takes the clicks: no list opens and nothing reaches the unit.
    long long seq = JsonNumber(sim.Status(), "callCount");
    std::vector<int> rateBefore = BoxText(shot, w, kRateBoxX), clockBefore = BoxText(shot, w, kClockBoxX);
    display.Click(w.x + kPanelX + kRateBoxX + kBoxW / 2, w.y + kPanelY + kBoxY + kBoxH / 2);
    display.Click(w.x + kPanelX + kClockBoxX + kBoxW / 2, w.y + kPanelY + kBoxY + kBoxH / 2);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(display.Windows("menu").empty());
    MoveMouseAway(display);
    Picture after = display.Screenshot();
    EXPECT_EQ(BoxText(after, w, kRateBoxX), rateBefore);
    EXPECT_EQ(BoxText(after, w, kClockBoxX), clockBefore);
    EXPECT_TRUE(CallsAfter(sim.Status(), seq).empty());

    // Attaching hides the overlay, detaching shows it again, each after
    // the wait of more than three seconds.
    auto start = std::chrono::steady_clock::now();
    sim.Command({"attach"});
    EXPECT_TRUE(WaitUntil([&] { return !OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);

    start = std::chrono::steady_clock::now();
    sim.Command({"detach"});
    EXPECT_TRUE(WaitUntil([&] { return OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);

    // Arrival and removal write nothing to the unit (an arrival reads it).
    for (const LoggedCall& c : CallsAfter(sim.Status(), seq))
        EXPECT_TRUE(c.selector == 2 || c.selector == 7) << c.selector;

    // A box that had the keyboard focus when the overlay came takes no keys
    // beneath it, and takes them again once the unit is back.
    sim.Command({"attach"});
    ASSERT_TRUE(WaitUntil([&] { return !OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
    ASSERT_TRUE(Choose(display, w, kRateBoxX, 2, 4));
    ASSERT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "sampleRateCode") == 3; }, 20s, 100ms));
    sim.Command({"detach"});
    ASSERT_TRUE(WaitUntil([&] { return OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
    seq = JsonNumber(sim.Status(), "callCount");
    display.Key("Up");
    display.Key("Down");
    display.Key("Down");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(LastCall(CallsAfter(sim.Status(), seq), 1), nullptr);
    sim.Command({"attach"});
    ASSERT_TRUE(WaitUntil([&] { return !OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
    display.Key("Up");
    EXPECT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "sampleRateCode") == 2; }, 20s, 100ms));
    EXPECT_TRUE(app.process().running());
}

namespace {

// The R-BUS register writes (selector 8) among calls.
int RbusWrites(const std::vector<LoggedCall>& calls) {
    int writes = 0;
    for (const LoggedCall& c : calls) writes += c.selector == 8;
    return writes;
}

}  // namespace

// Keys pressed on the box that had the focus while the overlay covers it
// reach nothing: the box keeps what it showed, nothing is written then or
// when the unit comes back (the box then shows what the unit has), and the
// keys work again once it is back.
TEST(ControlPanel, KeysUnderTheOverlayReachNothing) {
    Display display;
    ASSERT_TRUE(display.ready());
    Sim sim({"--clock", "12"});
    ASSERT_TRUE(sim.ready());
    TempDir varTmp;
    App app(display, sim.runtimeDir(), varTmp.path());
    ASSERT_TRUE(app.shown());
    MoveMouseAway(display);
    Geometry w = display.WindowGeometry(app.window());

    // The clock box has the focus after a choice: "Rbus 1".
    ASSERT_TRUE(Choose(display, w, kClockBoxX, 1, 3));
    ASSERT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "rbusSource") == 1; }, 20s, 100ms));
    sim.Command({"detach"});
    ASSERT_TRUE(WaitUntil([&] { return OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
    const std::vector<int> covered = SteadyBox(display, w, kClockBoxX);
    EXPECT_GT(BoxTextPixels(display.Screenshot(), w, kClockBoxX), 0) << "Rbus 1, under the wash";

    const long long seq = JsonNumber(sim.Status(), "callCount");
    for (const char* key : {"Up", "Down", "Down", "Return", "Escape", "Up"}) display.Key(key);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(display.Windows("menu").empty());
    EXPECT_EQ(SteadyBox(display, w, kClockBoxX), covered);
    EXPECT_EQ(LastCall(CallsAfter(sim.Status(), seq), 1), nullptr);
    EXPECT_EQ(RbusWrites(CallsAfter(sim.Status(), seq)), 0);

    // Keys typed while the unit comes back, in the wait of more than three
    // seconds before the overlay goes, were typed over it too. The unit
    // comes back with its R-BUS register cleared: clock code 7 and no port
    // is none of the box's items, and nothing is written.
    const auto attached = std::chrono::steady_clock::now();
    sim.Command({"attach"});
    for (const char* key : {"Up", "Down", "Down"}) display.Key(key);
    const bool typedInTheWait = std::chrono::steady_clock::now() - attached < 2900ms;
    ASSERT_TRUE(WaitUntil([&] { return !OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
    if (!typedInTheWait) std::printf("the keys came after the wait (a slow machine): they may reach the box\n");
    if (typedInTheWait) {
        EXPECT_EQ(BoxField(sim.Status(), 0, "rbusSource"), 0);
        EXPECT_TRUE(WaitUntil([&] { return BoxTextPixels(display.Screenshot(), w, kClockBoxX) == 0; }, 10s, 200ms));
        EXPECT_EQ(LastCall(CallsAfter(sim.Status(), seq), 1), nullptr);
        EXPECT_EQ(RbusWrites(CallsAfter(sim.Status(), seq)), 0);
    }

    // A choice, then a key, reach the unit again; they come after the keys
    // typed in the wait, so by now those would have reached the box too.
    ASSERT_TRUE(Choose(display, w, kClockBoxX, 0, 3));
    ASSERT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "clockSourceCode") == 12; }, 20s, 100ms));
    display.Key("Down");
    EXPECT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "rbusSource") == 1; }, 20s, 100ms));
    if (typedInTheWait) {
        EXPECT_EQ(RbusWrites(CallsAfter(sim.Status(), seq)), 2);
    }
}

// A unit that arrives (here: olmar-sim started again with other settings)
// is read again, and the boxes show what it has; what is chosen then goes
// to it with the rest of its settings as it has them.
TEST(ControlPanel, AUnitThatArrivesIsReadAgain) {
    Display display;
    ASSERT_TRUE(display.ready());
    Sim sim({"--rate", "4", "--clock", "12"});
    ASSERT_TRUE(sim.ready());
    TempDir varTmp;
    App app(display, sim.runtimeDir(), varTmp.path());
    ASSERT_TRUE(app.shown());
    MoveMouseAway(display);
    Geometry w = display.WindowGeometry(app.window());
    ASSERT_FALSE(OverlayShown(SteadyWindow(display, w), w));
    const std::vector<int> rate96 = SteadyBox(display, w, kRateBoxX);
    EXPECT_GT(BoxTextPixels(display.Screenshot(), w, kClockBoxX), 0) << "Internal";

    EXPECT_EQ(sim.process().terminate(), 0);
    ASSERT_TRUE(WaitUntil([&] { return OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
    ASSERT_TRUE(sim.start({"--rate", "2", "--clock", "7"}));
    ASSERT_TRUE(WaitUntil([&] { return !OverlayShown(display.Screenshot(), w); }, 60s, 250ms));
    const std::vector<int> arrived = SteadyBox(display, w, kRateBoxX);
    EXPECT_NE(arrived, rate96);
    // Clock code 7 with no R-BUS port chosen is none of the clock box's items.
    EXPECT_EQ(BoxTextPixels(display.Screenshot(), w, kClockBoxX), 0);

    // "96 kHz" reaches the new olmar-sim, with its own clock kept; "48 kHz"
    // then looks as the box did on arrival: it showed 48 kHz.
    ASSERT_TRUE(Choose(display, w, kRateBoxX, 3, 4));
    ASSERT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "sampleRateCode") == 4; }, 20s, 100ms));
    EXPECT_EQ(BoxField(sim.Status(), 0, "clockSourceCode"), 7);
    EXPECT_EQ(SteadyBox(display, w, kRateBoxX), rate96);
    ASSERT_TRUE(Choose(display, w, kRateBoxX, 1, 4));
    ASSERT_TRUE(WaitUntil([&] { return BoxField(sim.Status(), 0, "sampleRateCode") == 2; }, 20s, 100ms));
    EXPECT_EQ(SteadyBox(display, w, kRateBoxX), arrived);
}

// Without a display the panel says so and exits 1, where the same launch
// with one opens its window; --help and --version need none.
TEST(ControlPanel, WithoutADisplayItSaysSoAndExits) {
    Display display;
    ASSERT_TRUE(display.ready());
    TempDir runtime, varTmp;
    {
        App app(display, runtime.path(), varTmp.path());
        ASSERT_TRUE(app.shown());
    }
    Subprocess::Options options;
    options.env["OLMAR_RUNTIME_DIR"] = runtime.path();
    options.env["DISPLAY"] = ":4711";
    const std::string panel = BinPath("Olmar Control");
    struct Case {
        std::vector<std::string> argv;
        int status;
        const char* out;
        const char* err;  // all of it
    };
    const Case cases[] = {
        {{"/usr/bin/env", "-u", "DISPLAY", panel}, 1, "", "Olmar Control: no display: DISPLAY is not set\n"},
        {{panel}, 1, "", "Olmar Control: cannot open the display \":4711\"\n"},
        {{"/usr/bin/env", "-u", "DISPLAY", panel, "--version"}, 0, "Olmar Control " OLMAR_VERSION "\n", ""},
        {{"/usr/bin/env", "-u", "DISPLAY", panel, "--help"}, 0, "usage: Olmar Control [--help | --version]\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        std::string out, err;
        EXPECT_EQ(RunProgram(c.argv, &out, &err, options, 30s), c.status);
        EXPECT_EQ(out.substr(0, std::strlen(c.out)), c.out);
        // JUCE's debug build greets on standard error first.
        if (err.rfind("JUCE v", 0) == 0) err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(err, c.err);
    }
}

// Olmar Control in a real window beside olmar-sim, under Xvfb with a window
// manager, driven with xdotool and checked by the simulator's state and by
// the pixels of screenshots.
#include "GuiHarness.h"
#include "SimHarness.h"

#include <filesystem>
#include <optional>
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
// The minimise button, second from the left of the title bar.
constexpr int kMinimiseX = 36, kMinimiseY = 12;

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

// Under the pointer the minimise button is drawn stronger: its ring and
// dash turn dark, where otherwise (or while the window is not active) the
// button has no dark pixel at all.
bool MinimiseLit(const Picture& p, const Geometry& w) {
    int dark = 0;
    for (int y = kMinimiseY - 11; y < kMinimiseY + 11; ++y)
        for (int x = kMinimiseX - 11; x < kMinimiseX + 11; ++x) dark += p.at(w.x + x, w.y + y).luma() < 110;
    return dark > 10;
}

void MoveMouseAway(const Display& display) { display.Run({"/usr/bin/xdotool", "mousemove", "5", "590"}); }

const LoggedCall* LastCall(const std::vector<LoggedCall>& calls, int selector) {
    const LoggedCall* found = nullptr;
    for (const LoggedCall& c : calls)
        if (c.selector == selector) found = &c;
    return found;
}

// The R-BUS register writes (selector 8) among calls.
int RbusWrites(const std::vector<LoggedCall>& calls) {
    int writes = 0;
    for (const LoggedCall& c : calls) writes += c.selector == 8;
    return writes;
}

}  // namespace

// A display of its own for each test, and the panel's window on it, most
// often beside an olmar-sim; the steps a user takes in that window.
class ControlPanel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mDisplay.ready()); }

    // The panel against the runtime folder `runtimeDir`, once its window
    // shows; the pointer away from it.
    void StartPanel(const std::string& runtimeDir) {
        mApp.emplace(mDisplay, runtimeDir, mVarTmp.path());
        ASSERT_TRUE(mApp->shown());
        MoveMouseAway(mDisplay);
        mWindow = mDisplay.WindowGeometry(mApp->window());
    }
    // olmar-sim run with `simArgs`, then the panel beside it.
    void StartWithSim(std::vector<std::string> simArgs) {
        mSim.emplace(std::move(simArgs));
        ASSERT_TRUE(mSim->ready());
        StartPanel(mSim->runtimeDir());
    }

    Picture Screenshot() const { return mDisplay.Screenshot(); }
    bool Overlay() const { return OverlayShown(Screenshot(), mWindow); }
    // The overlay shows or goes, after the panel's wait of more than three seconds.
    bool OverlayBecomes(bool shown) const {
        return WaitUntil([&] { return Overlay() == shown; }, 60s, 250ms);
    }
    // The unit (box 0) of olmar-sim comes to have `value` in `key`.
    bool UnitHas(const std::string& key, long long value) const {
        return WaitUntil([&] { return BoxField(mSim->Status(), 0, key) == value; }, 20s, 100ms);
    }
    void ClickBox(int boxX) const {
        mDisplay.Click(mWindow.x + kPanelX + boxX + kBoxW / 2, mWindow.y + kPanelY + kBoxY + kBoxH / 2);
    }

    bool Active() const { return mDisplay.ActiveWindow() == mApp->window(); }
    // Asks the window manager to make the panel's window the active one, as
    // often as it takes: keys go to the active window.
    bool Activate() const {
        return WaitUntil(
            [&] {
                if (Active()) return true;
                mDisplay.Run({"/usr/bin/xdotool", "windowactivate", mApp->window()});
                return false;
            },
            30s, 200ms);
    }

    // Whether the window has dealt with all the input sent to it before: the
    // pointer put on the minimise button lights it. The window takes its
    // input from the display in the order it was sent, and paints only after
    // the work that input left on its message loop (a list to open, a
    // setting to send), so once the light shows, what came earlier has had
    // its effect. A window that ended or was hidden, or one beneath an open
    // list, lights nothing; nor does one that is not active.
    ::testing::AssertionResult HandledEarlierInput() const {
        MoveMouseAway(mDisplay);
        if (!WaitUntil([&] { return !MinimiseLit(Screenshot(), mWindow); }, 20s, 100ms))
            return ::testing::AssertionFailure() << "the minimise button stays lit with the pointer away";
        if (!Active()) return ::testing::AssertionFailure() << "the window is not the active one";
        mDisplay.Run({"/usr/bin/xdotool", "mousemove", std::to_string(mWindow.x + kMinimiseX),
                      std::to_string(mWindow.y + kMinimiseY)});
        const bool lit = WaitUntil([&] { return MinimiseLit(Screenshot(), mWindow); }, 20s, 100ms);
        MoveMouseAway(mDisplay);
        if (!lit)
            return ::testing::AssertionFailure() << "the minimise button did not light under the pointer"
                                                 << (mDisplay.Windows("menu").empty() ? "" : ": a list is open");
        return ::testing::AssertionSuccess();
    }

    // A new window may be mapped before its content is painted: wait until
    // two screenshots of it in a row agree.
    Picture SteadyWindow() const {
        auto window = [&](const Picture& p) {
            std::vector<int> pixels;
            for (int y = mWindow.y; y < mWindow.y + mWindow.height; ++y)
                for (int x = mWindow.x; x < mWindow.x + mWindow.width; ++x) pixels.push_back(p.at(x, y).luma());
            return pixels;
        };
        Picture last = Screenshot(), now;
        WaitUntil(
            [&] {
                now = Screenshot();
                bool same = window(now) == window(last);
                last = now;
                return same;
            },
            20s, 300ms);
        return now;
    }

    // Waits until the box has repainted to a steady look and returns it.
    std::vector<int> SteadyBox(int boxX) const {
        std::vector<int> last = BoxText(Screenshot(), mWindow, boxX), now;
        WaitUntil(
            [&] {
                now = BoxText(Screenshot(), mWindow, boxX);
                bool same = now == last;
                last = now;
                return same;
            },
            10s, 200ms);
        return now;
    }

    // Opens a box's drop-down list and clicks item `index` of `count`. A slow
    // start (the sanitizer build on a busy machine) may miss the first click
    // on the box, or take the click on the item as too early after opening:
    // click again while the list is not there, or still there.
    bool Choose(int boxX, int index, int count) const {
        auto menuOpen = [&] { return !mDisplay.Windows("menu").empty(); };
        for (int attempt = 0; attempt < 3 && !menuOpen(); ++attempt) {
            ClickBox(boxX);
            WaitUntil(menuOpen, 10s, 50ms);
        }
        if (!menuOpen()) return false;
        // A list takes a release only from 250 ms after it was made, by its
        // own clock; it was made before it showed, so this wait is always
        // enough: it waits out a span, not an event.
        std::this_thread::sleep_for(500ms);
        bool closed = false;
        for (int attempt = 0; attempt < 4 && !closed; ++attempt) {
            std::vector<std::string> menus = mDisplay.Windows("menu");
            if (menus.empty()) break;
            Geometry menu = mDisplay.WindowGeometry(menus[0]);
            int border = 2;
            int itemHeight = (menu.height - 2 * border) / count;
            mDisplay.Click(menu.x + menu.width / 2, menu.y + border + itemHeight * index + itemHeight / 2);
            closed = WaitUntil([&] { return !menuOpen(); }, 5s, 50ms);
        }
        closed = closed || !menuOpen();
        MoveMouseAway(mDisplay);
        return closed;
    }

    Display mDisplay;
    TempDir mVarTmp;  // the launches' /var/tmp
    std::optional<Sim> mSim;
    std::optional<App> mApp;
    Geometry mWindow;
};

TEST_F(ControlPanel, WindowAndSettingsWithAUnit) {
    ASSERT_NO_FATAL_FAILURE(StartWithSim({"--rate", "2", "--clock", "12"}));
    const Geometry& w = mWindow;
    EXPECT_EQ(w.width, 396);
    EXPECT_EQ(w.height, 279);

    // The clock box's initial selection re-applies the unit's clock once the
    // loop runs: the code equals the copy (no block is sent), then R-BUS 0.
    EXPECT_TRUE(WaitUntil([&] { return LastCall(Calls(mSim->Status()), 8) != nullptr; }, 30s, 100ms));
    std::vector<LoggedCall> calls = Calls(mSim->Status());
    ASSERT_NE(LastCall(calls, 8), nullptr);
    EXPECT_EQ(LastCall(calls, 8)->input, "ffff000070e004000000000000000000000000000000");
    EXPECT_EQ(LastCall(calls, 1), nullptr);

    // Title bar: the title centred, and only two buttons, both at the left.
    // The buttons are drawn fainter while the window is not active, and the
    // window manager may not hand a slowly starting window the focus: ask for
    // it, and recognise the buttons in either state.
    Activate();
    Picture shot;
    int textLeft, textRight, redX, red, yellow, buttonsRight;
    auto readTitleBar = [&] {
        shot = SteadyWindow();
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
    KeepWindowPicture(mDisplay, w, "panel-with-unit.png");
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

    std::vector<int> rate48 = SteadyBox(kRateBoxX);
    std::vector<int> internal = SteadyBox(kClockBoxX);

    // "88.2 kHz" makes rate code 3; choosing "48 kHz" again looks exactly as
    // the box did at start, so it showed "48 kHz".
    ASSERT_TRUE(Choose(kRateBoxX, 2, 4));
    EXPECT_TRUE(UnitHas("sampleRateCode", 3));
    EXPECT_NE(SteadyBox(kRateBoxX), rate48);
    ASSERT_TRUE(Choose(kRateBoxX, 1, 4));
    EXPECT_TRUE(UnitHas("sampleRateCode", 2));
    EXPECT_EQ(SteadyBox(kRateBoxX), rate48);

    // "Rbus 1": clock-source code 7, then the R-BUS register 1.
    long long seq = JsonNumber(mSim->Status(), "callCount");
    ASSERT_TRUE(Choose(kClockBoxX, 1, 3));
    EXPECT_TRUE(UnitHas("rbusSource", 1));
    std::string status = mSim->Status();
    EXPECT_EQ(BoxField(status, 0, "clockSourceCode"), 7);
    calls = CallsAfter(status, seq);
    ASSERT_NE(LastCall(calls, 1), nullptr);
    ASSERT_NE(LastCall(calls, 8), nullptr);
    EXPECT_LT(LastCall(calls, 1)->seq, LastCall(calls, 8)->seq);
    EXPECT_NE(SteadyBox(kClockBoxX), internal);
    ASSERT_TRUE(Choose(kClockBoxX, 0, 3));
    EXPECT_TRUE(UnitHas("clockSourceCode", 12));
    EXPECT_EQ(BoxField(mSim->Status(), 0, "rbusSource"), 0);
    EXPECT_EQ(SteadyBox(kClockBoxX), internal);

    // Escape does not close the window: the window goes on to take the
    // pointer after it.
    mDisplay.Click(w.x + kPanelX + 200, w.y + kPanelY + 200);
    ASSERT_TRUE(Activate());
    mDisplay.Keys({"Escape"});
    EXPECT_TRUE(HandledEarlierInput());
    EXPECT_TRUE(mApp->process().running());
    EXPECT_EQ(mDisplay.Windows(kTitle).size(), 1u);

    // Junk on the hand-over socket is read up to a bound and answered; the
    // application carries on. The second launch below is answered on the
    // same loop after the junk was dealt with, so it shows that.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = mSim->runtimeDir() + "/olmar-control.sock";
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        std::string junk(65536, '\xff');
        send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        char answer = 0;
        EXPECT_EQ(recv(fd, &answer, 1, 0), 1);
        close(fd);
    }

    // A second launch ends at once and brings the one window to the front.
    Subprocess::Options xOptions;
    xOptions.env["DISPLAY"] = mDisplay.name();
    Subprocess cover({"/usr/bin/xmessage", "-geometry", "+" + std::to_string(w.x + 40) + "+" + std::to_string(w.y + 40),
                      "covering the panel"},
                     xOptions);
    ASSERT_TRUE(WaitUntil([&] { return mDisplay.Windows("xmessage").size() == 1; }, 30s, 100ms));
    std::string coverId = mDisplay.Windows("xmessage")[0];
    EXPECT_TRUE(WaitUntil([&] { return mDisplay.Stacking().back() == coverId; }, 10s, 100ms));
    Subprocess::Options appOptions = mSim->options();
    appOptions.env["DISPLAY"] = mDisplay.name();
    EXPECT_EQ(RunProgram(LaunchCommand(mVarTmp.path()), nullptr, nullptr, appOptions, 30s), 0);
    EXPECT_TRUE(WaitUntil([&] { return mDisplay.Stacking().back() == mApp->window(); }, 20s, 100ms));
    EXPECT_EQ(mDisplay.ActiveWindow(), mApp->window());
    EXPECT_EQ(mDisplay.Windows(kTitle).size(), 1u);
    EXPECT_TRUE(mApp->process().running());
    cover.terminate();

    // The close button quits.
    ASSERT_GT(red, 0);
    // A close button takes clicks only while the window is active; a click
    // on an inactive window may only activate it, as it would for a user.
    int exitStatus = -1;
    for (int attempt = 0; attempt < 3 && exitStatus == -1; ++attempt) {
        mDisplay.Click(w.x + redX / red, w.y + 12);
        exitStatus = mApp->process().wait(10s);
    }
    EXPECT_EQ(exitStatus, 0);
    EXPECT_TRUE(mDisplay.Windows(kTitle).empty());
}

TEST_F(ControlPanel, OverlayFollowsTheUnit) {
    // Without olmar-sim at all: the overlay, and both boxes empty beneath it.
    {
        TempDir nowhere;
        ASSERT_NO_FATAL_FAILURE(StartPanel(nowhere.path()));
        Picture shot = SteadyWindow();
        EXPECT_TRUE(OverlayShown(shot, mWindow));
        EXPECT_EQ(BoxTextPixels(shot, mWindow, kRateBoxX), 0);
        EXPECT_EQ(BoxTextPixels(shot, mWindow, kClockBoxX), 0);

        // olmar-sim starting later with a unit: the panel hears of it and the
        // overlay goes, after the same wait as for a unit attached.
        auto start = std::chrono::steady_clock::now();
        Sim late({"--units", "1"}, nowhere.path());
        ASSERT_TRUE(late.ready());
        EXPECT_TRUE(OverlayBecomes(false));
        EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);
        mApp->process().terminate();
    }

    // With olmar-sim and no unit: the box count is 0, and the boxes show the
    // settings that the kernel extension reports, under the overlay.
    ASSERT_NO_FATAL_FAILURE(StartWithSim({"--units", "0"}));
    // The clock box's re-applied setting has gone out (and failed: no unit).
    EXPECT_TRUE(WaitUntil([&] { return LastCall(Calls(mSim->Status()), 8) != nullptr; }, 30s, 100ms));

    Picture shot = SteadyWindow();
    KeepWindowPicture(mDisplay, mWindow, "panel-no-device.png");
    ASSERT_TRUE(shot.valid());
    EXPECT_TRUE(OverlayShown(shot, mWindow));
    EXPECT_GT(BoxTextPixels(shot, mWindow, kRateBoxX), 0);
    // The dark "No Device" pill in the middle, white text on it.
    const int pillX = mWindow.x + kPanelX, pillY = mWindow.y + kPanelY;
    EXPECT_LT(shot.at(pillX + 160, pillY + 128).luma(), 80);
    int white = 0;
    for (int x = 163; x < 233; ++x)
        for (int y = 118; y < 138; ++y) white += shot.at(pillX + x, pillY + y).luma() > 200;
    EXPECT_GT(white, 30);

    // The overlay takes the clicks: no list opens and nothing reaches the
    // unit, by the time the window has taken the pointer after them.
    long long seq = JsonNumber(mSim->Status(), "callCount");
    std::vector<int> rateBefore = BoxText(shot, mWindow, kRateBoxX), clockBefore = BoxText(shot, mWindow, kClockBoxX);
    ASSERT_TRUE(Activate());
    ClickBox(kRateBoxX);
    ClickBox(kClockBoxX);
    EXPECT_TRUE(HandledEarlierInput());
    EXPECT_TRUE(mDisplay.Windows("menu").empty());
    Picture after = Screenshot();
    EXPECT_EQ(BoxText(after, mWindow, kRateBoxX), rateBefore);
    EXPECT_EQ(BoxText(after, mWindow, kClockBoxX), clockBefore);
    EXPECT_TRUE(CallsAfter(mSim->Status(), seq).empty());

    // Attaching hides the overlay, detaching shows it again, each after
    // the wait of more than three seconds.
    auto start = std::chrono::steady_clock::now();
    mSim->Command({"attach"});
    EXPECT_TRUE(OverlayBecomes(false));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);

    start = std::chrono::steady_clock::now();
    mSim->Command({"detach"});
    EXPECT_TRUE(OverlayBecomes(true));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);

    // Arrival and removal write nothing to the unit (an arrival reads it).
    for (const LoggedCall& c : CallsAfter(mSim->Status(), seq))
        EXPECT_TRUE(c.selector == 2 || c.selector == 7) << c.selector;

    // A box that had the keyboard focus when the overlay came takes no keys
    // beneath it, and takes them again once the unit is back.
    mSim->Command({"attach"});
    ASSERT_TRUE(OverlayBecomes(false));
    ASSERT_TRUE(Choose(kRateBoxX, 2, 4));
    ASSERT_TRUE(UnitHas("sampleRateCode", 3));
    mSim->Command({"detach"});
    ASSERT_TRUE(OverlayBecomes(true));
    seq = JsonNumber(mSim->Status(), "callCount");
    ASSERT_TRUE(Activate());
    mDisplay.Keys({"Up", "Down", "Down"});
    EXPECT_TRUE(HandledEarlierInput());
    EXPECT_EQ(LastCall(CallsAfter(mSim->Status(), seq), 1), nullptr);
    mSim->Command({"attach"});
    ASSERT_TRUE(OverlayBecomes(false));
    mDisplay.Keys({"Up"});
    EXPECT_TRUE(UnitHas("sampleRateCode", 2));
    EXPECT_TRUE(mApp->process().running());
}

// Keys pressed on the box that had the focus while the overlay covers it
// reach nothing: the box keeps what it showed, nothing is written then or
// when the unit comes back (the box then shows what the unit has), and the
// keys work again once it is back.
TEST_F(ControlPanel, KeysUnderTheOverlayReachNothing) {
    ASSERT_NO_FATAL_FAILURE(StartWithSim({"--clock", "12"}));

    // The clock box has the focus after a choice: "Rbus 1".
    ASSERT_TRUE(Choose(kClockBoxX, 1, 3));
    ASSERT_TRUE(UnitHas("rbusSource", 1));
    mSim->Command({"detach"});
    ASSERT_TRUE(OverlayBecomes(true));
    const std::vector<int> covered = SteadyBox(kClockBoxX);
    EXPECT_GT(BoxTextPixels(Screenshot(), mWindow, kClockBoxX), 0) << "Rbus 1, under the wash";

    const long long seq = JsonNumber(mSim->Status(), "callCount");
    ASSERT_TRUE(Activate());
    mDisplay.Keys({"Up", "Down", "Down", "Return", "Escape", "Up"});
    EXPECT_TRUE(HandledEarlierInput());
    EXPECT_TRUE(mDisplay.Windows("menu").empty());
    EXPECT_EQ(SteadyBox(kClockBoxX), covered);
    EXPECT_EQ(LastCall(CallsAfter(mSim->Status(), seq), 1), nullptr);
    EXPECT_EQ(RbusWrites(CallsAfter(mSim->Status(), seq)), 0);

    // Keys typed while the unit comes back, in the wait of more than three
    // seconds before the overlay goes, were typed over it too. The unit
    // comes back with its R-BUS register cleared: clock code 7 and no port
    // is none of the box's items, and nothing is written.
    const auto attached = std::chrono::steady_clock::now();
    mSim->Command({"attach"});
    mDisplay.Keys({"Up", "Down", "Down"});
    const bool typedInTheWait = std::chrono::steady_clock::now() - attached < 2900ms;
    ASSERT_TRUE(OverlayBecomes(false));
    if (!typedInTheWait) std::printf("the keys came after the wait (a slow machine): they may reach the box\n");
    if (typedInTheWait) {
        EXPECT_EQ(BoxField(mSim->Status(), 0, "rbusSource"), 0);
        EXPECT_TRUE(WaitUntil([&] { return BoxTextPixels(Screenshot(), mWindow, kClockBoxX) == 0; }, 10s, 200ms));
        EXPECT_EQ(LastCall(CallsAfter(mSim->Status(), seq), 1), nullptr);
        EXPECT_EQ(RbusWrites(CallsAfter(mSim->Status(), seq)), 0);
    }

    // A choice, then a key, reach the unit again; they come after the keys
    // typed in the wait, so by now those would have reached the box too.
    ASSERT_TRUE(Choose(kClockBoxX, 0, 3));
    ASSERT_TRUE(UnitHas("clockSourceCode", 12));
    mDisplay.Keys({"Down"});
    EXPECT_TRUE(UnitHas("rbusSource", 1));
    if (typedInTheWait) {
        EXPECT_EQ(RbusWrites(CallsAfter(mSim->Status(), seq)), 2);
    }
}

// A unit that arrives (here: olmar-sim started again with other settings)
// is read again, and the boxes show what it has; what is chosen then goes
// to it with the rest of its settings as it has them.
TEST_F(ControlPanel, AUnitThatArrivesIsReadAgain) {
    ASSERT_NO_FATAL_FAILURE(StartWithSim({"--rate", "4", "--clock", "12"}));
    ASSERT_FALSE(OverlayShown(SteadyWindow(), mWindow));
    const std::vector<int> rate96 = SteadyBox(kRateBoxX);
    EXPECT_GT(BoxTextPixels(Screenshot(), mWindow, kClockBoxX), 0) << "Internal";

    EXPECT_EQ(mSim->process().terminate(), 0);
    ASSERT_TRUE(OverlayBecomes(true));
    ASSERT_TRUE(mSim->start({"--rate", "2", "--clock", "7"}));
    ASSERT_TRUE(OverlayBecomes(false));
    const std::vector<int> arrived = SteadyBox(kRateBoxX);
    EXPECT_NE(arrived, rate96);
    // Clock code 7 with no R-BUS port chosen is none of the clock box's items.
    EXPECT_EQ(BoxTextPixels(Screenshot(), mWindow, kClockBoxX), 0);

    // "96 kHz" reaches the new olmar-sim, with its own clock kept; "48 kHz"
    // then looks as the box did on arrival: it showed 48 kHz.
    ASSERT_TRUE(Choose(kRateBoxX, 3, 4));
    ASSERT_TRUE(UnitHas("sampleRateCode", 4));
    EXPECT_EQ(BoxField(mSim->Status(), 0, "clockSourceCode"), 7);
    EXPECT_EQ(SteadyBox(kRateBoxX), rate96);
    ASSERT_TRUE(Choose(kRateBoxX, 1, 4));
    ASSERT_TRUE(UnitHas("sampleRateCode", 2));
    EXPECT_EQ(SteadyBox(kRateBoxX), arrived);
}

// Without a display the panel says so and exits 1, where the same launch
// with one opens its window; --help and --version need none.
TEST_F(ControlPanel, WithoutADisplayItSaysSoAndExits) {
    TempDir runtime;
    ASSERT_NO_FATAL_FAILURE(StartPanel(runtime.path()));
    mApp.reset();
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

// StandardAlert with a display: the dialog comes up, and its keys pick the
// default and the cancel button.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"

using namespace olmar::test;

namespace {

class AlertDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // -displayfd picks a free display and writes its number on our pipe.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // -noreset: a server that resets whenever its last client leaves refuses
        // the next client for a moment, and the dialog would fall back to the
        // terminal.
        sServer = new Subprocess({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp",
                                  "-screen", "0", "1024x768x24"});
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << sServer->stderrText();
        sDisplay = ":" + number;
    }
    static void TearDownTestSuite() {
        delete sServer;
        sServer = nullptr;
    }

    // Starts the probe, waits for its window and sends one key to it.
    std::string Press(const std::string& kind, const std::string& key) {
        Subprocess::Options options;
        options.env["DISPLAY"] = sDisplay;
        options.stdinText = "";  // a terminal prompt would see end of input
        Subprocess probe({BinPath("alert-probe"), kind}, options);
        Subprocess::Options x;
        x.env["DISPLAY"] = sDisplay;
        std::string window;
        EXPECT_TRUE(WaitUntil(
            [&] {
                window.clear();
                return RunProgram({"/usr/bin/xdotool", "search", "--name", "Olmar Uninstaller"}, &window, nullptr, x) ==
                           0 &&
                       !window.empty();
            },
            std::chrono::seconds(60), std::chrono::milliseconds(200)))
            << probe.stderrText();
        window = window.substr(0, window.find('\n'));
        EXPECT_TRUE(WaitUntil(
            [&] {
                RunProgram({"/usr/bin/xdotool", "windowfocus", "--sync", window}, nullptr, nullptr, x);
                RunProgram({"/usr/bin/xdotool", "key", key}, nullptr, nullptr, x);
                return !probe.running();
            },
            std::chrono::seconds(60), std::chrono::milliseconds(500)));
        probe.wait(std::chrono::seconds(30));
        return probe.stderrText() + probe.stdoutText();
    }

    static Subprocess* sServer;
    static std::string sDisplay;
};

Subprocess* AlertDialog::sServer = nullptr;
std::string AlertDialog::sDisplay;

TEST_F(AlertDialog, ReturnPicksTheDefaultButton) {
    EXPECT_EQ(Press("confirm", "Return"), "item=1 err=0\n");
    EXPECT_EQ(Press("three", "Return"), "item=2 err=0\n");
}

TEST_F(AlertDialog, EscapePicksTheCancelButton) { EXPECT_EQ(Press("confirm", "Escape"), "item=2 err=0\n"); }

}  // namespace

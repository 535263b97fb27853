// StandardAlert on the terminal: what the user sees and which item each
// answer picks.
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace olmar::test;

namespace {

struct Outcome {
    std::string out, err;
};

Outcome Ask(const std::string& kind, const std::string& answers, const std::string& display = "") {
    Subprocess::Options options;
    options.stdinText = answers;
    options.env["DISPLAY"] = display;
    Outcome o;
    EXPECT_EQ(RunProgram({BinPath("alert-probe"), kind}, &o.out, &o.err, options), 0);
    return o;
}

struct AnswerCase {
    const char* kind;
    const char* answers;
    const char* result;
};

TEST(AlertPrompt, AnswersPickItems) {
    const AnswerCase cases[] = {
        {"confirm", "Yes\n", "item=1 err=0\n"},
        {"confirm", "no\n", "item=2 err=0\n"},
        {"confirm", "  YES  \r\n", "item=1 err=0\n"},
        {"confirm", "\n", "item=1 err=0\n"},  // bare Return: the default button
        {"confirm", "", "item=0 err=-1\n"},  // end of input: nothing hit
        {"confirm", "yes please\nmaybe\nNo\n", "item=2 err=0\n"},  // asks again until a button is named
        {"confirm", "perhaps", "item=0 err=-1\n"},  // then end of input
        {"ok", "\n", "item=1 err=0\n"},
        {"ok", "ok\n", "item=1 err=0\n"},
        {"ok", "Yes\n", "item=0 err=-1\n"},  // no such button here
        {"three", "\n", "item=2 err=0\n"},  // the default is the record's
        {"three", "don't save\n", "item=3 err=0\n"},
        {"three", "save\n", "item=1 err=0\n"},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " answered \"" + c.answers + "\"");
        EXPECT_EQ(Ask(c.kind, c.answers).err, c.result);
    }
}

TEST(AlertPrompt, ShowsTextsAndButtons) {
    EXPECT_EQ(Ask("confirm", "no\n").out, "Olmar Uninstaller\nLine one\nTwo.\nYes (default) / No: \n");
    EXPECT_EQ(Ask("ok", "").out, "Olmar Uninstaller\nLine one\nTwo.\nOK (default): \n");
    EXPECT_EQ(Ask("three", "x\ncancel\n").out,
              "Olmar Uninstaller\nLine one\nTwo.\n"
              "Save / Cancel (default) / Don't Save: \nPlease answer with one of the buttons.\n"
              "Save / Cancel (default) / Don't Save: \n");
}

TEST(AlertPrompt, DisplayThatCannotOpenFallsBackToTerminal) {
    EXPECT_EQ(Ask("confirm", "no\n", ":987").err, "item=2 err=0\n");
}

}  // namespace

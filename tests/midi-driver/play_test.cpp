// midiclient play against olmar-sim, through midiserver and the plug-in:
// what reaches the unit's MIDI out from a type 0 and a type 1 file with a
// tempo change, in order and roughly at the file's times (the accuracy of
// the gaps is the benchmark's), the destination named as users name it;
// SIGINT ending a play cleanly; files that do not play refused up front.
#include "MidiFileWriter.h"
#include "Refusals.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace {

using namespace olmar::test;
using json = nlohmann::json;

// The messages at the MIDI out (a status byte other than real time starts
// one), each with when its first byte went, in milliseconds after the first's.
struct Heard {
    std::vector<std::string> messages;
    std::vector<double> at;
};

Heard Messages(const std::string& monitor) {
    Heard heard;
    double first = -1;
    for (const json& line : MonitorLines(monitor)) {
        const int byte = line["byte"].get<int>();
        const double ms = double(line["nanos"].get<uint64_t>()) / 1e6;
        if (first < 0) first = ms;
        if (heard.messages.empty() || (byte >= 0x80 && byte != 0xF7)) {
            heard.messages.emplace_back();
            heard.at.push_back(ms - first);
        }
        std::string& message = heard.messages.back();
        message += (message.empty() ? "" : " ") + line["hex"].get<std::string>();
    }
    return heard;
}

size_t Bytes(const std::vector<std::string>& messages) {
    size_t n = 0;
    for (const std::string& m : messages) n += (m.size() + 1) / 3;
    return n;
}

std::unique_ptr<Subprocess> Monitor(Rig& rig, size_t count = 0) {
    std::vector<std::string> argv = {BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0"};
    if (count) argv.insert(argv.end(), {"--count", std::to_string(count)});
    auto monitor = std::make_unique<Subprocess>(argv, rig.options());
    EXPECT_TRUE(WaitForMonitor(*monitor));
    return monitor;
}

void Write(const std::string& path, const std::string& bytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

// 96 ticks a quarter note; 400 ms a quarter, then from the change 100 ms.
const uint16_t kDivision = 96;

TEST(Play, FilesPlayInOrderAtTheirTempo) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    TempDir dir;
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> args;  // "FILE" where the file goes; stdin for "-"
        std::vector<std::string> messages;
        std::vector<double> at;
    };
    const Case cases[] = {
        {"type 0 with running status, to DEVICE:PORT",
         MidiFileBytes(0, kDivision,
                       {{{0, Tempo(400000)},
                         {0, {0x90, 0x3C, 0x40}},
                         {96, {0x3E, 0x40}},
                         {0, Tempo(100000)},
                         {96, {0x90, 0x40, 0x40}},
                         {96, {0x80, 0x3C, 0x00}},
                         {0, {0x3E, 0x00}},
                         {0, {0x40, 0x00}},
                         {672, {0xB0, 0x07, 0x64}},  // after a pause of 0.7 s
                         {0, {0xB0, 0x40, 0x7F}}}}),  // the sustain left down, lifted at the end
         {"FILE", "1:1"},
         {"90 3C 40", "90 3E 40", "90 40 40", "80 3C 00", "80 3E 00", "80 40 00", "B0 07 64", "B0 40 7F", "B0 40 00"},
         {0, 400, 500, 600, 600, 600, 1300, 1300, 1300}},
        {"type 1, the tempo in a track of its own, from standard input to -p and a name in another case",
         MidiFileBytes(1, kDivision,
                       {{{0, Tempo(400000)}, {96, Tempo(100000)}},
                        {{0, {0xC0, 0x05}}, {96, {0x90, 0x3C, 0x40}}, {96, {0x80, 0x3C, 0x40}}},
                        {{0, SysExEvent({0x01, 0x02, 0xF7})}, {96, {0x91, 0x3C, 0x40}}, {144, {0x81, 0x3C, 0x40}}}}),
         {"-p", "kestrane1394 midi device 01 port 1", "-"},
         {"C0 05", "F0 01 02 F7", "90 3C 40", "91 3C 40", "80 3C 40", "81 3C 40"},
         {0, 0, 400, 400, 500, 550}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Subprocess::Options options = rig.options();
        std::vector<std::string> argv = {BinPath("midiclient"), "play"};
        for (const std::string& arg : c.args) argv.push_back(arg == "FILE" ? dir.file("song.mid") : arg);
        if (c.args.back() == "-")
            options.stdinText = c.file;
        else
            Write(dir.file("song.mid"), c.file);
        auto monitor = Monitor(rig, Bytes(c.messages));
        std::string err;
        ASSERT_EQ(RunProgram(argv, nullptr, &err, options, std::chrono::seconds(60)), 0) << err;
        EXPECT_NE(err.find("midiclient: playing "), std::string::npos) << err;
        ASSERT_EQ(monitor->wait(std::chrono::seconds(30)), 0) << monitor->stderrText();
        const Heard heard = Messages(monitor->stdoutText());
        ASSERT_EQ(heard.messages, c.messages);
        // Each gap at least what the file gives (the unit waits out each
        // packet's delay), and not far beyond it: a tempo that did not
        // change would stretch the last gaps to 400 ms.
        for (size_t i = 1; i < c.at.size(); ++i) {
            const double gap = heard.at[i] - heard.at[i - 1], want = c.at[i] - c.at[i - 1];
            EXPECT_GE(gap, want * 0.9 - 2) << "before " << c.messages[i];
            EXPECT_LE(gap, want + 250) << "before " << c.messages[i];
        }
    }
}

// Stopped inside a system exclusive message with a note on and pedals
// down: the message ends with F7 at once, the pedals still down are lifted
// (sustain on channel 1, sostenuto on 2; the sustain already lifted on 3
// and those a reset of all controllers lifted on 4 are not), the note is
// turned off, nothing after them plays, and play says it was interrupted
// (exit 130).
TEST(Play, SIGINTEndsTheSysExUnderWayTheNotesOnAndThePedalsDown) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    TempDir dir;
    Write(dir.file("song.mid"), MidiFileBytes(0, kDivision,
                                              {{{0, Tempo(400000)},
                                                {0, {0xB0, 0x40, 0x7F}},
                                                {0, {0xB1, 0x42, 0x40}},
                                                {0, {0xB2, 0x40, 0x7F}},
                                                {0, {0xB2, 0x40, 0x3F}},
                                                {0, {0xB3, 0x40, 0x7F}},
                                                {0, {0xB3, 0x79, 0x00}},
                                                {0, {0x90, 0x3C, 0x40}},
                                                {48, SysExEvent({0x01, 0x02, 0x03})},
                                                {960, EscapeEvent({0x04, 0xF7})},
                                                {0, {0xB0, 0x40, 0x00}},
                                                {0, {0x80, 0x3C, 0x40}}}}));
    auto monitor = Monitor(rig);
    std::unique_ptr<Subprocess> player = rig.StartClient({"play", dir.file("song.mid"), "1"});
    ASSERT_TRUE(
        WaitUntil([&] { return MonitorBytes(monitor->stdoutText()).size() >= 6 * 3 + 7; }, std::chrono::seconds(30)))
        << player->stderrText();
    player->signal(SIGINT);
    EXPECT_EQ(player->wait(std::chrono::seconds(30)), 130) << player->stderrText();
    EXPECT_NE(player->stderrText().find("midiclient: interrupted: stopped "), std::string::npos)
        << player->stderrText();
    const std::vector<std::string> expected = {"B0 40 7F", "B1 42 40", "B2 40 7F", "B2 40 3F",
                                               "B3 40 7F", "B3 79 00", "90 3C 40", "F0 01 02 03 F7",
                                               "B0 40 00", "B1 42 00", "80 3C 40"};
    EXPECT_TRUE(WaitUntil([&] { return MonitorBytes(monitor->stdoutText()).size() >= Bytes(expected); },
                          std::chrono::seconds(30)));
    EXPECT_EQ(Messages(monitor->stdoutText()).messages, expected);
}

// A file that does not play, or a destination not there, is refused before
// anything goes out.
TEST(Play, WhatCannotPlayIsRefusedBeforeAnythingGoes) {
    Rig rig;
    ASSERT_TRUE(rig.StartSim({"--unit", "1:1"}));
    ASSERT_TRUE(rig.StartServer()) << rig.server().stderrText();
    TempDir dir;
    const std::string good = dir.file("good.mid"), bad = dir.file("bad.mid");
    Write(good, MidiFileBytes(0, kDivision, {{{0, {0x90, 0x3C, 0x40}}}}));
    Write(bad, "RIFF");
    const std::vector<Refusal> refusals = {
        {{"play", good}, 2, "play needs a file and a destination"},
        {{"play", "-p", "1:1"}, 2, "play needs a file"},
        {{"play", "-p", "1:1", good, bad}, 2, bad + ": not a Standard MIDI File"},
        {{"play", dir.path(), "1:1"}, 2, dir.path() + " is a folder, not a file"},
        {{"play", dir.file("absent.mid"), "1:1"}, 2, "cannot read " + dir.file("absent.mid")},
        {{"play", good, "2:1"}, 1, "no device \"2\""},
    };
    ExpectRefusals(refusals, [&](const std::vector<std::string>& args, std::string* err) {
        return rig.Client(args, nullptr, err);
    });
    EXPECT_EQ(rig.SimStatus()["boxes"][0]["ports"][0]["bytesOut"], 0);
}

}  // namespace

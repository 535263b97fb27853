// Device control against olmar-sim: the unit count from the box names, the
// setters' whole-block writes, and the FPGA register requests.
#include "CFPGACtl.h"
#include "SimHarness.h"

#include <cstdlib>
#include <cstring>

using namespace olmar::test;

namespace {

// The test process is the IOKit client: point it at this sim and start afresh.
CFPGACtl Connect(const Sim& sim) {
    // The device block is a global that outlives each control object, so it is cleared before the
    // constructor runs; otherwise values from an earlier case could pass for freshly read ones.
    sim.pointThisProcessHere();
    gDeviceInfo = {};
    return CFPGACtl();
}

}  // namespace

TEST(DeviceControl, CountsOnlyBoxesNamedOlmar) {
    struct Case {
        // Each inner list holds the arguments of one "olmar-sim fault" command, and a case may
        // need several.
        const char* what;
        std::vector<std::vector<std::string>> faults;
        int32_t expected;
    };
    // The expected counts start from two units with matching names. "OLMA" has only four letters,
    // so its fifth byte is zero and box 0 drops out: 2 - 1 = 1. With a reported count of 9 only
    // five records are read; boxes 0 and 1 match, and so does record 4 once it is named "OLMAR 5",
    // which gives 3.
    const Case cases[] = {
        {"two units", {}, 2},
        {"box 1 named otherwise", {{"box-name", "1", "Other"}}, 1},
        {"box 0 named otherwise", {{"box-name", "0", "Other"}}, 1},
        {"zero in the fifth byte", {{"box-name", "0", "OLMA"}}, 1},
        {"lower case", {{"box-name", "0", "olmar"}, {"box-name", "1", "Olmar"}}, 0},
        {"anything after OLMAR", {{"box-name", "0", "OLMAR"}, {"box-name", "1", "OLMARbox-two"}}, 2},
        {"a count of zero looks at no name", {{"num-boxes", "0"}}, 0},
        {"a negative count is kept", {{"num-boxes", "-3"}}, -3},
        {"a count above five reads five records", {{"num-boxes", "9"}, {"box-name", "4", "OLMAR 5"}}, 3},
        {"only the first N records", {{"num-boxes", "1"}, {"box-name", "0", "Other"}}, 0},
    };
    Sim sim({"--units", "2"});
    ASSERT_TRUE(sim.ready());
    for (const Case& c : cases) {
        // One simulator serves all the cases, so the faults of the previous one must go first.
        sim.Command({"fault", "clear"});
        for (const auto& fault : c.faults) {
            std::vector<std::string> args = {"fault"};
            args.insert(args.end(), fault.begin(), fault.end());
            sim.Command(args);
        }
        // Connecting comes after the faults are set, so that the new control reads the names and
        // the count with them in place.
        CFPGACtl control = Connect(sim);
        EXPECT_EQ(control.GetBoxCount(), c.expected) << c.what;
    }
}

TEST(DeviceControl, SetterSendsTheWholeBlockOnlyWhenTheCodeChanges) {
    Sim sim({"--rate", "2", "--clock", "12", "--buffer", "8"});
    ASSERT_TRUE(sim.ready());
    CFPGACtl control = Connect(sim);
    // The "same" rows below rely on these starting values matching the simulator's options.
    ASSERT_EQ(control.GetBoxCount(), 1);
    ASSERT_EQ(control.GetSampleRate(), 2u);
    ASSERT_EQ(control.GetClockSource(), 12u);

    struct Case {
        const char* what;
        // A pointer to member lets one loop drive both setters.
        bool (CFPGACtl::*set)(uint32_t);
        uint32_t code;
        size_t offset;  // of the field in the block
        const char* statusKey;
    };
    const Case cases[] = {
        {"same rate", &CFPGACtl::SetSampleRate, 2, 8, "sampleRateCode"},
        {"new rate", &CFPGACtl::SetSampleRate, 3, 8, "sampleRateCode"},
        {"same clock", &CFPGACtl::SetClockSource, 12, 4, "clockSourceCode"},
        {"new clock", &CFPGACtl::SetClockSource, 7, 4, "clockSourceCode"},
    };
    for (const Case& c : cases) {
        // The old code is read from the application's copy before the call, because it decides
        // whether a write is expected. Earlier rows have already changed that copy.
        uint32_t before = *reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(&gDeviceInfo) + c.offset);
        long long seq = JsonNumber(sim.Status(), "callCount");
        EXPECT_TRUE((control.*c.set)(c.code)) << c.what;
        std::string status = sim.Status();
        std::vector<LoggedCall> calls = CallsAfter(status, seq);
        // Setting the code already held succeeds without reaching the simulator.
        if (before == c.code) {
            EXPECT_TRUE(calls.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].selector, 1) << c.what;
        // The block goes as the application holds it: the new code, the
        // reserved bytes as read, and the counted boxes.
        EXPECT_EQ(calls[0].input, HexOf(&gDeviceInfo, sizeof(gDeviceInfo))) << c.what;
        // Two hex digits stand for one byte: the rate at byte offset 8 starts at digit 16, and its
        // four bytes take 8 digits.
        EXPECT_EQ(calls[0].input.substr(2 * c.offset, 8), HexOf(&c.code, 4)) << c.what;
        EXPECT_EQ(nlohmann::json::parse(status)["lastReservedIntact"], true) << c.what;
        EXPECT_EQ(JsonNumber(status, c.statusKey), c.code) << c.what;
    }
}

TEST(DeviceControl, BufferSizeReadsTheBlockBackWithTheKernelsCount) {
    Sim sim({"--units", "2", "--buffer", "8"});
    ASSERT_TRUE(sim.ready());
    // The name filter leaves a count of 1, while the simulator itself still has two units. This
    // difference shows later where a count came from.
    sim.Command({"fault", "box-name", "1", "Other"});
    CFPGACtl control = Connect(sim);
    ASSERT_EQ(control.GetBoxCount(), 1);

    long long seq = JsonNumber(sim.Status(), "callCount");
    // Size 8 is already set, so no block is written, yet the block is still read back through
    // selector 2.
    EXPECT_TRUE(control.SetBufferSize(8));
    std::vector<LoggedCall> calls = CallsAfter(sim.Status(), seq);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].selector, 2);
    // The read-back replaces the filtered count of 1 with the reported 2; names are not checked
    // again.
    EXPECT_EQ(control.GetBoxCount(), 2);

    seq = JsonNumber(sim.Status(), "callCount");
    EXPECT_TRUE(control.SetBufferSize(24));
    std::string status = sim.Status();
    calls = CallsAfter(status, seq);
    ASSERT_EQ(calls.size(), 2u);
    // A new size is written first and read back second, so the copy ends up with what the
    // simulator holds.
    EXPECT_EQ(calls[0].selector, 1);
    EXPECT_EQ(calls[1].selector, 2);
    EXPECT_EQ(JsonNumber(status, "bufferSizeCode"), 24);
    EXPECT_EQ(gDeviceInfo.bufferSizeCode, 24u);
}

TEST(DeviceControl, RegisterRequests) {
    Sim sim;
    ASSERT_TRUE(sim.ready());
    CFPGACtl control = Connect(sim);

    long long seq = JsonNumber(sim.Status(), "callCount");
    EXPECT_EQ(control.SetRBUSSource(2), 1);
    std::string status = sim.Status();
    std::vector<LoggedCall> calls = CallsAfter(status, seq);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].selector, 8);
    EXPECT_EQ(calls[0].input, "ffff000070e004000000000000000000000002000000");
    EXPECT_EQ(BoxField(status, 0, "rbusSource"), 2);

    // Only the low eight bits are written.
    EXPECT_EQ(control.SetRBUSSource(258), 1);
    // 258 is 0x102, and its low byte is 2.
    EXPECT_EQ(BoxField(sim.Status(), 0, "rbusSource"), 2);
    EXPECT_EQ(control.GetRBUSSource(), 2);

    // A byte of 0xFF reads as 255, never as a negative value.
    EXPECT_TRUE(control.WriteDataWord(0, 0xFF));
    // Starting from -1 shows that the read really stored a value.
    int32_t value = -1;
    EXPECT_TRUE(control.ReadDataWord(0, &value));
    EXPECT_EQ(value, 255);
    // The R-BUS source is the register at offset 0, so the byte just written there comes back here
    // too.
    EXPECT_EQ(control.GetRBUSSource(), 255);

    // The offset is added to the base address with 32-bit wrap-around.
    seq = JsonNumber(sim.Status(), "callCount");
    // The request still goes out and fails at the other end, hence one logged call.
    EXPECT_FALSE(control.ReadDataWord(-1, &value));
    calls = CallsAfter(sim.Status(), seq);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].selector, 7);
    // After the first two bytes comes the address, low byte first: 000070e0 at offset 0 is
    // 0xe0700000, and offset -1 makes it 0xe06fffff, sent as ffff6fe0.
    EXPECT_EQ(calls[0].input.substr(0, 12), "ffffffff6fe0");

    sim.Command({"fault", "fail", "7"});
    EXPECT_FALSE(control.ReadDataWord(0, &value));
    // The register last read as 255, so this 0 is the failure result; a caller cannot tell it from
    // source 0.
    EXPECT_EQ(control.GetRBUSSource(), 0);
    sim.Command({"fault", "fail", "8"});
    EXPECT_EQ(control.SetRBUSSource(1), 0);
    EXPECT_FALSE(control.WriteDataWord(0, 1));
}

TEST(DeviceControl, WithoutSimulatorThereIsNoConnection) {
    TempDir empty;
    setenv("OLMAR_RUNTIME_DIR", empty.path().c_str(), 1);
    // Without this, values left by an earlier test would hide what a failed connection yields.
    gDeviceInfo = {};
    CFPGACtl control;
    EXPECT_EQ(control.GetBoxCount(), 0);
    EXPECT_EQ(control.GetSampleRate(), 0u);
    EXPECT_EQ(control.GetClockSource(), 0u);
    EXPECT_EQ(control.GetRBUSSource(), 0);
    // These codes differ from the cleared zeros, so the setters cannot succeed just by finding
    // nothing to change.
    EXPECT_FALSE(control.SetSampleRate(3));
    EXPECT_FALSE(control.SetClockSource(7));
    EXPECT_FALSE(control.SetBufferSize(4));
    EXPECT_EQ(gDeviceInfo.sampleRateCode, 0u);  // the copy stays as it was
    int32_t value = 77;
    EXPECT_FALSE(control.ReadDataWord(0, &value));
    // A failed read leaves the caller's variable untouched.
    EXPECT_EQ(value, 77);
    EXPECT_FALSE(control.WriteDataWord(0, 1));
    EXPECT_EQ(control.SetRBUSSource(1), 0);
}

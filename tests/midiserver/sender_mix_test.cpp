// Mixes of senders at one unit's MIDI out, with the real processes
// (olmar-sim, midiserver with the plug-in, midiclient, raw connections on
// midiserver.sock, a JACK client on jackd's dummy back end): whatever the
// mix, what `olmar-sim monitor` sees leave is valid MIDI, every sender's
// messages arrive whole and in order, and whatever ends a sender, the
// server or the unit ends an open dump with F7.
#include "OlmarClock.h"
#include "Rig.h"
#include "WireValidator.h"

#include "MIDIWire.h"

#include <CoreAudio/HostTime.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace olmar::test;
using namespace std::chrono_literals;
namespace wire = olmar::midi::wire;

namespace {

using Bytes = std::vector<uint8_t>;

const char kPort[] = "Kestrane1394 MIDI Device 01 Port ";  // and its number

std::string PortName(int port) { return kPort + std::to_string(port + 1); }

// ---- the wire ----------------------------------------------------------------

struct WireByte {
    int port;
    uint8_t byte;
    uint64_t nanos;  // its start
};

// `olmar-sim monitor` of box 0, every port, from its start.
class Tap {
public:
    explicit Tap(Rig& rig) : mMonitor({BinPath("olmar-sim"), "monitor", "--box", "0"}, rig.options()) {
        EXPECT_TRUE(WaitForMonitor(mMonitor)) << mMonitor.stderrText();
    }

    // Every byte so far (a line still being written left out); the lines
    // are read once, as they come.
    const std::vector<WireByte>& All() const {
        const std::string text = mMonitor.stdoutText(mRead);
        size_t parsed = 0;
        for (size_t end; (end = text.find('\n', parsed)) != std::string::npos; parsed = end + 1) {
            const std::string line = text.substr(parsed, end - parsed);
            mBytes.push_back(
                {int(Field(line, "\"port\": ")), uint8_t(Field(line, "\"byte\": ")), Field(line, "\"nanos\": ")});
        }
        mRead += parsed;
        return mBytes;
    }

    Bytes Played(int port = 0) const {
        Bytes out;
        for (const WireByte& b : All())
            if (b.port == port) out.push_back(b.byte);
        return out;
    }

private:
    static uint64_t Field(const std::string& line, const char* name) {
        const size_t at = line.find(name);
        return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + std::strlen(name), nullptr, 10);
    }

    mutable Subprocess mMonitor;
    mutable std::vector<WireByte> mBytes;
    mutable size_t mRead = 0;  // of its output, up to the last whole line
};

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Whose a message is: a channel message by its channel, a sysex by its first
// data byte (SysEx(tag)); -1 for the rest (real-time, system common).
constexpr int SysEx(int tag) { return 0x100 + tag; }

int TagOf(const WireMessage& m) {
    if (olmar::midi::IsSysEx(m.bytes[0])) return m.bytes.size() > 2 ? SysEx(m.bytes[1]) : -1;
    if (olmar::midi::IsChannel(m.bytes[0])) return olmar::midi::ChannelOf(m.bytes[0]);
    return -1;
}

std::vector<Bytes> MessagesOf(const WireReading& reading, int tag) {
    std::vector<Bytes> out;
    for (const WireMessage& m : reading.messages)
        if (TagOf(m) == tag) out.push_back(m.bytes);
    return out;
}

// The bytes as the validator's fault and its surroundings, for a failure's words.
std::string Around(const Bytes& bytes, size_t at) {
    std::string out;
    char hex[8];
    for (size_t i = at < 8 ? 0 : at - 8; i < std::min(bytes.size(), at + 8); ++i) {
        std::snprintf(hex, sizeof hex, i == at ? "[%02X]" : "%02X", unsigned(bytes[i]));
        out += std::string(hex) + " ";
    }
    return out;
}

// Messages in a few words each, for a failure's.
std::string Describe(const std::vector<Bytes>& messages) {
    std::string out = std::to_string(messages.size()) + " messages:";
    for (size_t i = 0; i < messages.size() && i < 8; ++i) {
        const Bytes& m = messages[i];
        out += " " + olmar::HexString(m.data(), std::min<size_t>(m.size(), 6), olmar::HexCase::kUpper);
        if (m.size() > 6) out += "..(" + std::to_string(m.size()) + " bytes)";
    }
    return messages.size() > 8 ? out + " ..." : out;
}

#define EXPECT_MESSAGES(actual, expected) \
    EXPECT_TRUE((actual) == (expected)) << Describe(actual) << "\nwhere " << Describe(expected) << " were sent"

#define EXPECT_VALID_MIDI(bytes, reading)                                                        \
    EXPECT_TRUE((reading).valid()) << (reading).fault << "; " << (bytes).size() << " bytes: ..." \
                                   << Around(bytes, (reading).faultAt)

// ---- what senders send -----------------------------------------------------------

// One system exclusive message of `size` bytes whose first data byte is its tag.
Bytes Dump(int tag, size_t size) {
    Bytes dump = {0xF0, uint8_t(tag)};
    for (size_t i = 0; dump.size() + 1 < size; ++i) dump.push_back(uint8_t((i * 7 + 1) % 128));
    dump.push_back(0xF7);
    return dump;
}

std::string DumpFile(const TempDir& dir, const Bytes& dump) {
    const std::string file = dir.file("dump" + std::to_string(dump[1]) + ".syx");
    WriteFile(file, std::string(dump.begin(), dump.end()));
    return file;
}

std::string Hex(const Bytes& bytes) { return olmar::HexString(bytes.data(), bytes.size(), olmar::HexCase::kUpper); }

// midiclient's `send --hold` of COUNT note-ons on CHANNEL to the unit's
// first port, each a packet of its own; the messages go to *messages.
std::vector<std::string> SendHeldNotes(int channel, size_t count, std::vector<Bytes>* messages) {
    std::vector<std::string> words = {"send", PortName(0), "--hold"};
    for (size_t i = 0; i < count; ++i) {
        const Bytes note = {uint8_t(0x90 | channel), uint8_t(i % 128), 0x40};
        if (i) words.push_back(",");
        words.push_back(Hex(note));
        messages->push_back(note);
    }
    return words;
}

uint64_t HostTimeIn(std::chrono::milliseconds ahead) {
    return AudioConvertNanosToHostTime(olmar::MonotonicNanos() + uint64_t(ahead.count()) * 1000000);
}

// A connection of the test's own on midiserver.sock: lists as it builds
// them, with any time stamps.
class RawSender {
public:
    explicit RawSender(const Rig& rig) {
        const std::string path = rig.runtimeDir() + "/" + wire::SocketName();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    }
    ~RawSender() { Close(); }
    void Close() {
        if (mFd >= 0) close(mFd);
        mFd = -1;
    }

    struct Packet {
        uint64_t time;  // host time; 0: now
        Bytes data;
    };

    // One list; the reply's type ('O', 'E', 'C'), its text in *text.
    char Send(int port, const std::vector<Packet>& packets, std::string* text = nullptr, bool hold = true) {
        Bytes list(4);
        const uint32_t count = uint32_t(packets.size());
        std::memcpy(list.data(), &count, 4);
        for (const Packet& p : packets) {
            uint8_t header[wire::kPacketHeader];
            const uint16_t length = uint16_t(p.data.size());
            std::memcpy(header, &p.time, 8);
            std::memcpy(header + 8, &length, 2);
            list.insert(list.end(), header, header + sizeof header);
            list.insert(list.end(), p.data.begin(), p.data.end());
        }
        Bytes request;
        wire::SendRequest(PortName(port), list.data(), list.size(), &request);
        if (!wire::WriteFrame(mFd, hold ? wire::kSendHeld : wire::kSend, request.data(), request.size())) return 0;
        return Reply(text);
    }

    // Asks to hear when what this connection sent has left the queue for
    // the driver (as `send --wait` does); the answer comes with Reply.
    bool Flush(int port) { return wire::WriteFrame(mFd, wire::kFlush, PortName(port)); }

    // The next reply's type, 0 when none comes within 30 s.
    char Reply(std::string* text = nullptr) {
        pollfd ready{mFd, POLLIN, 0};
        if (poll(&ready, 1, 30000) != 1) return 0;
        char type = 0;
        Bytes reply;
        std::string error;
        if (!wire::ReadFrame(mFd, &type, &reply, &error)) return 0;
        if (text) text->assign(reply.begin(), reply.end());
        return type;
    }

private:
    int mFd = -1;
};

// A rig whose midiserver finds only a JACK server of this test's own, if any.
std::unique_ptr<Rig> StartRig(const std::vector<std::string>& sim, const std::string& jackName = {}) {
    auto rig = std::make_unique<Rig>();
    rig->AddEnv("JACK_DEFAULT_SERVER", jackName.empty() ? "olmar-none-" + std::to_string(getpid()) : jackName);
    rig->AddEnv("JACK_NO_AUDIO_RESERVATION", "1");
    if (!rig->StartSim(sim)) return nullptr;
    if (!jackName.empty()) return rig;  // the JACK server starts before midiserver
    if (!rig->StartServer()) ADD_FAILURE() << rig->server().stderrText();
    return rig;
}

const std::vector<std::string> kFastUnit = {"--unit", "1:1", "--unlimited-rate"};
const std::vector<std::string> kWireUnit = {"--unit", "1:1"};

}  // namespace

// A sysex sent in pieces (send-sysex) keeps the destination until its F7,
// whatever another sender sends meanwhile: a dump of its own, notes, a
// sysex in one list. Each arrives whole and in order.
TEST(SenderMix, ASysExInPiecesKeepsItsDestinationUntilItsF7) {
    struct Case {
        const char* name;
        bool secondDump;  // another send-sysex; else the other sender's midiclient send
        size_t notes;
        size_t sysexBytes;  // a one-list sysex
    };
    const Case cases[] = {
        {"two send-sysex at once", true, 0, 0},
        {"another connection's notes", false, 40, 0},
        {"another connection's one-list sysex", false, 0, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = StartRig(kFastUnit);
        ASSERT_TRUE(rig);
        TempDir dir;
        const Bytes first = Dump(1, 6000);
        Tap tap(*rig);
        // Paced at 3000 bytes a second: open on the wire for 2 s.
        auto sender = rig->StartClient({"send-sysex", PortName(0), DumpFile(dir, first), "--speed", "3000"});
        ASSERT_TRUE(WaitUntil([&] { return tap.Played().size() > 300; }, 30s)) << sender->stderrText();

        std::vector<Bytes> other;  // the other sender's messages: a sysex tagged 2, or notes on channel 2
        std::unique_ptr<Subprocess> second;
        if (c.secondDump) {
            other = {Dump(2, 2000)};
            second = rig->StartClient({"send-sysex", PortName(0), DumpFile(dir, other[0]), "--speed", "100000"});
        } else {
            if (c.notes) {
                second = rig->StartClient(SendHeldNotes(2, c.notes, &other));
            } else {
                other = {Dump(2, c.sysexBytes)};
                second = rig->StartClient({"send", PortName(0), "--hold", Hex(other[0])});
            }
        }
        EXPECT_EQ(second->wait(60s), 0) << second->stderrText();
        EXPECT_EQ(sender->wait(60s), 0) << sender->stderrText();
        size_t expected = first.size();
        for (const Bytes& m : other) expected += m.size();
        EXPECT_TRUE(WaitUntil([&] { return tap.Played().size() >= expected; }, 30s));
        const Bytes played = tap.Played();
        const WireReading reading = ReadWire(played);
        EXPECT_VALID_MIDI(played, reading);
        EXPECT_MESSAGES(MessagesOf(reading, SysEx(1)), std::vector<Bytes>{first});
        EXPECT_MESSAGES(MessagesOf(reading, c.notes ? 2 : SysEx(2)), other);
        EXPECT_EQ(played.size(), expected);
    }
}

// A sysex that a JACK client writes as several events, one a cycle, keeps
// the destination as a socket sender's does.
TEST(SenderMix, AJackSysExInSeveralEventsKeepsItsDestination) {
    if (access("/usr/bin/jackd", X_OK) != 0) GTEST_SKIP() << "jackd (package jackd2) is not installed";
    const std::string jackName =
        "olmar-" + std::to_string(std::hash<std::string>()(OLMAR_BINARY_DIR) % 100000) + "-mix";
    auto rig = StartRig(kFastUnit, jackName);
    ASSERT_TRUE(rig);
    // 1024 frames a cycle at 48 kHz: the events come 21 ms apart.
    auto jack = StartJackd(jackName, 48000, 1024, rig->options());
    ASSERT_TRUE(jack->running()) << jack->stderrText();
    ASSERT_TRUE(rig->StartServer()) << rig->server().stderrText();
    const std::string in = "midiserver:" + PortName(0) + " in";
    ASSERT_TRUE(WaitUntil([&] { return ListJackPorts(in, rig->options()).count(in) > 0; }, 30s))
        << rig->server().stderrText();

    const Bytes dump = Dump(3, 4000);
    std::vector<std::string> args = {BinPath("olmar-jack-probe"), "send", in, "--per-cycle", "1"};
    for (size_t at = 0; at < dump.size(); at += 100)
        args.push_back("0:" +
                       Hex(Bytes(dump.begin() + long(at), dump.begin() + long(std::min(dump.size(), at + 100)))));
    Tap tap(*rig);
    Subprocess probe(args, rig->options());
    ASSERT_TRUE(WaitUntil([&] { return !tap.Played().empty(); }, 30s)) << probe.stderrText();
    std::vector<Bytes> notes;
    std::string err;
    EXPECT_EQ(rig->Client(SendHeldNotes(4, 20, &notes), nullptr, &err), 0) << err;
    EXPECT_EQ(probe.wait(60s), 0) << probe.stderrText();
    EXPECT_TRUE(WaitUntil([&] { return tap.Played().size() >= dump.size() + 60; }, 30s));
    const Bytes played = tap.Played();
    const WireReading reading = ReadWire(played);
    EXPECT_VALID_MIDI(played, reading);
    EXPECT_MESSAGES(MessagesOf(reading, 4), notes);
    // A cycle the JACK server missed may lose an event; it says so.
    const bool xruns = rig->server().stderrText().find("missed") != std::string::npos;
    if (!xruns) {
        EXPECT_MESSAGES(MessagesOf(reading, SysEx(3)), std::vector<Bytes>{dump});
    }
}

// Whatever ends a dump part-way (a panic, its sender killed) ends it with F7
// before anything else, and nothing more of it follows: what another sender
// sends after arrives on a wire free of it.
TEST(SenderMix, WhateverCutsADumpEndsItWithF7First) {
    enum class Cut { kPanicDuringAList, kPanicDuringSendSysEx, kKillSendSysEx };
    struct Case {
        const char* name;
        Cut cut;
    };
    const Case cases[] = {
        {"a panic during a 40000-byte list", Cut::kPanicDuringAList},
        {"a panic during send-sysex", Cut::kPanicDuringSendSysEx},
        {"send-sysex killed", Cut::kKillSendSysEx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = StartRig(kWireUnit);
        ASSERT_TRUE(rig);
        TempDir dir;
        const Bytes dump = Dump(5, c.cut == Cut::kPanicDuringAList ? 40000 : 6000);
        Tap tap(*rig);
        RawSender raw(*rig);
        std::unique_ptr<Subprocess> sender;
        if (c.cut == Cut::kPanicDuringAList) {
            ASSERT_EQ(raw.Send(0, {{0, dump}}), 'O');
        } else {
            sender = rig->StartClient({"send-sysex", PortName(0), DumpFile(dir, dump)});
        }
        ASSERT_TRUE(WaitUntil([&] { return tap.Played().size() > 300; }, 30s));

        std::string out, err;
        if (c.cut == Cut::kKillSendSysEx) {
            sender->signal(SIGKILL);
            sender->wait();
        } else {
            EXPECT_EQ(rig->Client({"send", "--panic", PortName(0)}, &out, &err), 0) << err;
            if (c.cut == Cut::kPanicDuringAList) {
                EXPECT_NE(out.find("discarded"), std::string::npos) << out;
            }
        }
        if (c.cut == Cut::kPanicDuringSendSysEx) {
            EXPECT_EQ(sender->wait(30s), 1) << sender->stderrText();
            EXPECT_NE(sender->stderrText().find("panic"), std::string::npos) << sender->stderrText();
        }
        // Another sender's note, once the cut sender has gone (and the panic
        // has answered): it comes after everything the cut sent.
        sender.reset();
        const Bytes marker = {0x99, 0x10, 0x40}, lastOff = {0xBF, 0x7B, 0x00};
        const bool panic = c.cut != Cut::kKillSendSysEx;
        EXPECT_EQ(rig->Client({"send", PortName(0), "--hold", Hex(marker)}, nullptr, &err), 0) << err;
        EXPECT_TRUE(WaitUntil(
            [&] { return Contains(tap.Played(), marker) && (!panic || Contains(tap.Played(), lastOff)); }, 30s));
        const Bytes played = tap.Played();
        const WireReading reading = ReadWire(played);
        EXPECT_VALID_MIDI(played, reading);
        // What went of the dump, then its F7.
        const std::vector<Bytes> sent = MessagesOf(reading, SysEx(5));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_LT(sent[0].size(), dump.size());
        EXPECT_TRUE(std::equal(sent[0].begin(), sent[0].end() - 1, dump.begin()));
        // Nothing after the note: a panic's all notes off on every channel
        // came before it (its channel's would end it), and nothing of the dump.
        std::vector<Bytes> after;
        for (const WireMessage& m : reading.messages)
            if (!after.empty() || m.bytes == marker) after.push_back(m.bytes);
        EXPECT_MESSAGES(after, std::vector<Bytes>{marker});
        if (panic) {
            EXPECT_TRUE(Contains(played, lastOff));
        }
    }
}

// midiserver stopped while dumps wait at several destinations behind held
// notes: what waits is discarded, and every open dump gets its F7 and every
// held note its note-off before it exits.
TEST(SenderMix, StoppingTheServerEndsEveryDumpAndNote) {
    constexpr int kPorts = 4;
    auto rig = StartRig({"--unit", std::to_string(kPorts) + ":1"});
    ASSERT_TRUE(rig);
    Tap tap(*rig);
    RawSender raw(*rig);
    for (int port = 0; port < kPorts; ++port) {
        ASSERT_EQ(raw.Send(port, {{0, {0x90, uint8_t(0x30 + port), 0x40}}}), 'O');
        ASSERT_EQ(raw.Send(port, {{0, Dump(6, 40000)}}), 'O');
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int port = 0; port < kPorts; ++port)
                if (tap.Played(port).size() < 100) return false;
            return true;
        },
        30s));
    EXPECT_EQ(rig->StopServer(), 0) << rig->lastServerErr();
    auto noteOff = [](int port) { return Bytes{0x80, uint8_t(0x30 + port), 0x40}; };
    auto noteOn = [](int port) { return Bytes{0x90, uint8_t(0x30 + port), 0x40}; };
    // Once midiserver has gone, its unit's rings drain on their own.
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (int port = 0; port < kPorts; ++port)
                if (!Contains(tap.Played(port), noteOff(port))) return false;
            return true;
        },
        30s));
    for (int port = 0; port < kPorts; ++port) {
        SCOPED_TRACE("port " + std::to_string(port + 1));
        const Bytes played = tap.Played(port);
        const WireReading reading = ReadWire(played);
        EXPECT_VALID_MIDI(played, reading);
        // The note, the dump as far as it went, then its note-off (all notes
        // off may follow).
        const std::vector<WireMessage>& messages = reading.messages;
        if (messages.size() < 3) {
            ADD_FAILURE() << "only " << messages.size() << " whole messages";
            continue;
        }
        EXPECT_MESSAGES(std::vector<Bytes>{messages[0].bytes}, std::vector<Bytes>{noteOn(port)});
        EXPECT_EQ(TagOf(messages[1]), SysEx(6));
        std::vector<Bytes> after;
        for (size_t i = 2; i < messages.size(); ++i)
            if (messages[i].bytes[0] >> 4 != 0xB || messages[i].bytes[1] != olmar::midi::kAllNotesOff)
                after.push_back(messages[i].bytes);
        EXPECT_MESSAGES(after, std::vector<Bytes>{noteOff(port)});
    }
}

// A packet stamped ahead waits in midiserver, not in the unit's ring, and
// leaves at its time; other senders' packets stamped now go first. One
// stamped past the bound (10 s) is refused with a reason.
TEST(SenderMix, APacketStampedAheadLeavesAtItsTimeAndOthersGoFirst) {
    auto rig = StartRig(kFastUnit);
    ASSERT_TRUE(rig);
    Tap tap(*rig);
    RawSender ahead(*rig);
    std::string text;
    EXPECT_EQ(ahead.Send(0, {{HostTimeIn(20s), {0x9A, 0x40, 0x40}}}, &text), 'E') << text;
    EXPECT_FALSE(text.empty());

    const uint64_t due = olmar::MonotonicNanos() + 2000000000u;
    ASSERT_EQ(ahead.Send(0, {{AudioConvertNanosToHostTime(due), {0x9A, 0x41, 0x40}}}, &text), 'O') << text;
    std::vector<Bytes> now;
    std::string err;
    EXPECT_EQ(rig->Client(SendHeldNotes(11, 3, &now), nullptr, &err), 0) << err;
    EXPECT_TRUE(WaitUntil([&] { return tap.Played().size() >= 12; }, 30s));
    const std::vector<WireByte>& all = tap.All();
    Bytes played;
    for (const WireByte& b : all) played.push_back(b.byte);
    const WireReading reading = ReadWire(played);
    EXPECT_VALID_MIDI(played, reading);
    const std::vector<Bytes> later = {{0x9A, 0x41, 0x40}};
    EXPECT_MESSAGES(MessagesOf(reading, 11), now);
    EXPECT_MESSAGES(MessagesOf(reading, 10), later);
    ASSERT_EQ(reading.messages.size(), 4u);
    EXPECT_MESSAGES(std::vector<Bytes>{reading.messages.back().bytes}, later);
    // Not before its time, give or take a little.
    const uint64_t start = all[reading.messages.back().offset].nanos;
    EXPECT_GE(int64_t(start), int64_t(due) - 20000000) << (int64_t(due) - int64_t(start)) / 1000000 << " ms early";
}

// While a neighbour has a megabyte of notes waiting at the destination,
// another connection's note reaches the wire long before that drains (which
// takes five minutes), between two whole messages of the neighbour's, whose
// notes stay on their own channel.
TEST(SenderMix, ANoteDoesNotWaitBehindANeighboursMegabyte) {
    auto rig = StartRig(kWireUnit);
    ASSERT_TRUE(rig);
    Tap tap(*rig);
    RawSender neighbour(*rig);
    // 16 packets of 65000 bytes: notes on channel 0 under running status.
    std::vector<RawSender::Packet> flood;
    for (size_t p = 0, note = 0; p < 16; ++p) {
        Bytes packet = {0x90};
        while (packet.size() + 2 <= 65000) packet.insert(packet.end(), {uint8_t(note++ % 128), 0x40});
        flood.push_back({0, packet});
    }
    std::string text;
    const char reply = neighbour.Send(0, flood, &text);
    EXPECT_TRUE(reply == 'O' || reply == 'C') << reply << " " << text;
    ASSERT_TRUE(WaitUntil([&] { return tap.Played().size() > 30; }, 30s));
    std::string err;
    const Bytes note = {0x95, 0x45, 0x40};
    EXPECT_EQ(rig->Client({"send", PortName(0), "--hold", Hex(note)}, nullptr, &err), 0) << err;
    EXPECT_TRUE(WaitUntil([&] { return Contains(tap.Played(), note); }, 30s));
    // A little of the neighbour's after it, to see that its notes went on as they were.
    const size_t at = tap.Played().size();
    EXPECT_TRUE(WaitUntil([&] { return tap.Played().size() > at + 30; }, 30s));
    const Bytes played = tap.Played();
    const WireReading reading = ReadWire(played);
    // The neighbour's last message may be on its way still.
    if (reading.faultAt != played.size()) {
        EXPECT_VALID_MIDI(played, reading);
    }
    EXPECT_MESSAGES(MessagesOf(reading, 5), std::vector<Bytes>{note});
    const std::vector<Bytes> own = MessagesOf(reading, 0);
    EXPECT_EQ(own.size() + 1, reading.messages.size());
    for (size_t i = 0; i < own.size(); ++i)
        if (own[i] != Bytes({0x90, uint8_t(i % 128), 0x40})) {
            ADD_FAILURE() << "the neighbour's note " << i << " came as " << Hex(own[i]);
            break;
        }
}

// A unit that goes (detached, or olmar-sim stopped) with its queue full:
// midiserver notices, answers a sender waiting with --wait and refuses new
// sends with a reason while it is gone, and nothing queued before reaches
// the unit that comes back.
TEST(SenderMix, NothingQueuedBeforeAUnitWentReachesTheUnitAfter) {
    struct Case {
        const char* name;
        bool restart;  // olmar-sim stopped and started; else the unit detached and attached
    };
    for (const Case& c : {Case{"detached and attached", false}, Case{"olmar-sim stopped and started", true}}) {
        SCOPED_TRACE(c.name);
        auto rig = StartRig(kWireUnit);
        ASSERT_TRUE(rig);
        RawSender raw(*rig);
        {
            Tap tap(*rig);
            ASSERT_EQ(raw.Send(0, {{0, {0x90, 0x3C, 0x40}}, {0, Dump(7, 40000)}}), 'O');
            ASSERT_TRUE(WaitUntil([&] { return tap.Played().size() > 100; }, 30s));
        }
        // A sender waiting for its note to leave, behind the dump.
        RawSender waiting(*rig);
        ASSERT_EQ(waiting.Send(0, {{0, {0x97, 0x44, 0x40}}}), 'O');
        ASSERT_TRUE(waiting.Flush(0));
        if (c.restart) {
            rig->sim().terminate();
        } else {
            ASSERT_EQ(rig->Sim({"detach", "--box", "0"}), 0);
        }
        std::string why;
        EXPECT_EQ(waiting.Reply(&why), 'E') << why;
        EXPECT_FALSE(why.empty());
        std::string err;
        EXPECT_TRUE(WaitUntil(
            [&] {
                return rig->Client({"send", PortName(0), "97 45 40"}, nullptr, &err) == 1;
            },
            30s, 200ms))
            << err;
        EXPECT_NE(err.find("midiclient: "), std::string::npos) << err;

        // Watching from before the unit comes back, so that nothing poured in at once goes unseen.
        std::unique_ptr<Tap> watching;
        if (c.restart) {
            ASSERT_TRUE(rig->StartSim(kWireUnit));
            watching = std::make_unique<Tap>(*rig);
        } else {
            watching = std::make_unique<Tap>(*rig);
            ASSERT_EQ(rig->Sim({"attach", "--box", "0", "--out", "1", "--in", "1"}), 0);
        }
        const Tap& tap = *watching;
        // The unit that came back hears only what is sent after. (olmar-sim
        // started again under midiserver need not be served again yet.)
        const Bytes marker = {0x98, 0x46, 0x40};
        const bool sent = WaitUntil(
            [&] {
                return rig->Client({"send", PortName(0), "--hold", Hex(marker)}, nullptr, &err) == 0;
            },
            c.restart ? 3s : 15s, 200ms);
        if (!c.restart) {
            EXPECT_TRUE(sent) << err;
        }
        const bool arrived = sent && WaitUntil([&] { return Contains(tap.Played(), marker); }, 15s);
        if (!c.restart) {
            EXPECT_TRUE(arrived);
        }
        const Bytes played = tap.Played();
        const WireReading reading = ReadWire(played);
        EXPECT_VALID_MIDI(played, reading);
        EXPECT_MESSAGES(std::vector<Bytes>{played}, std::vector<Bytes>{arrived ? marker : Bytes{}});
    }
}

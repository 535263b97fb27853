// midiclient play: Standard MIDI Files played to one destination at their
// tempo. Like a sequencer, it sends packets stamped with the host time each
// event is due, a lead ahead of it, in one list per pass: the unit keeps
// their spacing to a bus cycle (the driver turns stamps into its delays)
// and a JACK port places each at its frame, so the timing does not hang on
// when this process is woken; the short lead bounds what has gone already
// when SIGINT stops it. An event after a pause goes at its own time.
// Interrupted, it ends a system exclusive message under way with F7; at the
// end of a file or interrupted, it lifts the pedals it left down; the notes
// it left on are turned off by midiserver as its connection ends, as for
// every sender.
#include "Client.h"
#include "MidiFile.h"
#include <MIDIStatus.h>
#include "OlmarClock.h"
#include "OlmarTool.h"

#include <CoreMIDI/MIDIServices.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace olmar::midi::client {

namespace {

// How far ahead of its time an event goes, and how much more one pass takes.
constexpr uint64_t kLeadNanos = 100000000, kPassNanos = 10000000;
// An event after a longer pause goes at its own time, not ahead: the driver
// carries gaps of up to a second between packets as the unit's delays, and
// the unit plays a packet after a longer one as it comes. So the first
// packet plays at its time, and those after it keep the whole lead in hand.
constexpr uint64_t kPauseNanos = 500000000;
// The most bytes in one packet: a longer sysex goes as several.
constexpr size_t kPiece = 4096;
// A destination that takes nothing for this long is given up.
constexpr uint64_t kGiveUpNanos = 10000000000;

MIDITimeStamp HostTime(uint64_t nanos) { return nanos / 125 * 3 + nanos % 125 * 3 / 125; }

// One packet list as it is built: its count, then the packets.
class Batch {
public:
    void Clear() {
        mList.assign(sizeof(uint32_t), 0);
        mCount = 0;
    }
    void Add(MIDITimeStamp time, const uint8_t* bytes, size_t size) {
        for (size_t at = 0; at < size; at += kPiece) {
            const uint16_t length = uint16_t(std::min(kPiece, size - at));
            const size_t packet = mList.size();
            mList.resize(packet + wire::kPacketHeader + length);
            std::memcpy(&mList[packet + offsetof(MIDIPacket, timeStamp)], &time, sizeof time);
            std::memcpy(&mList[packet + offsetof(MIDIPacket, length)], &length, sizeof length);
            std::memcpy(&mList[packet + wire::kPacketHeader], bytes + at, length);
            ++mCount;
        }
        std::memcpy(mList.data(), &mCount, sizeof mCount);
    }
    // Leaves only the packets from the nth on: those before it were taken.
    void Keep(uint32_t n) {
        size_t at = sizeof(uint32_t);
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t length = 0;
            std::memcpy(&length, &mList[at + offsetof(MIDIPacket, length)], sizeof length);
            at += wire::kPacketHeader + length;
        }
        mList.erase(mList.begin() + long(sizeof(uint32_t)), mList.begin() + long(at));
        mCount -= n;
        std::memcpy(mList.data(), &mCount, sizeof mCount);
    }
    bool Full() const { return mList.size() + kPiece + 2 * wire::kPacketHeader > wire::kMaxPacketList; }
    uint32_t count() const { return mCount; }
    const std::vector<uint8_t>& list() const { return mList; }

private:
    std::vector<uint8_t> mList;
    uint32_t mCount = 0;
};

// The pedals that keep a device sounding after its notes are off: sustain
// and sostenuto (controllers 64 and 66), down from 64 on. A reset of all
// controllers lifts them.
constexpr uint8_t kPedals[] = {0x40, 0x42};
constexpr uint8_t kResetAllControllers = 0x79;

// The pedals down on each channel, as the events that went left them.
class Pedals {
public:
    void Follow(const uint8_t* bytes, size_t size) {
        if (size != 3 || CommandOf(bytes[0]) != kControlChange) return;
        uint8_t& down = mDown[ChannelOf(bytes[0])];
        if (bytes[1] == kResetAllControllers) down = 0;
        for (unsigned i = 0; i < std::size(kPedals); ++i)
            if (bytes[1] == kPedals[i]) down = uint8_t(bytes[2] >= 64 ? down | 1u << i : down & ~(1u << i));
    }
    // A control change of value 0 for each pedal down; forgets them.
    void Release(Batch* batch) {
        for (unsigned channel = 0; channel < 16; ++channel)
            for (unsigned i = 0; i < std::size(kPedals); ++i)
                if (mDown[channel] >> i & 1) {
                    const uint8_t up[3] = {ChannelStatus(kControlChange, channel), kPedals[i], 0};
                    batch->Add(0, up, sizeof up);
                }
        std::fill(std::begin(mDown), std::end(mDown), uint8_t(0));
    }

private:
    uint8_t mDown[16] = {};  // a bit for each of kPedals
};

class Player {
public:
    Player(int fd, std::string destination) : mFd(fd), mDestination(std::move(destination)) {}

    // Plays the file from its start; 0, or the exit status (kInterrupted once stopped).
    int Play(const MidiFile& file) {
        const uint64_t start = MonotonicNanos();  // when the file's time 0 is due
        auto due = [&](size_t i) { return start + file.events[i].micros * 1000; };
        // After a pause an event goes at its time and starts a list of its own.
        auto paused = [&](size_t i) {
            return i == 0 || (file.events[i].micros - file.events[i - 1].micros) * 1000 > kPauseNanos;
        };
        bool open = false;
        for (size_t next = 0; next < file.events.size();) {
            if (const uint64_t at = paused(next) ? due(next) : due(next) - kLeadNanos; MonotonicNanos() < at) {
                if (!WaitUnlessQuit(at)) break;
                continue;
            }
            const uint64_t horizon = MonotonicNanos() + kLeadNanos + kPassNanos;
            mBatch.Clear();
            for (const size_t first = next; next < file.events.size() && due(next) <= horizon && !mBatch.Full() &&
                                            (next == first || !paused(next));
                 ++next) {
                const FileEvent& e = file.events[next];
                mBatch.Add(HostTime(due(next)), file.bytes.data() + e.offset, e.size);
                mPedals.Follow(file.bytes.data() + e.offset, e.size);
                open = e.sysExOpen;
            }
            if (const int status = Send()) return status;
        }
        if (!gQuit) WaitUnlessQuit(start + file.lengthMicros * 1000);
        // Not left inside a message, nor with a pedal down: they end now,
        // after what has gone.
        mBatch.Clear();
        if (gQuit && open) {
            const uint8_t end = kEndOfSysEx;
            mBatch.Add(0, &end, 1);
        }
        mPedals.Release(&mBatch);
        if (mBatch.count() != 0)
            if (const int status = Send()) return status;
        if (gQuit) return tool::kInterrupted;
        std::string text;
        return Request(mFd, wire::kFlush, std::vector<uint8_t>(mDestination.begin(), mDestination.end()), &text);
    }

private:
    // Sends the batch; what a full queue cut off goes again a little later.
    int Send() {
        uint64_t progress = MonotonicNanos();
        for (;;) {
            wire::SendRequest(mDestination, mBatch.list().data(), mBatch.list().size(), &mRequest);
            char reply = 0;
            std::vector<uint8_t> body;
            if (const int status = Exchange(mFd, wire::kSend, mRequest.data(), mRequest.size(), &reply, &body))
                return status;
            if (reply == wire::kDone) return tool::kDone;
            std::string error;
            wire::Cut cut;
            if (reply != wire::kCut) return Fail(tool::kRefused, std::string(body.begin(), body.end()));
            if (!wire::ParseCut(body.data(), body.size(), &cut, &error))
                return Fail(tool::kRefused, "midiserver answered " + error);
            if (cut.dropped < mBatch.count()) progress = MonotonicNanos();
            if (MonotonicNanos() - progress > kGiveUpNanos)
                return Fail(tool::kRefused, "the output of " + mDestination + " stays full; gave up");
            mBatch.Keep(mBatch.count() - cut.dropped);
            usleep(20000);
        }
    }

    const int mFd;
    const std::string mDestination;
    Batch mBatch;
    Pedals mPedals;
    std::vector<uint8_t> mRequest;
};

// The destination's unique ID, which the sends give (a number or prefix
// could name another endpoint once the setup changes), and how midiserver
// names it; 0, or the exit status.
int Resolve(int fd, const std::string& wanted, std::string* id, std::string* description) {
    std::string info;
    if (const int status =
            Request(fd, wire::kDestinationInfo, std::vector<uint8_t>(wanted.begin(), wanted.end()), &info))
        return status;
    // "uniqueID N sysExSpeed N NAME"
    const size_t at = info.find(' '), end = info.find(' ', at + 1);
    const size_t name = info.find(' ', info.find(' ', end + 1) + 1);
    if (info.compare(0, at, "uniqueID") != 0 || end == std::string::npos || name == std::string::npos)
        return Fail(tool::kRefused, "midiserver described " + wanted + " as \"" + info + "\"");
    *id = info.substr(at + 1, end - at - 1);
    *description = info.substr(name + 1);
    return tool::kDone;
}

std::string Duration(uint64_t micros) {
    const uint64_t seconds = (micros + 500000) / 1000000;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

}  // namespace

int Play(const std::vector<std::string>& args) {
    olmar::ParsedOptions parsed;
    if (!Options(args, {kPortOption}, &parsed, "play")) return tool::kUsage;
    const std::vector<std::string> ports = Ports(parsed);
    std::vector<std::string> paths = parsed.operands;
    if (ports.size() > 1) return Fail(tool::kUsage, "play takes one destination");
    if (ports.empty() && paths.size() != 2)
        return Fail(tool::kUsage, "play needs a file and a destination (or -p DEST FILE...)");
    if (!ports.empty() && paths.empty()) return Fail(tool::kUsage, "play needs a file");
    const std::string wanted = ports.empty() ? paths.back() : ports[0];
    if (ports.empty()) paths.pop_back();

    // Every file is read before anything plays: one that does not read is refused whole.
    std::vector<MidiFile> files(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        std::vector<uint8_t> bytes;
        if (const int status = ReadInput(paths[i], kMaxMidiFile, &bytes)) return status;
        std::string error;
        if (!ReadMidiFile(bytes.data(), bytes.size(), &files[i], &error))
            return Fail(tool::kUsage, InputName(paths[i]) + ": " + error);
    }
    std::string error, id, description;
    const int fd = Connect(&error);
    if (fd < 0) return Fail(tool::kRefused, error);
    if (const int status = Resolve(fd, wanted, &id, &description)) return status;
    Player player(fd, id);
    gSending = 1;
    for (size_t i = 0; i < files.size(); ++i) {
        std::fprintf(stderr, "midiclient: playing %s (type %u, %u track%s, %s) to %s\n", InputName(paths[i]).c_str(),
                     files[i].format, files[i].tracks, files[i].tracks == 1 ? "" : "s",
                     Duration(files[i].lengthMicros).c_str(), description.c_str());
        std::fflush(stderr);
        if (const int status = player.Play(files[i])) {
            if (status == tool::kInterrupted)
                std::fprintf(stderr, "midiclient: interrupted: stopped %s\n", InputName(paths[i]).c_str());
            close(fd);
            return status;
        }
    }
    close(fd);
    return tool::kDone;
}

}  // namespace olmar::midi::client

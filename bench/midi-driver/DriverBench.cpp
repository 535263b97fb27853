// The driver's hot paths, each next to a peer or a bare baseline measured in
// the same run, so that ratios between the pairs mean something:
//   BM_Parse/ours, BM_Parse/alsa          the parser against alsa-lib's encoder
//   BM_InputPass/ours/parse, .../alsa/parse
//                                         the input pass over 160 rings, its
//                                         messages handed to a consumer that
//                                         only reads them, against alsa-lib's
//                                         encoder over the same bytes
//   BM_InputPass/ours/deliver, .../alsa/deliver
//                                         the same into midiserver's receive
//                                         queues, against alsa-lib's encoder
//                                         (and decoder, for the bytes) feeding
//                                         the same queues the same way
//   BM_Send/ours/PxS, BM_Send/bare/PxS    Send against the stores it makes into
//                                         a ring, made the same way
// Every benchmark reports the MIDI bytes it handles (bytes_per_second).
#include "MIDIParser.h"
#include "MIDIRing.h"
#include "MIDIStream.h"
#include "../../tests/midi-driver/DriverAccess.h"

#include <CoreAudio/HostTime.h>
#include <ClientService.h>
#include "MIDIServer.h"
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Kestrane;
using olmar::bench::MIDIStream;

namespace {

constexpr size_t kStreamSize = 10 << 20;
constexpr uint64_t kStreamSeed = 0x0A1B2C3D;
// alsa's event buffer: system exclusive comes out in pieces of this size.
constexpr size_t kAlsaBufferSize = 256;

const MIDIStream& Stream() {
    static const MIDIStream stream = olmar::bench::GenerateMIDIStream(kStreamSize, kStreamSeed);
    return stream;
}

struct AlsaEncoder {
    AlsaEncoder() {
        if (snd_midi_event_new(kAlsaBufferSize, &encoder) < 0) encoder = nullptr;
    }
    ~AlsaEncoder() {
        if (encoder) snd_midi_event_free(encoder);
    }
    AlsaEncoder(const AlsaEncoder&) = delete;
    AlsaEncoder& operator=(const AlsaEncoder&) = delete;
    snd_midi_event_t* encoder = nullptr;
};

// ---- The parser on its own --------------------------------------------------------

// The consumer reads what it is handed, as a consumer would, so that the
// parser's stores stay in the measurement: every byte of a message, as the
// one word the input pass copies into its packet. The stream goes through
// as the input pass hands over what a ring holds: as one run of bytes.
void ParseOurs(benchmark::State& state) {
    const MIDIStream& s = Stream();
    uint64_t delivered = 0, checksum = 0;
    for (auto _ : state) {
        ParserState port{};
        ParseMIDIRun(port, s.bytes.data(), s.bytes.size(), [&](size_t, const uint8_t* message, uint32_t length) {
            uint32_t word;
            std::memcpy(&word, message, sizeof word);
            delivered += length;
            checksum += word & FirstBytes(length);
        });
        benchmark::DoNotOptimize(delivered);
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes.size()));
    state.counters["delivered_per_byte"] = double(delivered) / double(state.iterations() * s.bytes.size());
}

void ParseAlsa(benchmark::State& state) {
    const MIDIStream& s = Stream();
    AlsaEncoder alsa;
    if (!alsa.encoder) return state.SkipWithError("snd_midi_event_new failed");
    uint64_t events = 0, checksum = 0;
    for (auto _ : state) {
        snd_midi_event_reset_encode(alsa.encoder);
        snd_seq_event_t event;
        for (const uint8_t b : s.bytes)
            if (snd_midi_event_encode_byte(alsa.encoder, b, &event) == 1) {
                ++events;
                checksum += event.type;
            }
        benchmark::DoNotOptimize(events);
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.bytes.size()));
    state.counters["events_per_byte"] = double(events) / double(state.iterations() * s.bytes.size());
}

// ---- The whole input pass ---------------------------------------------------------
// Every one of the 160 input rings is a port with its own share of the stream
// (a contiguous slice of it); each iteration the rings are filled with the
// next 1023 bytes of their slices, untimed, and one pass drains them all.

constexpr uint32_t kInputPorts = kRingsPerDirection;
constexpr uint32_t kChunk = kRingSlots - 1;

struct SliceCursor {
    explicit SliceCursor(size_t streamSize) : sliceSize(streamSize / kInputPorts) {}
    // The stream offsets of a port's next chunk: at most two runs, split
    // where its slice starts over (no division per byte).
    template <typename Run>
    void ForEachRun(uint32_t port, Run&& run) const {
        const size_t slice = size_t(port) * sliceSize;
        const size_t first = sliceSize - position < kChunk ? sliceSize - position : kChunk;
        run(slice + position, first);
        if (first < kChunk) run(slice, kChunk - first);
    }
    void Next() { position = (position + kChunk) % sliceSize; }
    size_t sliceSize;
    size_t position = 0;
};

// A receiving client that never needs waking: the bench drains its queues itself.
class Unwoken : public olmar::midi::Wakeable {
public:
    void Wake() override {}
};

// What a consumer that only reads the messages has read: every byte of each
// packet (1 to 4 of them), as the word that ends with its last byte (the
// packet's header comes before its data, so the word stays in the list).
struct Consumed {
    uint64_t bytes = 0, checksum = 0;
};
Consumed gConsumed;
void ConsumeList(MIDIEndpointRef, const MIDIPacketList* list, void*) {
    const MIDIPacket* packet = &list->packet[0];
    uint64_t bytes = 0, checksum = 0;
    for (UInt32 n = 0; n < list->numPackets; ++n, packet = MIDIPacketNext(packet)) {
        uint32_t word;
        std::memcpy(&word, packet->data + packet->length - sizeof word, sizeof word);
        bytes += packet->length;
        checksum += uint64_t(word) >> (8 * (sizeof word - packet->length));
    }
    gConsumed.bytes += bytes;
    gConsumed.checksum += checksum;
}

// A driver whose devices are published to the CoreMIDI model of this process,
// every source enabled, and behind MIDIReceived either a consumer that only
// reads (parse) or midiserver's receive path (deliver): a ClientService with
// one receiving client's queue on every source.
class InputRig {
public:
    explicit InputRig(bool deliver) : mWords(kSharedMemorySize / 8), mDriver(new Vade1394REZIDriver) {
        olmar::midi::ClearSetup();
        olmar::midi::RegisterDriver(mDriver->Self(), kIdentity);
        Vade1394REZIDriverAccess in(*mDriver);
        in.mMIDIInfo.numBoxes = kMaxBoxes;
        for (uint32_t box = 0; box < kMaxBoxes; ++box)
            in.mMIDIInfo.numInPorts[box] = in.mMIDIInfo.numOutPorts[box] = kMaxPorts;
        MIDIDeviceListRef list = olmar::midi::CreateDeviceList(kIdentity);
        mPublished = in.CreateRequiredMIDIDevices(list);
        olmar::midi::DisposeDeviceList(list);
        in.mSharedMemory = mWords.data();
        for (uint32_t box = 0; box < kMaxBoxes; ++box)
            for (uint32_t port = 0; port < kMaxPorts; ++port) mDriver->EnableSource(in.mSources[box][port], true);
        if (!deliver) {
            olmar::midi::SetReceivedHook(ConsumeList, nullptr);
            return;
        }
        mHub.reset(new olmar::midi::Hub());
        for (uint32_t box = 0; box < kMaxBoxes; ++box)
            for (uint32_t port = 0; port < kMaxPorts; ++port) {
                const MIDIEndpointRef source = in.mSources[box][port];
                mQueues.emplace_back(new olmar::midi::SourceQueue(mOwner, &mDrops, SInt32(source), false));
                mHub->AddSink(source, mQueues.back().get());
            }
    }
    ~InputRig() {
        mHub.reset();
        olmar::midi::SetReceivedHook(nullptr, nullptr);
        mQueues.clear();
        mOwner->Release();
        olmar::midi::UnregisterDriver(mDriver->Self());
        mDriver.reset();
        olmar::midi::ClearSetup();
    }
    bool Published() const { return mPublished; }
    void Fill(const MIDIStream& s, const SliceCursor& cursor) {
        for (uint32_t n = 0; n < kInputPorts; ++n) {
            MIDIRingBuffer* ring = RingAt(mWords.data(), kDirectionInput, n / kMaxPorts, n % kMaxPorts);
            uint32_t w = ring->writeIndex;
            cursor.ForEachRun(n, [&](size_t from, size_t count) {
                for (size_t at = from; at < from + count; ++at) {
                    ring->data[w] = s.bytes[at];
                    ring->timeNanos[w] = s.nanos[at];
                    w = RingAdvance(w);
                }
            });
            RingStoreIndex(ring->writeIndex, w);
        }
    }
    // What a connection thread would send: every queue emptied.
    void Drain() {
        for (auto& q : mQueues) {
            iovec pieces[2];
            int count = 0;
            const size_t size = q->queue.Peek(pieces, &count);
            mFrameBytes += size;
            q->queue.Consume(size);
        }
        mDropped = mDrops.total();
    }
    // The pass a notification runs.
    void Pass() { Vade1394REZIDriverAccess(*mDriver).MIDIDataReceived(); }
    MIDIEndpointRef Source(uint32_t n) const {
        return Vade1394REZIDriverAccess(*mDriver).mSources[n / kMaxPorts][n % kMaxPorts];
    }
    uint64_t FrameBytes() const { return mFrameBytes; }
    uint64_t Dropped() const { return mDropped; }

private:
    static constexpr const char* kIdentity = "Kestrane1394MidiPlugin-bench";
    std::vector<uint64_t> mWords;
    std::unique_ptr<Vade1394REZIDriver> mDriver;
    olmar::midi::Wakeable* const mOwner = new Unwoken;
    olmar::midi::DropCounter mDrops{0, "the bench", "its queues are full"};
    std::vector<std::unique_ptr<olmar::midi::SourceQueue>> mQueues;
    std::unique_ptr<olmar::midi::Hub> mHub;
    uint64_t mFrameBytes = 0, mDropped = 0;
    bool mPublished = false;
};

void InputPassOurs(benchmark::State& state, bool deliver) {
    const MIDIStream& s = Stream();
    gConsumed = {};
    InputRig rig(deliver);
    if (!rig.Published()) return state.SkipWithError("publishing the devices failed");
    SliceCursor cursor(s.bytes.size());
    for (auto _ : state) {
        state.PauseTiming();
        rig.Drain();
        rig.Fill(s, cursor);
        cursor.Next();
        state.ResumeTiming();
        rig.Pass();
    }
    rig.Drain();
    if (rig.Dropped() != 0) return state.SkipWithError("a source queue overflowed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kInputPorts * kChunk);
    const double bytes = double(state.iterations() * kInputPorts * kChunk);
    if (deliver)
        state.counters["frame_bytes_per_byte"] = double(rig.FrameBytes()) / bytes;
    else
        state.counters["consumed_per_byte"] = double(gConsumed.bytes) / bytes;
    benchmark::DoNotOptimize(gConsumed.checksum);
}

// alsa-lib's encoder over the same rings' bytes. Delivering, each event it
// completes goes back to bytes through alsa-lib's decoder and into the same
// queues as ours, one packet a message through MIDIReceived, stamped with
// the arrival of its last byte, as the plug-in hands them over.
void InputPassAlsa(benchmark::State& state, bool deliver) {
    const MIDIStream& s = Stream();
    std::unique_ptr<InputRig> rig;
    if (deliver) {
        rig.reset(new InputRig(true));
        if (!rig->Published()) return state.SkipWithError("publishing the devices failed");
    }
    std::vector<std::unique_ptr<AlsaEncoder>> ports;
    for (uint32_t n = 0; n < kInputPorts; ++n) {
        ports.emplace_back(new AlsaEncoder);
        if (!ports.back()->encoder) return state.SkipWithError("snd_midi_event_new failed");
    }
    AlsaEncoder decoder;
    if (!decoder.encoder) return state.SkipWithError("snd_midi_event_new failed");
    snd_midi_event_no_status(decoder.encoder, 1);  // every message with its status byte, as ours
    SliceCursor cursor(s.bytes.size());
    uint64_t events = 0, checksum = 0;
    // A ring's messages go to the server as ours do: one list per ring (8
    // KiB, another when it is full), a packet a message with its own time.
    alignas(8) Byte buffer[8192];
    UInt32 packets = 0;
    Byte* next = buffer + offsetof(MIDIPacketList, packet);
    auto send = [&](MIDIEndpointRef source) {
        if (packets == 0) return;
        std::memcpy(buffer, &packets, sizeof packets);
        MIDIReceived(source, reinterpret_cast<const MIDIPacketList*>(buffer));
        packets = 0;
        next = buffer + offsetof(MIDIPacketList, packet);
    };
    for (auto _ : state) {
        // The same pause as ours, so that both carry its cost.
        state.PauseTiming();
        if (rig) rig->Drain();
        state.ResumeTiming();
        for (uint32_t n = 0; n < kInputPorts; ++n) {
            snd_midi_event_t* encoder = ports[n]->encoder;
            const MIDIEndpointRef source = rig ? rig->Source(n) : 0;
            snd_seq_event_t event;
            cursor.ForEachRun(n, [&](size_t from, size_t count) {
                for (size_t at = from; at < from + count; ++at) {
                    if (snd_midi_event_encode_byte(encoder, s.bytes[at], &event) != 1) continue;
                    ++events;
                    if (!rig) {
                        checksum += event.type;
                        continue;
                    }
                    if (size_t(buffer + sizeof buffer - next) < kMIDIPacketHeaderSize + kAlsaBufferSize) send(source);
                    const long length =
                        snd_midi_event_decode(decoder.encoder, next + kMIDIPacketHeaderSize, kAlsaBufferSize, &event);
                    if (length <= 0) continue;
                    const MIDITimeStamp time = AudioConvertNanosToHostTime(s.nanos[at]);
                    const UInt16 size = UInt16(length);
                    std::memcpy(next + offsetof(MIDIPacket, timeStamp), &time, sizeof time);
                    std::memcpy(next + offsetof(MIDIPacket, length), &size, sizeof size);
                    next += kMIDIPacketHeaderSize + size;
                    ++packets;
                }
            });
            if (rig) send(source);
        }
        cursor.Next();
        benchmark::DoNotOptimize(events);
        benchmark::DoNotOptimize(checksum);
    }
    const double bytes = double(state.iterations() * kInputPorts * kChunk);
    state.SetBytesProcessed(int64_t(state.iterations()) * kInputPorts * kChunk);
    state.counters["events_per_byte"] = double(events) / bytes;
    if (rig) {
        rig->Drain();
        if (rig->Dropped() != 0) return state.SkipWithError("a source queue overflowed");
        state.counters["frame_bytes_per_byte"] = double(rig->FrameBytes()) / bytes;
    }
}

// ---- Send --------------------------------------------------------------------------

struct BarePacket {
    const uint8_t* data;
    uint16_t length;
    uint32_t delay;
};

// The baseline: the bytes and delays Send would write, already worked out,
// stored as Send stores them (a short packet slot by slot, a longer one or
// one that wraps in at most two runs of memcpy and memset) and published
// with one release store.
__attribute__((noinline)) void BareStore(MIDIRingBuffer* ring, const BarePacket* packets, size_t count) {
    uint32_t cursor = ring->writeIndex;
    for (size_t n = 0; n < count; ++n) {
        const BarePacket& p = packets[n];
        if (p.length <= 3 && cursor + p.length <= kRingSlots) {
            for (uint16_t i = 0; i < p.length; ++i) {
                ring->data[cursor + i] = p.data[i];
                ring->delayTicks[cursor + i] = i == 0 ? p.delay : 0;
            }
        } else {
            const uint32_t first = p.length < kRingSlots - cursor ? p.length : kRingSlots - cursor;
            std::memcpy(ring->data + cursor, p.data, first);
            std::memcpy(ring->data, p.data + first, p.length - first);
            ring->delayTicks[cursor] = p.delay;
            std::memset(ring->delayTicks + cursor + 1, 0, (first - 1) * sizeof(uint32_t));
            std::memset(ring->delayTicks, 0, (p.length - first) * sizeof(uint32_t));
        }
        cursor = (cursor + p.length) & (kRingSlots - 1);
    }
    RingStoreIndex(ring->writeIndex, cursor);
}

// A list of `packets` packets of `size` bytes each, 4 ticks apart.
struct SendList {
    SendList(int packets, int size) : bytes(4) {
        const uint32_t count = uint32_t(packets);
        std::memcpy(bytes.data(), &count, 4);
        for (int p = 0; p < packets; ++p) {
            const uint64_t time = AudioConvertNanosToHostTime(uint64_t(1000000 + 4 * p) * kNanosPerTick);
            const uint16_t length = uint16_t(size);
            Append(&time, 8);
            Append(&length, 2);
            for (int i = 0; i < size; ++i) bytes.push_back(uint8_t(i == 0 ? 0x90 : 0x40 + i % 32));
        }
    }
    void Append(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    const MIDIPacketList* List() const { return reinterpret_cast<const MIDIPacketList*>(bytes.data()); }
    std::vector<uint8_t> bytes;
};

struct SendRig {
    SendRig() : words(kSharedMemorySize / 8), driver(new Vade1394REZIDriver) {
        Vade1394REZIDriverAccess(*driver).mSharedMemory = words.data();
    }
    MIDIRingBuffer* Ring() { return RingAt(words.data(), kDirectionOutput, 0, 0); }
    std::vector<uint64_t> words;
    std::unique_ptr<Vade1394REZIDriver> driver;
};

void SendOurs(benchmark::State& state, int packets, int size) {
    const SendList list(packets, size);
    SendRig rig;
    MIDIRingBuffer* ring = rig.Ring();
    for (auto _ : state) {
        rig.driver->Send(list.List(), nullptr, nullptr);
        ring->readIndex = ring->writeIndex;  // the kernel drained it
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * packets * size);
}

void SendBare(benchmark::State& state, int packets, int size) {
    const SendList list(packets, size);
    // What Send writes from the second call on, when the previous call's last
    // packet is the one each delay is measured from.
    SendRig reference;
    MIDIRingBuffer* written = reference.Ring();
    for (int call = 0; call < 2; ++call) {
        written->readIndex = written->writeIndex;
        reference.driver->Send(list.List(), nullptr, nullptr);
    }
    std::vector<BarePacket> bare;
    const Byte* at = list.bytes.data() + 4;
    uint32_t slot = (written->writeIndex - uint32_t(packets * size)) & (kRingSlots - 1);
    for (int p = 0; p < packets; ++p) {
        bare.push_back({at + kMIDIPacketHeaderSize, uint16_t(size), written->delayTicks[slot]});
        at += kMIDIPacketHeaderSize + size_t(size);
        slot = (slot + uint32_t(size)) & (kRingSlots - 1);
    }

    SendRig rig;
    MIDIRingBuffer* ring = rig.Ring();
    for (int call = 0; call < 2; ++call) {
        ring->readIndex = ring->writeIndex;
        BareStore(ring, bare.data(), bare.size());
    }
    if (ring->writeIndex != written->writeIndex || std::memcmp(ring->data, written->data, sizeof ring->data) != 0 ||
        std::memcmp(ring->delayTicks, written->delayTicks, sizeof ring->delayTicks) != 0)
        return state.SkipWithError("the baseline does not write what Send writes");

    for (auto _ : state) {
        BareStore(ring, bare.data(), bare.size());
        ring->readIndex = ring->writeIndex;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * packets * size);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    benchmark::RegisterBenchmark("BM_Parse/ours", ParseOurs);
    benchmark::RegisterBenchmark("BM_Parse/alsa", ParseAlsa);
    for (const bool deliver : {false, true}) {
        const std::string part = deliver ? "deliver" : "parse";
        benchmark::RegisterBenchmark(("BM_InputPass/ours/" + part).c_str(),
                                     [deliver](benchmark::State& s) { InputPassOurs(s, deliver); });
        benchmark::RegisterBenchmark(("BM_InputPass/alsa/" + part).c_str(),
                                     [deliver](benchmark::State& s) { InputPassAlsa(s, deliver); });
    }
    for (const auto& [packets, size] : {std::pair{1, 3}, std::pair{100, 3}, std::pair{1, 1000}}) {
        const std::string shape = std::to_string(packets) + "x" + std::to_string(size);
        benchmark::RegisterBenchmark(
            ("BM_Send/ours/" + shape).c_str(),
            [packets = packets, size = size](benchmark::State& s) { SendOurs(s, packets, size); });
        benchmark::RegisterBenchmark(
            ("BM_Send/bare/" + shape).c_str(),
            [packets = packets, size = size](benchmark::State& s) { SendBare(s, packets, size); });
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

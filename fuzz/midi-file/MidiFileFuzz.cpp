// midiclient play's reader of Standard MIDI Files: any bytes at all. A file
// either reads or is refused with a reason, the same each time; what reads
// plays in time order within its length, each event's bytes inside what was
// read, and the open system exclusive where the bytes leave it (an escape
// may hold any bytes, so they are not held to whole messages).
#include "../FuzzCheck.h"

#include "MidiFile.h"

#include <MIDIStatus.h>

using namespace olmar::midi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MidiFile file, again;
    std::string error, againError;
    const bool read = ReadMidiFile(data, size, &file, &error);
    FUZZ_CHECK(ReadMidiFile(data, size, &again, &againError) == read);
    if (!read) {
        FUZZ_CHECK(!error.empty() && error == againError);
        return 0;
    }
    FUZZ_CHECK(file.format <= 1 && file.lengthMicros <= kMaxMidiFileMicros);
    FUZZ_CHECK(again.events.size() == file.events.size() && again.bytes == file.bytes);
    uint64_t last = 0;
    bool open = false;
    for (const FileEvent& e : file.events) {
        FUZZ_CHECK(e.micros >= last && e.micros <= file.lengthMicros);
        last = e.micros;
        FUZZ_CHECK(e.size > 0 && e.offset <= file.bytes.size() && e.size <= file.bytes.size() - e.offset);
        const uint8_t* bytes = file.bytes.data() + e.offset;
        for (uint32_t i = 0; i < e.size; ++i) {
            if (IsSysEx(bytes[i]))
                open = true;
            else if (IsStatus(bytes[i]) && !IsRealTime(bytes[i]))
                open = false;
        }
        FUZZ_CHECK(e.sysExOpen == open);
    }
    return 0;
}

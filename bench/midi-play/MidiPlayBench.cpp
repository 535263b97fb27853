// How closely midiclient play keeps a file's timing at the unit's MIDI out:
// olmar-sim, midiserver with the plug-in and `midiclient play` as a user
// runs them, a file of notes at gaps from 2 ms to 250 ms with a tempo change
// halfway and two longer pauses, and each gap at the wire against the file's.
#include "BenchSupport.h"
#include "MidiFileWriter.h"
#include "TestSupport.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace olmar::bench;
using namespace olmar::test;
using json = nlohmann::json;

namespace {

// Gaps in milliseconds at the first tempo (1 ms a tick); the second half
// plays at twice the speed.
constexpr uint32_t kGapsMs[] = {2, 5, 10, 20, 50, 100, 250};

// The file, and each note's time in microseconds.
std::string Song(int notes, std::vector<double>* times) {
    Track track = {{0, Tempo(1000000)}};
    double micros = 0;
    for (int i = 0; i < notes; ++i) {
        uint32_t gap = i == 0 ? 0 : kGapsMs[size_t(i) % std::size(kGapsMs)];
        // Two pauses longer than the unit's delays carry: 1.5 s, and 0.7 s at the faster tempo.
        if (i == notes / 4 || i == 3 * notes / 4) gap = 1500 - (i == notes / 4 ? 0 : 100);
        if (i == notes / 2) track.push_back({gap, Tempo(500000)});
        track.push_back({i == notes / 2 ? 0 : gap, {0x90, uint8_t(i % 128), 0x40}});
        // The change comes at this note's tick: its gap is still at the old tempo.
        micros += gap * (i > notes / 2 ? 500.0 : 1000.0);
        times->push_back(micros);
    }
    return MidiFileBytes(0, 1000, {track});
}

}  // namespace

int main(int argc, char** argv) {
    gProgram = "midi_play_bench";
    int notes = 300;
    std::string out = ".";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--notes")
            notes = std::atoi(argv[i + 1]);
        else if (name == "--out")
            out = argv[i + 1];
        else
            Fail("usage: midi_play_bench [--notes N] [--out DIR]");
    }
    if (notes < 10) Fail("--notes of 10 or more");
    MakeOutFolder(out);

    TempDir runtime, data;
    Subprocess::Options options;
    options.env["OLMAR_RUNTIME_DIR"] = runtime.path();
    Subprocess sim({BinPath("olmar-sim"), "run", "--unit", "1:1"}, options);
    if (!WaitForLine(sim, "olmar-sim: ready")) Fail("olmar-sim did not start: " + sim.stderrText());
    Subprocess server({BinPath("midiserver"), "--drivers", OLMAR_BINARY_DIR "/lib/MIDI Drivers", "--setup",
                       data.file("midisetup.plist"), "--no-jack"},
                      options);
    if (!WaitForLine(server, "midiserver: ready", std::chrono::seconds(60)))
        Fail("midiserver did not start: " + server.stderrText());

    std::vector<double> want;
    const std::string file = data.file("song.mid");
    std::ofstream(file, std::ios::binary) << Song(notes, &want);
    Subprocess monitor(
        {BinPath("olmar-sim"), "monitor", "--box", "0", "--port", "0", "--count", std::to_string(3 * notes)}, options);
    if (!WaitForMonitor(monitor)) Fail("olmar-sim monitor did not start");
    Note("playing " + std::to_string(notes) + " notes");
    std::string err;
    if (RunProgram({BinPath("midiclient"), "play", file, "1:1"}, nullptr, &err, options, std::chrono::seconds(600)))
        Fail("midiclient play failed: " + err);
    if (monitor.wait(std::chrono::seconds(60)) != 0) Fail("the notes did not all come: " + monitor.stderrText());

    // Each note's start at the wire against the file's, gap by gap.
    std::vector<double> starts;
    std::istringstream lines(monitor.stdoutText());
    int byte = 0;
    for (std::string line; std::getline(lines, line); ++byte) {
        const json parsed = json::parse(line, nullptr, false);
        if (!parsed.is_object() || !parsed["nanos"].is_number()) Fail("olmar-sim monitor printed " + line);
        if (byte % 3 == 0) starts.push_back(double(parsed["nanos"].get<uint64_t>()) / 1000.0);
    }
    if (starts.size() != want.size()) Fail("the wire had " + std::to_string(starts.size()) + " notes");
    Samples errors;
    std::vector<std::pair<double, size_t>> worst;  // |error|, note
    for (size_t i = 1; i < starts.size(); ++i) {
        const double error = (starts[i] - starts[i - 1]) - (want[i] - want[i - 1]);
        errors.add(uint64_t(std::fabs(error) * 1000.0));
        worst.push_back({std::fabs(error), i});
    }
    std::sort(worst.rbegin(), worst.rend());
    json worstGaps = json::array();
    for (size_t k = 0; k < 3 && k < worst.size(); ++k) {
        const size_t i = worst[k].second;
        worstGaps.push_back({{"note", i},
                             {"file_gap_ms", (want[i] - want[i - 1]) / 1000.0},
                             {"wire_gap_ms", (starts[i] - starts[i - 1]) / 1000.0}});
    }
    const double drift = (starts.back() - starts.front()) - (want.back() - want.front());
    json result = errors.summary();
    result["notes"] = notes;
    result["drift_us"] = drift;
    result["length_s"] = (want.back() - want.front()) / 1e6;
    result["worst_gaps"] = worstGaps;
    errors.write(out + "/play-gap-error-us.txt");
    WriteResult(out, "play-bench.json", result);
    return 0;
}

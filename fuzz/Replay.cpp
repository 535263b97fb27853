// A fuzz target without libFuzzer: every file of its seed corpus, then a
// fixed stream of mutations of them (byte edits, cuts, insertions, splices
// of two seeds), through the same entry as the fuzzer. A fault that the
// fuzzer found becomes a regression test by adding its input to the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> ReadCorpus(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::vector<uint8_t>> seeds;
    for (const std::string& name : names) {
        std::ifstream file(dir + "/" + name, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return seeds;
}

}  // namespace

TEST(FuzzReplay, CorpusAndMutationsOfIt) {
    const std::vector<std::vector<uint8_t>> seeds = ReadCorpus(OLMAR_FUZZ_CORPUS);
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << OLMAR_FUZZ_CORPUS;
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::mt19937 random(20261218);
    const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xF0, 0xF7, 0xFF, '\n', ' ', ',', '<', '>'};
    for (int i = 0; i < OLMAR_FUZZ_MUTATIONS; ++i) {
        std::vector<uint8_t> p = seeds[random() % seeds.size()];
        const int edits = 1 + int(random() % 8);
        for (int e = 0; e < edits; ++e) {
            if (p.empty()) {
                p.push_back(uint8_t(random()));
                continue;
            }
            const size_t at = random() % p.size();
            switch (random() % 6) {
            case 0: p[at] = uint8_t(random()); break;
            case 1: p[at] = interesting[random() % sizeof interesting]; break;
            case 2: p.resize(random() % (p.size() + 1)); break;
            case 3: p.insert(p.begin() + long(at), uint8_t(random())); break;
            case 4: {
                const uint32_t v = uint32_t(random()) >> (random() % 32);
                for (size_t k = 0; k < 4 && at + k < p.size(); ++k) p[at + k] = uint8_t(v >> (8 * k));
                break;
            }
            case 5: {
                // The tail of another seed from here on.
                const auto& other = seeds[random() % seeds.size()];
                if (other.empty()) break;
                const size_t from = random() % other.size();
                p.resize(at);
                p.insert(p.end(), other.begin() + long(from), other.end());
                break;
            }
            }
        }
        LLVMFuzzerTestOneInput(p.data(), p.size());
    }
}

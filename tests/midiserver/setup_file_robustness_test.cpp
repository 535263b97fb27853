// A saved setup damaged in many ways: loading never crashes or half-loads,
// and whatever loads can be saved and loaded again unchanged.
#include "HostileSetups.h"
#include "TestSupport.h"

#include <CoreMIDI/MIDIDriver.h>
#include "MIDIServer.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <random>

namespace {

using namespace olmar::midi;
using olmar::test::HostileSetup;
using olmar::test::HostileSetups;
using olmar::test::ReadFile;
using olmar::test::TempDir;
using olmar::test::WriteFile;

// Takes one good setup, saved as a property list, and feeds damaged copies of it, its binary form
// and ready-made hostile texts to LoadSetup. FormatSetupTree and FormatSetupJSON then show what
// memory holds after each load. That setup is shared by the whole process, and a failed ASSERT
// leaves a test before its closing ClearSetup, which is why SavedSetup clears before it builds.
std::string SavedSetup(const TempDir& dir) {
    ClearSetup();
    for (int d = 0; d < 2; ++d) {
        MIDIDeviceRef device = 0;
        CFStringRef name = CFStringCreateWithCString(nullptr, d ? "Two" : "One", kCFStringEncodingUTF8);
        MIDIDeviceCreate(nullptr, name, name, name, &device);
        for (int e = 0; e < 3; ++e) MIDIDeviceAddEntity(device, name, false, 1, 2, nullptr);
        // Gives 0 for the first device and -1 for the second, so the saved file holds a zero and a
        // negative number.
        MIDIObjectSetIntegerProperty(device, CFSTR("Count"), -d);
        CFRelease(name);
        MIDISetupAddDevice(device);
    }
    std::string error;
    EXPECT_TRUE(SaveSetup(dir.file("good.plist"), &error)) << error;
    return ReadFile(dir.file("good.plist"));
}

TEST(SetupFileRobustness, DamagedFilesLoadWholeOrNotAtAll) {
    TempDir dir;
    const std::string good = SavedSetup(dir);
    std::mt19937 random(20261218);
    int loaded = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        // An erase or a cut at position 0 can leave no text, and the next `random() % text.size()`
        // would then divide by zero.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            const size_t at = random() % text.size();
            switch (random() % 4) {
            case 0: text[at] = static_cast<char>(random()); break;  // a byte changed
            case 1: text.erase(at, 1 + random() % 40); break;  // a piece lost
            case 2: text.insert(at, text.substr(random() % text.size(), 1 + random() % 60)); break;
            case 3: text.resize(at); break;  // cut short
            }
        }
        const std::string path = dir.file("damaged.plist");
        WriteFile(path, text);
        std::string error;
        const SetupLoad result = LoadSetup(path, &error);
        if (result == SetupLoad::Corrupt) {
            ++refused;
            ASSERT_FALSE(error.empty());
            // An earlier round may have left a whole setup in memory, so a refused load must also
            // drop that one, not just add nothing.
            ASSERT_EQ(FormatSetupTree(), "(no devices)\n") << "half a setup loaded from:\n" << text;
            continue;
        }
        ASSERT_EQ(result, SetupLoad::Loaded);
        ++loaded;
        // Listed before the reload below, which replaces what is in memory.
        const std::string listed = FormatSetupJSON();
        ASSERT_TRUE(SaveSetup(dir.file("again.plist"), &error)) << error;
        ASSERT_EQ(LoadSetup(dir.file("again.plist"), &error), SetupLoad::Loaded) << error;
        ASSERT_EQ(FormatSetupJSON(), listed);
    }
    // Without both counts the test could pass with every round taking the same branch.
    EXPECT_GT(refused, 0);
    EXPECT_GT(loaded, 0);  // some damage (in text, say) leaves a valid setup
    ClearSetup();
}

TEST(SetupFileRobustness, HostileFilesAreRefusedWithTheirReasonAndAGoodBinaryOneLoads) {
    TempDir dir;
    const std::string good = SavedSetup(dir);
    std::string error;
    ASSERT_EQ(LoadSetup(dir.file("good.plist"), &error), SetupLoad::Loaded) << error;
    const std::string listed = FormatSetupJSON();

    // The same setup in the binary form loads alike.
    plist_t root = nullptr;
    plist_from_xml(good.data(), uint32_t(good.size()), &root);
    ASSERT_NE(root, nullptr);
    char* binary = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &binary, &length);
    plist_free(root);
    ASSERT_NE(binary, nullptr);
    // The length is passed because a binary property list can hold zero bytes, at which a plain C
    // string would end.
    WriteFile(dir.file("binary.plist"), std::string(binary, length));
    free(binary);
    ASSERT_EQ(LoadSetup(dir.file("binary.plist"), &error), SetupLoad::Loaded) << error;
    EXPECT_EQ(FormatSetupJSON(), listed);

    for (const HostileSetup& c : HostileSetups()) {
        SCOPED_TRACE(c.what);
        WriteFile(dir.file("hostile.plist"), c.text);
        EXPECT_EQ(LoadSetup(dir.file("hostile.plist"), &error), SetupLoad::Corrupt);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The first hostile file follows a good load, so this also shows that the binary setup is
        // gone.
        EXPECT_EQ(FormatSetupTree(), "(no devices)\n");
    }
    ClearSetup();
}

}  // namespace

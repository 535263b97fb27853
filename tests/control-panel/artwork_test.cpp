// The panel artwork as committed: its format, and the two captions where
// the selection boxes expect them.
#include "GuiHarness.h"

#include <fstream>
#include <iterator>

using namespace olmar::test;

namespace {

const std::string kArtwork = std::string(OLMAR_SOURCE_DIR) + "/control-panel/resources/olmarmacfinal.png";

struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};

// The ink of light text on the framed area, within a search rectangle.
Box Ink(const Picture& p, int x0, int y0, int x1, int y1) {
    Rgb fill = p.at(x0, y0);
    Box b;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (p.at(x, y).luma() > fill.luma() + 20) {
                b.left = std::min(b.left, x), b.right = std::max(b.right, x);
                b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
            }
    return b;
}

}  // namespace

TEST(Artwork, IsAnRgbPngOfThePanelsSize) {
    std::ifstream in(kArtwork, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    EXPECT_EQ(be32(16), 396u);
    EXPECT_EQ(be32(20), 257u);
    EXPECT_EQ(uint8_t(bytes[24]), 8) << "bit depth";
    EXPECT_EQ(uint8_t(bytes[25]), 2) << "colour type: RGB, no alpha";
}

TEST(Artwork, CaptionsSitAboveTheBoxes) {
    std::string ppm;
    ASSERT_EQ(RunProgram({"/usr/bin/convert", kArtwork, "ppm:-"}, &ppm), 0);
    Picture art = ReadPpm(ppm);
    ASSERT_EQ(art.width, 396);
    ASSERT_EQ(art.height, 257);

    // "Sample Rate:" above the box at x 72, "Clock Source:" above the one at 250.
    Box rate = Ink(art, 60, 78, 190, 95);
    Box clock = Ink(art, 240, 78, 370, 95);
    EXPECT_EQ(rate.left, 75);
    EXPECT_EQ(clock.left, 251);
    EXPECT_EQ(rate.top, 84);
    EXPECT_EQ(clock.top, 84);
    EXPECT_EQ(rate.bottom, 93);  // the descender of the 'p'
    EXPECT_LE(clock.bottom, 93);
    // Light text: the brightest ink is near white.
    int brightest = 0;
    for (int x = rate.left; x <= rate.right; ++x)
        for (int y = rate.top; y <= rate.bottom; ++y) brightest = std::max(brightest, art.at(x, y).luma());
    EXPECT_GT(brightest, 200);
}

// Images of damaged files. A JPEG cut short, or whose coded data ends before the rows its
// header promises, gives no pixels, refused before the decoder has filled (or taken memory
// for) the pixels the data does not hold; files that are whole apart from harmless
// slips (no end marker, stray bytes before a marker) still decode. Damaged PNG, GIF and
// JPEG data takes memory only for the rows it decoded, and a progressive JPEG's scans are
// bounded.

#include "platform/uikit/UIImage.h"
#include "tests/support/ImageFixtures.h"

#include <cstdio>
#include <fstream>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using foundation::Bytes;
using uikit::UIImage;
using vellora::test::decodedImage;
using vellora::test::markerAt;
using vellora::test::withStatedSize;

// A real JPEG of a photo-like picture, baseline or progressive.
Bytes encodeJPEG(std::uint32_t width, std::uint32_t height, bool progressive)
{
    vellora::test::JPEGLayout layout;
    layout.progressive = progressive;
    return vellora::test::pictureJPEG(width, height, layout);
}

long peakMemoryKiB()
{
    return long(vellora::test::peakMemory() / 1024);
}

// First, while this process's peak memory is still its own.
TEST(ImageFaultTest, AFewBytesClaimingAHugeImageAreRefusedWithoutItsMemory)
{
    const long before = peakMemoryKiB();
    for (bool progressive : { false, true }) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        // About a kilobyte of coded data for a 16384 x 6103 image: 10^8 pixels, 400 MB.
        Bytes bomb = withStatedSize(encodeJPEG(17, 11, progressive), 16384, 6103);
        EXPECT_EQ(UIImage::imageWithData(bomb), nullptr);
    }
    EXPECT_LT(peakMemoryKiB() - before, 200 * 1024) << "KiB taken for a refused image";
}

TEST(ImageFaultTest, AJPEGCutShortIsRefused)
{
    for (bool progressive : { false, true }) {
        const Bytes whole = encodeJPEG(64, 48, progressive);
        const std::size_t scan = markerAt(whole, 0xDA);
        ASSERT_NE(scan, std::string::npos);
        auto image = UIImage::imageWithData(whole);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->size(), (UIImage::Size { 64, 48 }));

        struct Cut {
            const char* what;
            std::size_t keep;
        };
        for (const Cut& cut : { Cut { "right after the first scan header", scan + 14 },
                 Cut { "in the middle", whole.size() / 2 },
                 Cut { "ten bytes before the end", whole.size() - 10 } }) {
            SCOPED_TRACE(std::string(progressive ? "progressive, " : "baseline, ") + cut.what);
            EXPECT_EQ(decodedImage(Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut.keep))), nullptr);
        }
    }
}

TEST(ImageFaultTest, CodedDataEndingBeforeTheStatedRowsIsRefused)
{
    // The file is whole, end marker and all, but its frame states twice the rows.
    EXPECT_EQ(decodedImage(withStatedSize(encodeJPEG(64, 48, false), 64, 96)), nullptr);
    EXPECT_EQ(decodedImage(withStatedSize(encodeJPEG(64, 48, true), 64, 96)), nullptr);
}

TEST(ImageFaultTest, HarmlessSlipsStillDecode)
{
    const Bytes whole = encodeJPEG(64, 48, false);
    {
        SCOPED_TRACE("no end marker");
        Bytes endless(whole.begin(), whole.end() - 2);
        auto image = UIImage::imageWithData(endless);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->rgba(), UIImage::imageWithData(whole)->rgba());
    }
    {
        SCOPED_TRACE("stray bytes before the end marker");
        Bytes stray = whole;
        stray.insert(stray.end() - 2, { 0x12, 0x34, 0x56 });
        auto image = UIImage::imageWithData(stray);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->rgba(), UIImage::imageWithData(whole)->rgba());
    }
}

TEST(ImageFaultTest, TheArithmeticJPEGFoundByFuzzingIsRefusedFromItsHeader)
{
    const Bytes found = vellora::test::fuzzedArithmeticJPEG();
    ASSERT_EQ(found.size(), 216u);
    std::ifstream corpus(
        VELLORA_SOURCE_DIR "/fuzz/corpus/image_decode/fuzzed-arithmetic.jpg", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(corpus), {}), found) << "the corpus keeps the same file";
    EXPECT_EQ(UIImage::imageWithData(found), nullptr);
}

int appendToGIF(GifFileType* gif, const GifByteType* data, int length)
{
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// A GIF of one colour filling its canvas.
Bytes flatGIF(int width, int height)
{
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, appendToGIF, &error);
    GifColorType colors[2] = { { 0, 0, 0 }, { 255, 255, 255 } };
    ColorMapObject* map = GifMakeMapObject(2, colors);
    EGifPutScreenDesc(gif, width, height, 1, 0, map);
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    std::vector<GifPixelType> line(std::size_t(width), 1);
    for (int y = 0; y < height; ++y)
        EGifPutLine(gif, line.data(), width);
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

Bytes firstPart(const Bytes& bytes, double share)
{
    return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(double(bytes.size()) * share));
}

TEST(ImageFaultTest, DamagedDataTakesMemoryOnlyForTheRowsItDecoded)
{
    using namespace vellora::test;
    if (!resetPeakMemory())
        GTEST_SKIP() << "the kernel cannot reset the peak memory figure";
    // Each states a large image and holds enough bytes for it to pass its header, then
    // fails a fraction of the way in.
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t wholeImage;
    };
    const Case cases[] = {
        { "PNG whose second data chunk fails its checksum",
            withSpoiledDataChunk(blankPNG(kScreenWidth, kScreenHeight, 1024), 1),
            std::size_t(kScreenWidth) * kScreenHeight * 4 },
        { "GIF cut after three fifths", firstPart(flatGIF(8192, 6103), 0.6), std::size_t(8192) * 6103 * 4 },
        { "JPEG cut after a third of its data",
            firstPart(pictureJPEG(8192, 6103, { .busy = false, .components = 3 }), 0.35),
            std::size_t(8192) * 6103 * 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(resetPeakMemory());
        const std::size_t before = peakMemory();
        EXPECT_EQ(decodedImage(c.bytes), nullptr);
        EXPECT_LT(peakMemory() - before, c.wholeImage / 2);
    }
}

TEST(ImageFaultTest, AProgressiveJPEGWithMoreScansThanSensibleIsRefused)
{
    using vellora::test::manyScanJPEG;
    using vellora::test::pictureJPEG;
    struct Case {
        const char* name;
        Bytes bytes;
        bool decodes;
    };
    const Case cases[] = {
        { "libjpeg's ten scans", pictureJPEG(256, 256, { .progressive = true }), true },
        { "64 scans", manyScanJPEG(256, 256, 64, true), true },
        { "100 scans", manyScanJPEG(256, 256, 100, true), true },
        { "101 scans", manyScanJPEG(256, 256, 101, true), false },
        { "127 scans", manyScanJPEG(256, 256, 127, true), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodedImage(c.bytes) != nullptr, c.decodes);
    }
}

TEST(ImageFaultTest, ArithmeticJPEGsDecodeAsTheirHuffmanTwinsUnlessTheyPackMorePixelsThanAPhoto)
{
    using vellora::test::pictureJPEG;
    for (bool progressive : { false, true }) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        auto huffman = UIImage::imageWithData(pictureJPEG(320, 240, { .progressive = progressive }));
        auto arithmetic = UIImage::imageWithData(
            pictureJPEG(320, 240, { .progressive = progressive, .arithmetic = true }));
        ASSERT_TRUE(huffman);
        ASSERT_TRUE(arithmetic);
        EXPECT_EQ(arithmetic->rgba(), huffman->rgba());
        // One flat colour codes in a few hundred bytes: past what the decoder takes on trust.
        EXPECT_FALSE(UIImage::imageWithData(
            pictureJPEG(320, 240, { .busy = false, .progressive = progressive, .arithmetic = true })));
        EXPECT_TRUE(decodedImage(pictureJPEG(320, 240, { .busy = false, .progressive = progressive })));
    }
}

} // namespace

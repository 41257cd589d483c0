// What the images of one share request cost the post sheet's branch on springboard's main
// thread: a hundred damaged images that each state a screen-sized picture (16384 x 6103,
// 400 MB decoded) in at most a kilobyte, each made an image and added to one post sheet
// as the branch does, all sharing the sheet's pixels. Beside them, in the same run, the anchors: decoding one
// real JPEG photo about as large as the whole request, and copying the request's bytes. Also the fuzzed
// 216-byte JPEG alone, a damaged PNG that passes its header (its cost follows its bytes), and the densest
// real PNG the budget lets through (the most any request's images can cost). Goal: the hundred refused in
// under 50 ms, with no pixel memory taken.
//
// The image fixtures of the tests are compiled in (see CMakeLists.txt).

#include "platform/social/SLComposeViewController.h"
#include "platform/uikit/UIImage.h"
#include "tests/support/ImageFixtures.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using foundation::Bytes;
using uikit::UIImage;
using namespace vellora::test;

const std::vector<Bytes>& damagedRequest()
{
    static const std::vector<Bytes> images = damagedScreenSizedImages(100);
    return images;
}

std::size_t bytesOf(const std::vector<Bytes>& images)
{
    std::size_t total = 0;
    for (const Bytes& image : images)
        total += image.size();
    return total;
}

// A busy picture of about `bytes` as JPEG.
const Bytes& photoOfAbout(std::size_t bytes)
{
    static const Bytes photo = [&] {
        std::uint32_t width = 64;
        Bytes jpeg;
        do {
            width += 32;
            jpeg = pictureJPEG(width, width * 3 / 4);
        } while (jpeg.size() < bytes);
        return jpeg;
    }();
    return photo;
}

// The branch's work for the images of one request: each made an image from its bytes and
// added to one sheet. Returns how many the sheet took.
int decodeAsTheSheet(const std::vector<Bytes>& images)
{
    auto sheet
        = social::SLComposeViewController::composeViewControllerForServiceType(social::SLServiceTypeTwitter);
    int decoded = 0;
    for (const Bytes& data : images)
        decoded += sheet->addImage(UIImage::imageWithData(data));
    return decoded;
}

void BM_Refuse100DamagedScreenSizedImages(benchmark::State& state)
{
    const auto& images = damagedRequest();
    int decoded = 0;
    for (auto _ : state)
        decoded = decodeAsTheSheet(images);
    state.counters["decoded"] = decoded;
    state.counters["requestKB"] = double(bytesOf(images)) / 1024;
}
BENCHMARK(BM_Refuse100DamagedScreenSizedImages)->Unit(benchmark::kMicrosecond);

void BM_Anchor_DecodeARealPhotoOfTheRequestsSize(benchmark::State& state)
{
    const Bytes& photo = photoOfAbout(bytesOf(damagedRequest()));
    for (auto _ : state)
        benchmark::DoNotOptimize(decodedImage(photo));
    auto image = decodedImage(photo);
    state.counters["photoKB"] = double(photo.size()) / 1024;
    state.counters["width"] = image ? image->size().width : 0;
}
BENCHMARK(BM_Anchor_DecodeARealPhotoOfTheRequestsSize)->Unit(benchmark::kMicrosecond);

void BM_Anchor_CopyTheRequest(benchmark::State& state)
{
    const auto& images = damagedRequest();
    std::vector<Bytes> copy;
    for (auto _ : state) {
        copy = images;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Anchor_CopyTheRequest)->Unit(benchmark::kMicrosecond);

void BM_RefuseTheFuzzedArithmeticJPEG(benchmark::State& state)
{
    const Bytes jpeg = fuzzedArithmeticJPEG();
    for (auto _ : state)
        benchmark::DoNotOptimize(decodedImage(jpeg));
}
BENCHMARK(BM_RefuseTheFuzzedArithmeticJPEG)->Unit(benchmark::kMicrosecond);

// 12 KB stating 10^8 pixels, densely enough to pass its header, failing in its second
// kilobyte of data.
void BM_ADamagedPNGPastItsHeader(benchmark::State& state)
{
    const Bytes png = withSpoiledDataChunk(blankPNG(kScreenWidth, kScreenHeight, 1024), 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(decodedImage(png));
    state.counters["KB"] = double(png.size()) / 1024;
}
BENCHMARK(BM_ADamagedPNGPastItsHeader)->Unit(benchmark::kMicrosecond);

void BM_TheDensestRealPNGTheBudgetTakes(benchmark::State& state)
{
    const Bytes png = blankPNG(kScreenWidth, kScreenHeight);
    for (auto _ : state)
        benchmark::DoNotOptimize(decodedImage(png));
    state.counters["KB"] = double(png.size()) / 1024;
}
BENCHMARK(BM_TheDensestRealPNGTheBudgetTakes)->Unit(benchmark::kMicrosecond)->Iterations(3);

// Keeps every run's time per iteration (all in microseconds) for the ratios at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            m_microseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    double microseconds(const std::string& name) const
    {
        auto found = m_microseconds.find(name);
        return found == m_microseconds.end() ? 0 : found->second;
    }

private:
    std::map<std::string, double> m_microseconds;
};

// The peak resident memory that `work` adds, in MB; negative where it cannot be measured.
template <typename Work> double peakMegabytesOf(Work work)
{
    if (!resetPeakMemory())
        return -1;
    const std::size_t before = peakMemory();
    work();
    return double(peakMemory() - before) / (1 << 20);
}

} // namespace

int main(int argc, char** argv)
{
    // Memory first, while the heap is still small and fresh: later the allocator hands out
    // pages it already holds, and growth no longer shows.
    const auto& images = damagedRequest();
    const Bytes& photo = photoOfAbout(bytesOf(images));
    // The sheet's class is set up once per process, not per request.
    (void)social::SLComposeViewController::composeViewControllerForServiceType(social::SLServiceTypeTwitter);
    const double refuseMB = peakMegabytesOf([&] { benchmark::DoNotOptimize(decodeAsTheSheet(images)); });
    const double photoMB = peakMegabytesOf([&] { benchmark::DoNotOptimize(decodedImage(photo)); });

    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double refuse = reporter.microseconds("BM_Refuse100DamagedScreenSizedImages");
    const double decodePhoto = reporter.microseconds("BM_Anchor_DecodeARealPhotoOfTheRequestsSize");
    const double copy = reporter.microseconds("BM_Anchor_CopyTheRequest");
    if (refuse <= 0 || decodePhoto <= 0 || copy <= 0)
        return 0; // a filter left out a run the ratios need
    std::printf(
        "\n100 damaged screen-sized images, one request of %.1f KB:\n", double(bytesOf(images)) / 1024);
    std::printf("  refused in %.3f ms (goal under 50 ms), %.1f MB of peak memory (one decoded: 400 MB)\n",
        refuse / 1000, refuseMB);
    std::printf("  %.2fx decoding one real %.1f KB photo (%.3f ms, %.1f MB)\n", refuse / decodePhoto,
        double(photo.size()) / 1024, decodePhoto / 1000, photoMB);
    std::printf("  %.1fx copying the request's bytes (%.3f ms)\n", refuse / copy, copy / 1000);
    return 0;
}

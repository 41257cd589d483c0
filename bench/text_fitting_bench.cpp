// Fitting a 1 MB selection (2^20 UTF-16 code units, an emoji every hundred characters) to
// a post sheet that takes 140 units: one Twitter share request through the loaded
// VelloraComposer's handler, from the request to the presented sheet. The counter
// "offers" is how many texts the sheet was offered; the goal is under 30 offers and under
// 20 ms. Its peer: the sheet's answer to one offer of the whole text, the unit of the
// fitting's cost.

#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/RunLoop.h"
#include "platform/social/SLComposeViewController.h"
#include "platform/springboard/SpringBoard.h"
#include "platform/substrate/internal/DynamicLibraryLoader.h"
#include "platform/uikit/UIWindow.h"
#include "shared/Names.h"
#include "tools/common/ComposerTaps.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

using foundation::NSString;
using foundation::PlistValue;
using objc::id;
using social::SLComposeViewController;
namespace fs = std::filesystem;

constexpr std::size_t kTextUnits = std::size_t(1) << 20;

NSString makeText()
{
    std::u16string text;
    text.reserve(kTextUnits);
    while (text.size() < kTextUnits)
        text += text.size() % 100 == 98 ? u"\U0001F600" : u"x";
    text.resize(kTextUnits);
    return text;
}

// The springboard process in small: a device root, the DynamicLibraries loaded, the
// application object made through init, the run loop on its virtual clock.
id loadService()
{
    static id app = [] {
        static vellora::TemporaryFolder folder("vellora-bench"); // removed at exit
        if (!folder)
            std::abort();
        const fs::path& root = folder.path();
        device::DeviceRoot::setCurrent(root);
        ::setenv("VELLORA_DEVICE", root.c_str(), 1);
        if (!device::installDeviceRoot() || !device::DeviceFacts::set("composerTextLimit.Twitter", "140"))
            std::abort();
        foundation::RunLoop::main().setVirtualClock(true);
        objc::Class* springBoardClass = springboard::SpringBoard::staticClass();
        auto report = substrate::loadDynamicLibraries();
        if (!report.failures.empty() || report.loaded.empty()) {
            std::fprintf(stderr, "VelloraComposer did not load\n");
            std::abort();
        }
        id application = objc::alloc<springboard::SpringBoard>(springBoardClass);
        application = objc::msgSend<id()>(application, objc::sel_registerName("init"));
        uikit::setUIApp(application);
        return application;
    }();
    return app;
}

std::shared_ptr<SLComposeViewController> presentedSheet()
{
    for (const auto& window : uikit::UIWindow::allWindows()) {
        if (window->isHidden() || !window->rootViewController())
            continue;
        if (auto sheet = std::dynamic_pointer_cast<SLComposeViewController>(
                window->rootViewController()->presentedViewController()))
            return sheet;
    }
    return nullptr;
}

void BM_FitOneMegabyteTextTo140Units(benchmark::State& state)
{
    id app = loadService();
    const PlistValue::Dictionary request = { { u"service", u"Twitter" }, { u"text", makeText() } };
    std::size_t offers = 0;
    for (auto _ : state) {
        objc::msgSend<id(NSString, PlistValue)>(app,
            objc::sel_registerName("handleVelloraMessageNamed:withUserInfo:"), vellora::kPostMessageName,
            PlistValue(request));

        state.PauseTiming();
        auto sheet = presentedSheet();
        if (!sheet || !sheet->initialText() || sheet->initialText()->length() != 140) {
            state.SkipWithError("the sheet did not get the 140-unit prefix");
            break;
        }
        offers = sheet->initialTextOfferCount();
        sheet.reset();
        springboard::tapComposer({ "cancel" });
        foundation::RunLoop::main().advance(foundation::RunLoop::Seconds(1));
        state.ResumeTiming();
    }
    state.counters["offers"] = double(offers);
}
BENCHMARK(BM_FitOneMegabyteTextTo140Units)->Unit(benchmark::kMillisecond);

void BM_OneOfferOfTheWholeText(benchmark::State& state)
{
    loadService();
    const NSString text = makeText();
    auto sheet = SLComposeViewController::composeViewControllerForServiceType(social::SLServiceTypeTwitter);
    for (auto _ : state)
        benchmark::DoNotOptimize(sheet->setInitialText(text));
}
BENCHMARK(BM_OneOfferOfTheWholeText)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

// The composer service's handler on large shares, in the loaded VelloraComposer: Mail,
// Message and Notes requests of 1,000, 10,000 and 50,000 links, and of 1 MB and 10 MB of
// text (Mi UTF-16 units, in lines of about 60 with markup characters among them). Each
// reports the handler's time and "ns_per_unit", its time per code unit of the body built
// (mail body, message body, note content): a flat ns_per_unit across sizes is linear time.
//
// Then one Notes share beside one fdatasync of a page in the notes database's own folder,
// taken in turns in the same loop: "ratio" is the share's time over the fdatasync's (goal
// at most 2: one durable commit per note).

#include "composer/ComposeWindow.h"
#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/RunLoop.h"
#include "platform/messageui/MFMailComposeViewController.h"
#include "platform/messageui/MFMessageComposeViewController.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "platform/springboard/SpringBoard.h"
#include "platform/substrate/internal/DynamicLibraryLoader.h"
#include "platform/uikit/UIApplication.h"
#include "shared/Names.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using foundation::NSString;
using foundation::PlistValue;
using objc::id;
using vellora::composer::ComposerInterface;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Service {
    id app;
    const ComposerInterface* composer = nullptr;
};

// The springboard process in small: a device root, the DynamicLibraries loaded, the
// application object made through init, the run loop on its virtual clock.
const Service& loadService()
{
    static Service service = [] {
        static vellora::TemporaryFolder folder("vellora-bodies-bench"); // removed at exit
        if (!folder)
            std::abort();
        const fs::path& root = folder.path();
        device::DeviceRoot::setCurrent(root);
        ::setenv("VELLORA_DEVICE", root.c_str(), 1);
        if (!device::installDeviceRoot())
            std::abort();
        for (const char* fact : { "canSendMail", "canSendText", "canSendAttachments" })
            if (!device::DeviceFacts::set(fact, "true"))
                std::abort();
        foundation::RunLoop::main().setVirtualClock(true);
        objc::Class* springBoardClass = springboard::SpringBoard::staticClass();
        auto report = substrate::loadDynamicLibraries();
        if (!report.failures.empty() || report.loaded.empty()) {
            std::fprintf(stderr, "VelloraComposer did not load\n");
            std::abort();
        }
        Service loaded;
        loaded.app = objc::alloc<springboard::SpringBoard>(springBoardClass);
        loaded.app = objc::msgSend<id()>(loaded.app, objc::sel_registerName("init"));
        uikit::setUIApp(loaded.app);
        using Lookup = const ComposerInterface* (*)();
        if (auto lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_DEFAULT, "VelloraComposerInterface")))
            loaded.composer = lookup();
        if (!loaded.composer)
            std::abort();
        return loaded;
    }();
    return service;
}

void handle(const Service& service, PlistValue request)
{
    objc::msgSend<id(NSString, PlistValue)>(service.app,
        objc::sel_registerName("handleVelloraMessageNamed:withUserInfo:"), vellora::kPostMessageName,
        std::move(request));
}

void closeComposer(const Service& service)
{
    if (service.composer->composerOpen())
        service.composer->scheduleWindowDismissal(service.app);
    foundation::RunLoop::main().advance(foundation::RunLoop::Seconds(1));
}

PlistValue::Array links(std::size_t count)
{
    PlistValue::Array list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(PlistValue(NSString::fromUTF8(
            "https://pages.example/walks/" + std::to_string(i) + ".html?from=coast&to=\"cliff\"")));
    return list;
}

NSString text(std::size_t units)
{
    static const std::u16string line = u"The tide <b>turns</b> at six & the path is \"closed\" after \U0001F30A\n";
    std::u16string out;
    out.reserve(units + line.size());
    while (out.size() < units)
        out += line;
    out.resize(units);
    return out;
}

// The size of the body the last request built.
std::size_t bodyLength(const Service& service, const std::string& kind)
{
    auto& state = service.composer->composeWindowState();
    if (kind == "Mail")
        if (auto mail = std::dynamic_pointer_cast<messageui::MFMailComposeViewController>(state.mailComposer))
            return mail->messageBody().length();
    if (kind == "Message")
        if (auto message
            = std::dynamic_pointer_cast<messageui::MFMessageComposeViewController>(state.messageComposer))
            return message->body().length();
    if (kind == "Notes")
        if (auto notes = notes::NoteRecords::allNotes(); notes && !notes->empty())
            return notes->back().content.length();
    return 0;
}

void removeNotes()
{
    std::error_code ignored;
    auto file = device::DeviceRoot::resolve(device::paths::notesDatabase);
    for (const char* suffix : { "", "-wal", "-shm" })
        fs::remove(file.string() + suffix, ignored);
}

// One request of `kind` per iteration, timed from the handler's call to its return.
void BM_Handler(benchmark::State& state, std::string kind, std::size_t linkCount, std::size_t textUnits)
{
    const Service& service = loadService();
    PlistValue::Dictionary request = { { u"service", NSString::fromUTF8(kind) },
        { u"text", textUnits ? text(textUnits) : NSString(u"Coast walks") } };
    if (linkCount)
        request[u"urls"] = links(linkCount);
    const PlistValue userInfo(std::move(request));

    removeNotes();
    closeComposer(service);
    std::size_t units = 0;
    double seconds = 0;
    for (auto _ : state) {
        PlistValue copy = userInfo;
        auto start = Clock::now();
        handle(service, std::move(copy));
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        if (!units)
            units = bodyLength(service, kind);
        closeComposer(service);
    }
    removeNotes();
    if (!units) {
        state.SkipWithError("no body was built");
        return;
    }
    state.counters["body_units"] = double(units);
    state.counters["ns_per_unit"] = seconds * 1e9 / double(units) / double(state.iterations());
}

void registerHandlers()
{
    for (const char* kind : { "Mail", "Message", "Notes" }) {
        for (std::size_t count : { 1000, 10000, 50000 })
            benchmark::RegisterBenchmark(
                (std::string("BM_Handler/") + kind + "/links:" + std::to_string(count)).c_str(),
                [kind, count](benchmark::State& state) { BM_Handler(state, kind, count, 0); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        for (std::size_t megabytes : { 1, 10 })
            benchmark::RegisterBenchmark(
                (std::string("BM_Handler/") + kind + "/text_MiB:" + std::to_string(megabytes)).c_str(),
                [kind, megabytes](benchmark::State& state) { BM_Handler(state, kind, 0, megabytes << 20); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(megabytes > 1 ? 5 : 20);
    }
}

// A Notes share of a text and two links, then a 4 KiB write and fdatasync of a file next
// to the notes database, in turns.
void BM_NotesShareBesideOneFdatasync(benchmark::State& state)
{
    const Service& service = loadService();
    removeNotes();
    const PlistValue userInfo(PlistValue::Dictionary { { u"service", u"Notes" },
        { u"text", u"Cliff walk\nStart at the lighthouse" },
        { u"urls", PlistValue::Array { u"https://pages.example/walk.html", u"https://pages.example/map.html" } } });
    handle(service, userInfo); // the store opened and its tables made, as after the first share

    fs::path anchorPath = device::DeviceRoot::resolve(device::paths::notesDatabase).parent_path() / "anchor";
    int anchor = ::open(anchorPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (anchor < 0) {
        state.SkipWithError("cannot open the anchor file");
        return;
    }
    const std::string page(4096, 'x');
    double shareSeconds = 0;
    double syncSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        handle(service, userInfo);
        auto shared = Clock::now();
        if (::pwrite(anchor, page.data(), page.size(), 0) != ssize_t(page.size()) || ::fdatasync(anchor) != 0) {
            state.SkipWithError("the anchor's write failed");
            break;
        }
        auto synced = Clock::now();
        shareSeconds += std::chrono::duration<double>(shared - start).count();
        syncSeconds += std::chrono::duration<double>(synced - shared).count();
    }
    ::close(anchor);
    fs::remove(anchorPath);
    removeNotes();
    double n = double(state.iterations());
    state.counters["share_us"] = shareSeconds * 1e6 / n;
    state.counters["fdatasync_us"] = syncSeconds * 1e6 / n;
    state.counters["ratio"] = syncSeconds > 0 ? shareSeconds / syncSeconds : 0;
}
BENCHMARK(BM_NotesShareBesideOneFdatasync)->Unit(benchmark::kMicrosecond)->MinTime(2);

} // namespace

int main(int argc, char** argv)
{
    registerHandlers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

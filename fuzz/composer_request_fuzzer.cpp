// An arbitrary property list as the share request the composer service receives: the
// whole dispatch of the loaded VelloraComposer, on SpringBoard's application object, into
// the real branches, composers and writers, on a throw-away device root and the run loop's
// virtual clock. The input is the plist itself (XML or binary); a hash of its bytes picks
// how the person ends an open composer (post, send, cancel, the Home button, or a second
// request, which is dropped and closes it), and a hash of its length the device facts:
// locked or not, and one of a few profiles (everything available; no accounts, no mail,
// no messages; short composer text limits and no reminders access). Mutations that keep
// the length keep the profile, so most inputs need no new facts file.
//
// After each request the clock moves on until every deferred step has run: the composer
// must be gone, the compose window with it, and a new request must find the service free.

#include "composer/ComposeWindow.h"
#include "fuzz/Check.h"
#include "fuzz/FuzzDevice.h"
#include "fuzz/Unfolding.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/springboard/SpringBoard.h"
#include "platform/substrate/internal/DynamicLibraryLoader.h"
#include "shared/Names.h"
#include "tools/common/ComposerTaps.h"
#include "tools/common/MessageLog.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <iterator>

namespace {

using foundation::NSString;
using foundation::PlistValue;
using foundation::RunLoop;
using objc::id;
using objc::sel_registerName;
using vellora::fuzz::check;

objc::Ref<springboard::SpringBoard> s_app;
const vellora::composer::ComposerInterface* s_composer = nullptr;
std::size_t s_runs = 0;
int s_profile = -1;

void handle(const PlistValue& request)
{
    objc::msgSend<id(NSString, PlistValue)>(s_app,
        sel_registerName("handleVelloraMessageNamed:withUserInfo:"), vellora::kPostMessageName, request);
}

// The stores grow by a note or a reminder per request: start them afresh now and then.
void clearStoresNowAndThen()
{
    if (++s_runs % 4096 != 0)
        return;
    eventkit::ReminderRecords::waitForPendingCompletions(10);
    std::error_code ignored;
    for (auto path :
        { device::paths::notesDatabase, device::paths::remindersDatabase, device::paths::messageLog }) {
        auto file = device::DeviceRoot::resolve(path);
        for (const char* suffix : { "", "-wal", "-shm", "-journal" })
            std::filesystem::remove(file.string() + suffix, ignored);
    }
}

using Facts = std::vector<std::pair<const char*, const char*>>;

const Facts kProfiles[] = {
    { { "locked", "false" }, { "socialAccounts", "Twitter,Facebook,SinaWeibo,TencentWeibo" },
        { "canSendMail", "true" }, { "canSendText", "true" }, { "canSendAttachments", "true" },
        { "remindersAccess", "granted" }, { "composerTextLimit.Twitter", "140" },
        { "composerTextLimit.Facebook", "none" } },
    { { "locked", "true" } },
    { { "locked", "false" }, { "socialAccounts", "none" }, { "canSendMail", "false" },
        { "canSendText", "false" } },
    { { "locked", "true" }, { "socialAccounts", "Facebook,SinaWeibo" }, { "canSendMail", "true" },
        { "canSendText", "true" }, { "canSendAttachments", "false" }, { "remindersAccess", "denied" },
        { "composerTextLimit.Twitter", "3" }, { "composerTextLimit.Facebook", "0" } },
};

// The facts file of each profile, made once through the platform's own setter; a profile
// applies on top of the first, which sets every key the others touch. Kept in binary form,
// which reads faster than the setter's XML: most inputs change the profile.
std::vector<foundation::Bytes> s_profileFiles;

void makeProfileFiles()
{
    for (const Facts& profile : kProfiles) {
        for (const Facts* layer : { &kProfiles[0], &profile }) {
            for (const auto& [key, value] : *layer) {
                if (auto set = device::DeviceFacts::set(key, value); !set)
                    vellora::fuzz::giveUp(std::string("setting ") + key + ": " + set.error().message);
            }
        }
        auto file = foundation::readPlistFile(device::DeviceRoot::resolve(device::paths::deviceFacts));
        if (!file)
            vellora::fuzz::giveUp("reading the device facts: " + file.error().message);
        s_profileFiles.push_back(foundation::plistToBytes(*file, foundation::PlistFormat::Binary));
    }
}

void useProfile(int profile)
{
    if (profile == s_profile)
        return;
    const foundation::Bytes& file = s_profileFiles[std::size_t(profile)];
    vellora::fuzz::writeFile(
        device::DeviceRoot::resolve(device::paths::deviceFacts), file.data(), file.size());
    device::DeviceFacts::reload();
    s_profile = profile;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vellora::fuzz::makeThrowAwayDevice();
    makeProfileFiles();
    RunLoop::main().setVirtualClock(true);

    // As the springboard process starts: its deliveries logged, SpringBoard's class, the
    // DynamicLibraries, then the application object through init sent via the runtime.
    appsupport::MessageLog::observeDeliveries();
    objc::Class* springBoardClass = springboard::SpringBoard::staticClass();
    auto report = substrate::loadDynamicLibraries();
    if (!report.failures.empty())
        vellora::fuzz::giveUp("loading the DynamicLibraries: " + report.failures.front().message);
    s_app = objc::alloc<springboard::SpringBoard>(springBoardClass);
    objc::msgSend<id()>(s_app, sel_registerName("init"));
    uikit::setUIApp(s_app);

    using Lookup = const vellora::composer::ComposerInterface* (*)();
    auto lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_DEFAULT, "VelloraComposerInterface"));
    if (!lookup || !(s_composer = lookup()))
        vellora::fuzz::giveUp("VelloraComposer did not load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (vellora::fuzz::unfoldsAtLength({ data, size }))
        return -1;
    auto request = foundation::plistFromBytes({ data, size });
    if (!request)
        return 0;

    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    useProfile(int(std::uint32_t(size * 2654435761u) >> 24) % int(std::size(kProfiles)));

    handle(*request);
    if (s_composer->composerOpen()) {
        switch (hash % 6) {
        case 0:
            springboard::tapComposer({ "post" });
            break;
        case 1:
            springboard::tapComposer({ "send" });
            break;
        case 2:
            springboard::tapComposer({ "cancel" });
            break;
        case 3:
            objc::msgSend<void()>(s_app, sel_registerName("_handleMenuButtonEvent"));
            break;
        default:
            handle(*request); // dropped: the open composer closes
            break;
        }
        // A tap that does not fit the sheet (post on a mail) leaves it open: cancel fits all.
        springboard::tapComposer({ "cancel" });
    }
    RunLoop::main().advance(RunLoop::Seconds(2));
    eventkit::ReminderRecords::waitForPendingCompletions(10);
    RunLoop::main().runPending();

    check(!s_composer->composerOpen(), "a composer is still open after it finished");
    check(!s_composer->composeWindowState().composeWindow, "the compose window outlived its composer");
    clearStoresNowAndThen();
    return 0;
}

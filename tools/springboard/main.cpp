// springboard: the system shell of the simulated device. It defines SpringBoard's
// application class, loads the libraries of the DynamicLibraries folder (which may hook
// it), creates the application object through init sent via the runtime, and serves its
// control socket and everything else on the main run loop. It finishes the work it has
// accepted before it exits (OrderlyStop.h), and keeps what became of each share request
// for the tools (ShareOutcomes.h).

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/RunLoop.h"
#include "platform/springboard/SpringBoard.h"
#include "platform/substrate/internal/DynamicLibraryLoader.h"
#include "platform/uikit/UIApplication.h"
#include "tools/common/ComposerTaps.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/MessageLog.h"
#include "tools/springboard/OrderlyStop.h"
#include "tools/springboard/ScreenCommand.h"
#include "tools/springboard/ShareOutcomes.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Size and modification time of each library in DynamicLibraries, as springboard loads
// them: `vellora device status` compares them with the files the root holds now, to tell a
// springboard running an older build of a library.
std::string libraryFingerprints()
{
    nlohmann::json libraries = nlohmann::json::object();
    std::error_code error;
    auto folder = device::DeviceRoot::resolve(device::paths::dynamicLibraries);
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        auto size = entry.file_size(error);
        auto time = entry.last_write_time(error).time_since_epoch().count();
        libraries[entry.path().filename().string()] = std::to_string(size) + ":" + std::to_string(time);
    }
    return libraries.dump();
}

int usage()
{
    std::fprintf(stderr, "usage: springboard [--root DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc)
            device::DeviceRoot::setCurrent(argv[++i]);
        else
            return usage();
    }
    std::signal(SIGPIPE, SIG_IGN);

    if (auto started = device::ControlServer::start("springboard"); !started) {
        std::fprintf(stderr, "springboard: %s\n", started.error().message.c_str());
        return 1;
    }

    // Before a library can serve a center: every delivery is in the device's log, and
    // what became of each share request is kept for the tools.
    springboard::ShareOutcomes::start();
    auto logDelivery = appsupport::MessageLog::deliveryObserver();
    appsupport::CPDistributedMessagingCenter::setDeliveryObserver(
        [logDelivery](const foundation::NSString& center,
            const appsupport::CPDistributedMessagingCenter::MessageSender& sender,
            const foundation::NSString& name, const foundation::PlistValue& userInfo) {
            auto logged = logDelivery(center, sender, name, userInfo);
            auto told = springboard::ShareOutcomes::beforeHandling(center, sender, name, userInfo);
            return [logged, told](const foundation::PlistValue& delivered) {
                if (told)
                    told(delivered);
                if (logged)
                    logged(delivered);
            };
        });

    objc::Class* springBoardClass = springboard::SpringBoard::staticClass();

    std::string loaded = libraryFingerprints();
    device::ControlServer::registerCommand(
        "libraries", [loaded](const std::vector<std::string>&) { return device::ControlReply { true, loaded, {} }; });
    auto report = substrate::loadDynamicLibraries();
    for (const auto& failure : report.failures)
        std::fprintf(stderr, "springboard: %s\n", failure.message.c_str());

    // Through the runtime, so that a library's hook of init sees the object.
    auto application = objc::alloc<springboard::SpringBoard>(springBoardClass);
    objc::id initialised = objc::msgSend<objc::id()>(application, objc::sel_registerName("init"));
    uikit::setUIApp(initialised ? initialised : application);

    springboard::registerScreenCommands();
    springboard::registerTapCommand();
    springboard::handleStopRequests();

    foundation::RunLoop::main().run();
    springboard::logWhatWasDone();
    return 0;
}

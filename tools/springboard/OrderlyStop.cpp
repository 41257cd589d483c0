#include "tools/springboard/OrderlyStop.h"

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/eventkit/EKEventStore.h"
#include "platform/eventkit/internal/ReminderRecords.h"
#include "platform/foundation/RunLoop.h"
#include "shared/Names.h"
#include "tools/common/ControlChannel.h"
#include "tools/springboard/ShareOutcomes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace springboard {

namespace {

using appsupport::CPDistributedMessagingCenter;
using foundation::RunLoop;

constexpr double kQuietCheckSeconds = 0.01;
// A sender that connected just before the socket went may reach the listener's queue a
// moment later: quiet counts once it has lasted this long.
constexpr double kQuietSeconds = 0.05;

int s_signalPipe[2] = { -1, -1 };
bool s_stopping = false;
double s_drainDeadline = 0;
double s_quietSince = -1;

void onSignal(int number)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] auto written = ::write(s_signalPipe[1], &byte, 1);
    errno = saved;
}

// Nobody new reaches the center: a sender's connect fails, and it knows it was not
// heard. Connections made before are still in the listener's queue and are taken.
void closeTheDoor()
{
    auto path = CPDistributedMessagingCenter::socketPath(vellora::kCenterName);
    struct stat info { };
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
        ::unlink(path.c_str());
}

bool allHandled()
{
    auto center = CPDistributedMessagingCenter::centerNamed(vellora::kCenterName);
    return center->connectionCount() == 0 && center->heldBytes() == 0
        && eventkit::ReminderRecords::waitForPendingCompletions(0);
}

void checkDrained()
{
    RunLoop& loop = RunLoop::main();
    if (!allHandled())
        s_quietSince = -1;
    else if (s_quietSince < 0)
        s_quietSince = loop.now();
    bool quiet = s_quietSince >= 0 && loop.now() - s_quietSince >= kQuietSeconds;
    if (quiet || loop.now() >= s_drainDeadline) {
        // Posted last, so the worker's reports posted before it are read first.
        loop.post([] { RunLoop::main().stop(); });
        return;
    }
    loop.addTimer(RunLoop::Seconds(kQuietCheckSeconds), &checkDrained);
}

void beginStop(const char* why)
{
    if (s_stopping)
        return;
    s_stopping = true;
    std::fprintf(stderr, "springboard: stopping (%s): finishing the requests accepted\n", why);
    closeTheDoor();
    s_drainDeadline = RunLoop::main().now() + kDrainSeconds;
    checkDrained();
}

void readSignals()
{
    unsigned char bytes[16];
    ssize_t got = ::read(s_signalPipe[0], bytes, sizeof bytes);
    if (got <= 0)
        return;
    beginStop(bytes[0] == SIGINT ? "SIGINT" : "SIGTERM");
}

} // namespace

void handleStopRequests()
{
    if (::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "springboard: cannot watch for SIGTERM: %s\n", std::strerror(errno));
    } else {
        struct sigaction action { };
        action.sa_handler = &onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        RunLoop::main().addFdSource(s_signalPipe[0], &readSignals);
    }
    device::ControlServer::registerCommand("quit", [](const std::vector<std::string>&) {
        // Begun on the next turn, once the reply is out.
        RunLoop::main().post([] { beginStop("quit"); });
        return device::ControlReply { true, {}, {} };
    });
}

void logWhatWasDone()
{
    bool drained = allHandled();
    auto counts = ShareOutcomes::counts();
    std::fprintf(stderr,
        "springboard: stopped%s: %llu share requests handled; notes: %llu written, %llu not written; "
        "reminders: %llu written, %llu not written, %llu still waiting and not written\n",
        drained ? "" : " before all was done", (unsigned long long)counts.requests,
        (unsigned long long)counts.notesWritten, (unsigned long long)counts.notesNotWritten,
        (unsigned long long)counts.remindersWritten, (unsigned long long)counts.remindersNotWritten,
        (unsigned long long)counts.remindersWaiting);
    std::fflush(stderr);
}

} // namespace springboard

// app: any app of the device that shows a selection menu. The ActionMenu host loads every
// plug-in of the device into it at start-up; then it builds the menu for a selection,
// picks an entry, or serves such commands from standard input while its main run loop
// runs (so that settings notifications reach it between commands).
//
//   app [--root DIR] menu [--json] SELECTION...      the offered entries: title TAB action
//   app [--root DIR] share SERVICE SELECTION...      picks the entry of SERVICE's action
//   app [--root DIR] serve                           commands line by line on stdin:
//                                                    "menu ...", "share ...", "quit"
// In serve mode every reply ends with an empty line; a failed command replies
// "error: <what is wrong>".

#include "platform/actionmenu/internal/ActionMenuHost.h"
#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/internal/FetchSettings.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIMenuController.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/internal/PasteboardItemsOrError.h"
#include "shared/Names.h"
#include "tools/common/Selection.h"
#include "tools/common/TerminalText.h"
#include "tools/common/SelectionWords.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

using actionmenu::ActionMenuHost;
using foundation::NSString;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kBadUsage = 2;

const char* const kUsage
    = "usage: app [--root DIR] menu [--json] SELECTION... | share SERVICE SELECTION... | serve";

struct Outcome {
    int status = kOk;
    std::string output;
    std::string error;
};

Outcome failure(int status, std::string error)
{
    return { status, {}, std::move(error) };
}

std::string serviceList()
{
    std::string list;
    for (const NSString* name : { &vellora::service::twitter, &vellora::service::facebook,
             &vellora::service::sinaWeibo, &vellora::service::tencentWeibo, &vellora::service::mail,
             &vellora::service::message, &vellora::service::notes, &vellora::service::reminders })
        list += (list.empty() ? "" : ", ") + name->UTF8String();
    return list;
}

bool isServiceName(const std::string& word)
{
    std::string list = ", " + serviceList() + ",";
    return !word.empty() && list.find(", " + word + ",") != std::string::npos;
}

nlohmann::json imageJSON(const objc::id& image)
{
    if (!image || !image->isKindOfClass(uikit::UIImage::staticClass()))
        return nullptr;
    auto size = static_cast<const uikit::UIImage&>(*image).size();
    return { { "width", size.width }, { "height", size.height } };
}

// The menu the host builds for the selection the words describe.
device::ErrorOr<std::vector<actionmenu::Registration>> buildMenu(
    const std::vector<std::string>& selectionWords, foundation::Ref<uikit::UIResponder>& responder)
{
    auto expanded = vellora::cli::SelectionWords::expand(selectionWords);
    if (!expanded)
        return device::Error { expanded.error().message };
    auto made = device::Selection::responderFromArguments(*expanded);
    if (!made)
        return device::Error { made.error().message };
    responder = made.value();
    return ActionMenuHost::menuForResponder(responder, uikit::UIMenuController::sharedMenuController());
}

// A pasteboard that cannot be read as a file takes no copy and gives no capture; the
// plug-in goes on silently, as on the phone, so the person is told here.
std::optional<Outcome> unusablePasteboard()
{
    if (auto read = uikit::readItemsOrError(*uikit::UIPasteboard::generalPasteboard()); !read)
        return failure(kFailure, read.error().message);
    return std::nullopt;
}

Outcome menuCommand(std::vector<std::string> words)
{
    bool json = false;
    if (auto flag = std::find(words.begin(), words.end(), "--json"); flag != words.end()) {
        json = true;
        words.erase(flag);
    }
    foundation::Ref<uikit::UIResponder> responder;
    auto menu = buildMenu(words, responder);
    if (!menu)
        return failure(kBadUsage, menu.error().message);

    Outcome outcome;
    if (json) {
        auto entries = nlohmann::json::array();
        for (const auto& entry : *menu)
            entries.push_back({ { "title", entry.item->title().UTF8String() },
                { "action", objc::sel_getName(entry.item->action()) },
                { "plugin", entry.plugin.UTF8String() }, { "image", imageJSON(entry.item->image()) } });
        outcome.output = entries.dump(2) + "\n";
        return outcome;
    }
    // The titles lined up in a column, the selectors beside them.
    std::vector<std::vector<std::string>> rows;
    for (const auto& entry : *menu)
        rows.push_back({ entry.item->title().UTF8String(), objc::sel_getName(entry.item->action()) });
    outcome.output = vellora::TerminalText::columns(rows);
    return outcome;
}

// Why the menu has no entry for `service`, as far as the device's answers tell: the view,
// the CoreFoundation version the plug-in asks for, the accounts and MessageUI answers;
// else the Settings switch.
std::string missingEntryCause(const std::string& service, const std::vector<std::string>& words)
{
    if (std::find(words.begin(), words.end(), "--no-copy") != words.end())
        return "the view cannot copy";
    device::DeviceFacts::reload();
    if (device::DeviceFacts::cfVersion() < vellora::kMinimumCoreFoundationVersion) {
        std::ostringstream text;
        text << "the plug-in adds no entries below CoreFoundation " << vellora::kMinimumCoreFoundationVersion
             << " and the device answers " << device::DeviceFacts::cfVersion() << " (device fact cfVersion)";
        return text.str();
    }
    bool social = service == "Twitter" || service == "Facebook" || service == "SinaWeibo"
        || service == "TencentWeibo";
    auto accounts = device::DeviceFacts::socialAccounts();
    if (social && std::find(accounts.begin(), accounts.end(), service) == accounts.end())
        return "the device has no " + service + " account (device fact socialAccounts)";
    if (service == "Mail" && !device::DeviceFacts::canSendMail())
        return "the device cannot send mail (device fact canSendMail)";
    if (service == "Message" && !device::DeviceFacts::canSendText()
        && !device::DeviceFacts::canSendAttachments())
        return "the device sends neither text nor attachments (device facts canSendText, canSendAttachments)";
    return "sendTo" + service
        + ": is switched off in Settings (see `vellora settings`) or unavailable for this selection";
}

// What `vellora share` learns of the pasteboard during a pick: the pasteboard reports its
// failures and the end of each copy to us, and we tell the person in one JSON line per
// event on $VELLORA_FETCH_EVENTS_FD: {"kind": "pasteboard", "line": …, "fatal": true when
// nothing was shared}. The capture keeps the person's items aside before the copy, reads
// what the copy put, then puts the items back: a failure before the first write that puts
// them back ends the share with nothing sent; one after it leaves the items kept aside.
// Whether the plug-in has sent (or tried to send) its request: the pick's end tells a
// pasteboard fault as the end of the share only when nothing went out.
bool s_sendTried = false;

class PasteboardTelling {
public:
    static PasteboardTelling& shared()
    {
        static PasteboardTelling s_telling;
        return s_telling;
    }

    // Installs the observer once, when the tool asked for events.
    void install()
    {
        const char* fd = std::getenv("VELLORA_FETCH_EVENTS_FD");
        if (!fd || !*fd)
            return;
        m_events = std::atoi(fd);
        uikit::UIPasteboard::setReportObserver(
            [this](const uikit::UIPasteboard::Report& report) { hear(report); });
    }

    void beginPick()
    {
        m_listening = m_events >= 0;
        m_copyEnded = m_puttingBack = false;
        s_sendTried = false;
        m_notShared.clear();
        m_putBackFailure.clear();
        m_keptBefore = keptItems() != nullptr;
    }

    void endPick()
    {
        if (!m_listening)
            return;
        m_listening = false;
        const bool fatal = !m_notShared.empty() && !s_sendTried;
        if (fatal)
            tell(m_notShared, true);
        else if (!m_notShared.empty())
            tell("pasteboard: " + m_notShared.substr(std::string("not shared: ").size())
                    + ", yet the share went on",
                false);
        if (auto kept = keptItems())
            tell("pasteboard not restored: "
                    + (m_putBackFailure.empty() ? std::string("the share ended before it") : m_putBackFailure)
                    + "; the earlier items are kept in " + kept->filePath().string(),
                fatal);
        else if (m_keptBefore)
            tell("pasteboard restored: the items an earlier share had kept aside are back", fatal);
    }

private:
    using Event = uikit::UIPasteboard::Report::Event;

    static foundation::Ref<uikit::UIPasteboard> keptItems()
    {
        return uikit::UIPasteboard::pasteboardWithName(vellora::kKeptPasteboardName, false);
    }

    void hear(const uikit::UIPasteboard::Report& report)
    {
        if (!m_listening)
            return;
        const bool general = report.pasteboard == uikit::UIPasteboard::generalPasteboard()->name();
        if (report.event == Event::CopyEnded) {
            m_copyEnded = true;
        } else if (report.event == Event::WriteFailed && report.duringCopy) {
            notShared("the copy did not reach the pasteboard (" + report.reason + ")");
        } else if (!m_copyEnded) {
            notShared(report.event == Event::ReadFailed
                    ? "the pasteboard cannot be read (" + report.reason + ")"
                    : "the earlier items could not be kept aside (" + report.reason + ")");
        } else if (report.event == Event::WriteFailed && general) {
            m_puttingBack = true;
            m_putBackFailure = report.reason;
        } else if (!m_puttingBack) {
            notShared("the pasteboard cannot be read (" + report.reason + ")");
        } else {
            m_putBackFailure = report.reason;
        }
    }

    void notShared(const std::string& why)
    {
        if (m_notShared.empty())
            m_notShared = "not shared: " + why;
    }

    void tell(const std::string& line, bool fatal) const
    {
        nlohmann::json event = { { "kind", "pasteboard" }, { "line", line }, { "fatal", fatal } };
        std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // One writev: a line is never split, and the faults a test injects into the
        // device's file writes (libfiu's posix/io/rw/write) do not silence the channel
        // that tells of them.
        iovec piece { text.data(), text.size() };
        [[maybe_unused]] auto written = ::writev(m_events, &piece, 1);
    }

    int m_events = -1;
    bool m_listening = false;
    bool m_copyEnded = false;
    bool m_puttingBack = false;
    bool m_keptBefore = false;
    std::string m_notShared;
    std::string m_putBackFailure;
};

Outcome shareCommand(const std::vector<std::string>& words)
{
    if (words.empty())
        return failure(kBadUsage, "share needs a service and a selection: share SERVICE SELECTION...");
    const std::string& service = words.front();
    if (!isServiceName(service))
        return failure(kBadUsage, "unknown service \"" + service + "\"; use one of " + serviceList());

    foundation::Ref<uikit::UIResponder> responder;
    auto menu = buildMenu({ words.begin() + 1, words.end() }, responder);
    if (!menu)
        return failure(kBadUsage, menu.error().message);
    if (auto unusable = unusablePasteboard())
        return *unusable;
    std::string action = "sendTo" + service + ":";
    for (const auto& entry : *menu) {
        if (action == objc::sel_getName(entry.item->action())) {
            PasteboardTelling::shared().beginPick();
            ActionMenuHost::pickEntry(entry, responder, uikit::UIMenuController::sharedMenuController());
            foundation::RunLoop::main().runPending();
            PasteboardTelling::shared().endPick();
            return {};
        }
    }
    // The words were right: the device's state refused the share.
    return failure(kFailure,
        "the menu offers no " + service + " entry for this selection: " + missingEntryCause(service, words)
            + "; see `menu`");
}

Outcome runCommand(const std::vector<std::string>& words)
{
    if (words.empty())
        return failure(kBadUsage, kUsage);
    std::vector<std::string> rest(words.begin() + 1, words.end());
    if (words.front() == "menu")
        return menuCommand(rest);
    if (words.front() == "share")
        return shareCommand(rest);
    return failure(kBadUsage, "unknown command \"" + words.front() + "\"; " + kUsage);
}

// Splits a command line into words: blanks separate, double or single quotes group, a
// backslash takes the next character as it is.
std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && quote != '\'') {
            word += line[++i];
            inWord = true;
        } else if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

int serve()
{
    auto& loop = foundation::RunLoop::main();
    std::string pending;
    foundation::RunLoop::SourceId source = 0;
    source = loop.addFdSource(STDIN_FILENO, [&] {
        char buffer[4096];
        ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            loop.removeFdSource(source);
            loop.stop();
            return;
        }
        pending.append(buffer, std::size_t(count));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            auto words = splitWords(line);
            if (words.empty())
                continue;
            if (words.front() == "quit") {
                loop.removeFdSource(source);
                loop.stop();
                return;
            }
            Outcome outcome = runCommand(words);
            std::cout << outcome.output;
            if (outcome.status != kOk)
                std::cout << "error: " << outcome.error << "\n";
            std::cout << "\n" << std::flush;
        }
    });
    loop.run();
    return kOk;
}

// `vellora share` shows the person the fetches the share waits for. It hands us a pipe in
// $VELLORA_FETCH_EVENTS_FD; each fetch becomes one JSON line on it as it starts and as it
// ends. The phone has no such thing: only the tool asks for it.
void reportFetchesToTheTool()
{
    const char* fd = std::getenv("VELLORA_FETCH_EVENTS_FD");
    if (!fd || !*fd)
        return;
    int events = std::atoi(fd);
    foundation::FetchSettings::setObserver([events](const foundation::FetchReport& report) {
        using Clock = std::chrono::steady_clock;
        static thread_local Clock::time_point started;
        nlohmann::json line = { { "address", report.address }, { "done", report.done } };
        if (!report.done) {
            started = Clock::now();
        } else {
            line["seconds"] = std::chrono::duration<double>(Clock::now() - started).count();
            if (report.error.empty())
                line["bytes"] = report.bytes;
            else
                line["error"] = report.error;
            line["timedOut"] = report.timedOut;
            line["timeoutSeconds"] = foundation::FetchSettings::timeoutInterval();
        }
        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        [[maybe_unused]] auto written = ::write(events, text.data(), text.size());
    });
}

// The events descriptor `vellora` handed us, or -1.
int toolEventsFd()
{
    const char* fd = std::getenv("VELLORA_FETCH_EVENTS_FD");
    return fd && *fd ? std::atoi(fd) : -1;
}

bool s_sendLost = false;

void writeEvent(int events, const nlohmann::json& event)
{
    std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    [[maybe_unused]] auto written = ::write(events, text.data(), text.size());
}

// The plug-in sends one way and never learns whether springboard took its request, so a
// send that did not complete is told here: on stderr, and to `vellora share` as one line
// on its events pipe.
void reportLostSendsToTheTool(const std::string& prefix)
{
    int events = toolEventsFd();
    appsupport::CPDistributedMessagingCenter::setSendObserver(
        [events, prefix](const appsupport::CPDistributedMessagingCenter::SendReport& report) {
            s_sendTried = true;
            if (report.sent) {
                // The tool tells apart a share stopped before its send from one after it.
                if (events >= 0)
                    writeEvent(events, { { "kind", "sent" } });
                return;
            }
            s_sendLost = true;
            std::string line = "lost: the share request was not delivered: " + report.error;
            // With the tool listening, the tool tells it; else the app does.
            if (events < 0) {
                std::cerr << prefix << line << "\n" << std::flush;
                return;
            }
            writeEvent(events, { { "kind", "send" }, { "line", line }, { "fatal", true } });
        });
}

// $VELLORA_FETCH_TIMEOUT (seconds) shortens the fetch time-out, for the tool's own tests.
void applyFetchTimeout()
{
    const char* seconds = std::getenv("VELLORA_FETCH_TIMEOUT");
    if (seconds && *seconds)
        foundation::FetchSettings::setTimeoutInterval(std::atof(seconds));
}

// A share that `vellora` started is the person's for as long as the command runs: TERM
// ends it (whatever disposition the command was started with; the capture itself holds it
// back until the pasteboard is put back), and so does the command's own end, should it end
// without passing a signal on (killed). Then nothing of the share happens later.
void endWithTheTool()
{
    std::signal(SIGTERM, SIG_DFL);
    sigset_t terminating;
    sigemptyset(&terminating);
    sigaddset(&terminating, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &terminating, nullptr);
    const char* parent = std::getenv("VELLORA_TOOL_PARENT");
    if (!parent || !*parent)
        return;
    const pid_t tool = pid_t(std::atol(parent));
    ::unsetenv("VELLORA_TOOL_PARENT");
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Gone before the line above: nothing would tell us.
    if (::getppid() != tool)
        ::raise(SIGTERM);
}

} // namespace

int main(int argc, char** argv)
{
    endWithTheTool();
    // A shared page passes through blocks of its own size (the page, its archive, its
    // text); each goes back to the system when freed instead of staying in the heap, where
    // glibc's moving threshold would otherwise put the later ones.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Messages carry the name of the command the person typed: vellora names itself when it
    // runs us, else the name we were started under.
    const char* messageName = std::getenv("VELLORA_MESSAGE_NAME");
    const std::string prefix
        = (messageName && *messageName
                  ? std::string(messageName)
                  : std::filesystem::path(argc > 0 ? argv[0] : "app").filename().string())
        + ": ";
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() >= 2 && words[0] == "--root") {
        device::DeviceRoot::setCurrent(words[1]);
        words.erase(words.begin(), words.begin() + 2);
    }
    if (words.empty()) {
        std::cerr << prefix << kUsage << "\n";
        return kBadUsage;
    }
    if (words.front() == "share" && (words.size() < 2 || !isServiceName(words[1]))) {
        // Checked before anything loads, so a wrong name costs nothing.
        std::cerr << prefix << shareCommand({ words.begin() + 1, words.end() }).error << "\n";
        return kBadUsage;
    }

    applyFetchTimeout();
    reportFetchesToTheTool();
    PasteboardTelling::shared().install();
    reportLostSendsToTheTool(prefix);
    for (const auto& load : ActionMenuHost::loadPlugins()) {
        if (!load.error.empty())
            std::cerr << "app: the plug-in " << load.bundle.filename().string()
                      << " did not load: " << load.error << "\n";
    }

    if (words.front() == "serve" && words.size() == 1)
        return serve();
    Outcome outcome = runCommand(words);
    std::cout << outcome.output << std::flush;
    if (outcome.status != kOk)
        std::cerr << prefix << outcome.error << "\n";
    // With an events pipe, the tool reads the loss from its line; without, the status
    // tells it.
    if (outcome.status == kOk && s_sendLost && toolEventsFd() < 0)
        return kFailure;
    return outcome.status;
}

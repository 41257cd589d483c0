#include "tools/vellora/ViewDevice.h"

#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NotifyCenter.h"
#include "platform/foundation/RunLoop.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/PlistJSON.h"
#include "tools/common/ScreenDescription.h"
#include "tools/vellora/VelloraRun.h"

#include <algorithm>
#include <climits>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellora::cli {

namespace {

namespace fs = std::filesystem;
using foundation::RunLoop;
using nlohmann::json;

// Changes come in bursts (a share writes the log, then the composer shows): one read
// covers a burst.
constexpr RunLoop::Seconds kCoalesceDelay { 0.015 };
// A finished composer's window goes half a second after the tap.
constexpr RunLoop::Seconds kClosingCheckDelay { 0.6 };
// Long enough, as a rule, for a reminder's save on EventKit's worker to have ended.
constexpr RunLoop::Seconds kStoresCheckDelay { 0.5 };
// This often the watched folders are looked at: one that went (a reset, a root removed) is
// watched again once it is back; and while the screen-changed notification cannot come, an
// open composer is read as often.
constexpr RunLoop::Seconds kWatchCheckInterval { 0.5 };
constexpr std::uint32_t kWatchMask
    = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
// The log part holds the newest messages only; the page shows a few.
constexpr std::size_t kLogMessagesShown = 12;
// The mail requests whose pictures the mail frame may show: the open mail's is among the
// newest.
constexpr std::size_t kMailRequestsKept = 4;
constexpr const char* kSettingsFile = "/var/mobile/Library/Preferences/com.booleanmagic.ActionMenu.plist";
constexpr const char* kSpringboardPidFile = "/private/var/run/vellora/springboard.pid";

json parsedOr(const std::string& text, json fallback)
{
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? fallback : parsed;
}

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The image addresses (by their digest) and fetched pictures of the newest Mail requests
// the log holds, newest first: a mail's body names the addresses, the pictures are their
// bytes.
json newestMailRequests(const json& messages)
{
    json requests = json::array();
    for (auto it = messages.rbegin(); it != messages.rend() && requests.size() < kMailRequestsKept; ++it) {
        auto userInfo = it->is_object() ? it->find("userInfo") : it->end();
        if (userInfo == it->end() || !userInfo->is_object() || userInfo->value("service", json()) != "Mail")
            continue;
        auto imageUrls = userInfo->find("imageUrls");
        auto webImages = userInfo->find("webImages");
        if (imageUrls == userInfo->end() || !imageUrls->is_array())
            continue;
        json addresses = json::object();
        for (const auto& address : *imageUrls) {
            if (address.is_string())
                addresses[ViewDevice::addressDigest(address.get_ref<const std::string&>())] = address;
        }
        requests.push_back({ { "addresses", std::move(addresses) },
            { "webImages", webImages != userInfo->end() ? *webImages : json::array() } });
    }
    return requests;
}

// What a stopped device still tells: the stores whose files are gone hold nothing.
struct StoreFile {
    const char* key;
    std::string_view path;
    json (*empty)();
};

const StoreFile kStoreFiles[] = {
    { "notes", device::paths::notesDatabase, [] { return json::array(); } },
    { "reminders", device::paths::remindersDatabase, [] { return json::array(); } },
    { "pasteboard", device::paths::pasteboard, [] { return json::object(); } },
    { "log", device::paths::messageLog,
        [] {
            return json { { "messages", json::array() }, { "count", 0 } };
        } },
};

void forgetWhatIsGone(json& state)
{
    // springboard's windows went with it.
    state["screen"] = nullptr;
    for (const auto& store : kStoreFiles) {
        std::error_code error;
        if (!fs::exists(device::DeviceRoot::resolve(store.path), error) && !error)
            state[store.key] = store.empty();
    }
    if (!state["log"].is_object() || state["log"].value("count", 0) == 0)
        state["mailRequests"] = json::array();
}

void noteScreenChanged(foundation::CFNotificationCenterRef, void* observer, const foundation::NSString&,
    const void*, const foundation::PlistValue*)
{
    // A tap or Home may close a window half a second from now.
    auto* device = static_cast<ViewDevice*>(observer);
    device->refreshSoon(ViewDevice::Screen | ViewDevice::Facts);
    device->scheduleClosingCheck();
}

} // namespace

ViewDevice::ViewDevice(fs::path sampleFolder, std::string sampleOrigin)
    : m_sampleFolder(std::move(sampleFolder))
    , m_sampleOrigin(std::move(sampleOrigin))
{
    m_snapshot.state = std::make_shared<const json>(json::object());
    m_snapshot.json = std::make_shared<const std::string>(m_snapshot.state->dump());
}

std::string ViewDevice::addressDigest(std::string_view address)
{
    return foundation::sha256Hex(
        std::span(reinterpret_cast<const std::uint8_t*>(address.data()), address.size()));
}

ViewDevice::Answer ViewDevice::runVerb(const std::vector<std::string>& words, bool readsOnly)
{
    std::vector<std::string> line = { "--root", device::DeviceRoot::current().string(), "--json" };
    line.insert(line.end(), words.begin(), words.end());
    VelloraRun run = runVellora(line, readsOnly);
    return { run.status, std::move(run.out), std::move(run.err) };
}

std::optional<std::vector<std::string>> ViewDevice::sampleSelection(const std::string& name) const
{
    if (name == "web")
        return std::vector<std::string> { "--web", (m_sampleFolder / "harbour/index.html").string(),
            "--page-url", m_sampleOrigin + "/harbour/index.html" };
    if (name == "text")
        return std::vector<std::string> { "--text",
            "The harbour at dawn: the Marguerite comes in with the tide, gulls over the lighthouse.", "--url",
            "https://harbour.example/" };
    if (name == "image")
        return std::vector<std::string> { "--image", (m_sampleFolder / "harbour/images/boat.png").string() };
    return std::nullopt;
}

bool ViewDevice::showSample(const std::string& name)
{
    if (!sampleSelection(name))
        return false;
    {
        std::lock_guard lock(m_mutex);
        m_sample = name;
    }
    refreshSoon(Menu);
    return true;
}

void ViewDevice::readPart(Part part, json& state)
{
    auto read = [&](const char* key, std::vector<std::string> words, json fallback) {
        Answer answer = runVerb(words, true);
        if (answer.status == 0) {
            state[key] = parsedOr(answer.output, fallback);
            state["errors"].erase(key);
        } else {
            state[key] = fallback;
            state["errors"][key] = firstLine(answer.error);
        }
    };
    switch (part) {
    case Screen:
        read("screen", { "screen" }, json(nullptr));
        break;
    case Facts:
        read("facts", { "device", "get" }, json::object());
        break;
    case Menu: {
        std::string sample;
        {
            std::lock_guard lock(m_mutex);
            sample = m_sample;
        }
        auto words = *sampleSelection(sample);
        words.insert(words.begin(), "menu");
        read("menu", words, json::array());
        state["app"]
            = { { "sample", sample }, { "words", *sampleSelection(sample) }, { "site", m_sampleOrigin } };
        break;
    }
    case Settings:
        read("settings", { "settings" }, json::object());
        break;
    case Notes:
        read("notes", { "notes" }, json::array());
        break;
    case Reminders:
        read("reminders", { "reminders" }, json::array());
        break;
    case Pasteboard:
        read("pasteboard", { "pasteboard" }, json::object());
        break;
    case Log: {
        read("log", { "log" }, json::object());
        json& messages = state["log"]["messages"];
        if (!messages.is_array())
            messages = json::array();
        state["log"]["count"] = messages.size();
        state["mailRequests"] = newestMailRequests(messages);
        if (messages.size() > kLogMessagesShown)
            messages.erase(messages.begin(), messages.end() - std::ptrdiff_t(kLogMessagesShown));
        break;
    }
    default:
        break;
    }
}

void ViewDevice::refresh(unsigned parts)
{
    json state;
    {
        std::lock_guard lock(m_mutex);
        state = *m_snapshot.state;
    }
    if (!state.contains("errors"))
        state["errors"] = json::object();
    // Reading is no reason to bring a stopped device back (every verb would start it, and
    // install a root that was removed): the view waits for someone to start it.
    if (!device::springboardStatus().running) {
        state["errors"]["device"]
            = "springboard is not running: `vellora device start` (or any verb) starts it";
        forgetWhatIsGone(state);
        publish(state);
        return;
    }
    state["errors"].erase("device");
    // The cheap parts first, shown at once; the menu and the pane each start a process of
    // the device and come after.
    for (Part part : { Screen, Log, Facts, Notes, Reminders, Pasteboard, Menu, Settings }) {
        if (!(parts & part))
            continue;
        readPart(part, state);
        publish(state);
        // Reading a store opens its database for writing (its journal comes and goes):
        // those changes are the view's own, the others are read again.
        if (part == Notes || part == Reminders) {
            if (unsigned others = takeFolderEvents(Notes | Reminders))
                refreshSoon(others);
        }
    }

    // The window of a finished composer is still up: it goes after the closing delay,
    // with nothing else to tell of it.
    const json& screen = state.contains("screen") ? state["screen"] : json();
    if (screen.is_object()
        && (screen.value("composerState", "") == "closing" || screen.value("composerFinished", false)))
        scheduleClosingCheck();
}

void ViewDevice::scheduleClosingCheck()
{
    if (m_closingCheckScheduled)
        return;
    m_closingCheckScheduled = true;
    RunLoop::main().addTimer(kClosingCheckDelay, [this] {
        m_closingCheckScheduled = false;
        refreshSoon(Screen);
    });
}

void ViewDevice::publish(const json& state)
{
    std::lock_guard lock(m_mutex);
    if (state == *m_snapshot.state)
        return;
    m_snapshot.generation += 1;
    m_snapshot.state = std::make_shared<const json>(state);
    json shown = state;
    // The view's own: the page has no use for it.
    shown.erase("mailRequests");
    shown["generation"] = m_snapshot.generation;
    m_snapshot.json
        = std::make_shared<const std::string>(shown.dump(-1, ' ', false, json::error_handler_t::replace));
    m_changed.notify_all();
}

ViewDevice::Snapshot ViewDevice::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_snapshot;
}

ViewDevice::Snapshot ViewDevice::waitForNewer(std::uint64_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_snapshot.generation > seen; });
    return m_snapshot;
}

void ViewDevice::refreshSoon(unsigned parts)
{
    RunLoop::main().post([this, parts] {
        m_pending |= parts;
        if (m_refreshScheduled)
            return;
        m_refreshScheduled = true;
        RunLoop::main().addTimer(kCoalesceDelay, [this] {
            unsigned due = std::exchange(m_pending, 0);
            m_refreshScheduled = false;
            refresh(due);
        });
    });
}

ViewDevice::Answer ViewDevice::act(const std::vector<std::string>& words, unsigned parts)
{
    Answer answer = runVerb(words);
    refreshSoon(parts);
    return answer;
}

void ViewDevice::watchFolders()
{
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0)
        return;
    struct Wanted {
        std::string_view path;
        bool wholeFolder;
        unsigned parts;
    };
    const Wanted wanted[] = {
        // A delivered request may have written a note or a reminder.
        { device::paths::messageLog, false, Log | Screen | Notes | Reminders },
        { device::paths::deviceFacts, false, Facts | Screen | Menu },
        { kSettingsFile, false, Settings | Menu },
        { device::paths::pasteboard, false, Pasteboard },
        { device::paths::notesDatabase, true, Notes },
        { device::paths::remindersDatabase, true, Reminders },
        // springboard starting again (its pid file): everything may have changed.
        { kSpringboardPidFile, false, Everything },
    };
    for (const auto& file : wanted) {
        fs::path path = device::DeviceRoot::resolve(file.path);
        std::error_code error;
        // The stores make their folders on their first write; made here, they are watched
        // from the start.
        fs::create_directories(path.parent_path(), error);
        m_watches.push_back({ path.parent_path(), -1,
            file.wholeFolder ? std::string() : path.filename().string(), file.parts });
    }
    armWatches();
    RunLoop::main().addFdSource(m_inotify, [this] { onFolderEvents(); });
}

namespace {

std::optional<std::pair<dev_t, ino_t>> folderIdentity(const fs::path& folder)
{
    struct stat status = {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    return std::pair { status.st_dev, status.st_ino };
}

} // namespace

unsigned ViewDevice::armWatches()
{
    unsigned back = 0;
    for (auto& watch : m_watches) {
        if (watch.descriptor >= 0)
            continue;
        // Never made here: a root that was removed stays removed until the device is made
        // again.
        auto before = folderIdentity(watch.folder);
        if (!before)
            continue;
        int descriptor = ::inotify_add_watch(m_inotify, watch.folder.c_str(), kWatchMask);
        if (descriptor < 0)
            continue;
        if (folderIdentity(watch.folder) != before) {
            // Replaced meanwhile: which of the two is watched is unknown; tried again later.
            ::inotify_rm_watch(m_inotify, descriptor);
            continue;
        }
        watch.descriptor = descriptor;
        watch.identity = *before;
        back |= watch.parts;
    }
    return back;
}

// A deleted folder tells its watch only once nothing holds a file of it open (and every
// process of the device maps a file of the facts' folder): a watched folder no longer the
// one at its path is taken for gone.
unsigned ViewDevice::dropStaleWatches()
{
    unsigned parts = 0;
    for (auto& watch : m_watches) {
        if (watch.descriptor < 0 || folderIdentity(watch.folder) == watch.identity)
            continue;
        parts |= forgetWatch(watch.descriptor, true);
    }
    return parts;
}

// Once from watch(), then by each check for the next: always one under way.
void ViewDevice::scheduleWatchCheck()
{
    RunLoop::main().addTimer(kWatchCheckInterval, [this] { checkWatches(); });
}

void ViewDevice::checkWatches()
{
    // What a folder that went held is gone; whatever one that is back holds was written
    // while nobody watched.
    if (unsigned changed = dropStaleWatches() | armWatches())
        refreshSoon(changed);
    const json screen = snapshot().state->value("screen", json());
    // A screen still shown of a springboard that has gone (its stop may have come while a
    // read of it was under way) is taken away.
    if (!screen.is_null() && !device::springboardStatus().running)
        refreshSoon(Screen);
    else if (screenNoticesLost() && screen.is_object() && screen.value("composerState", "none") != "none")
        refreshSoon(Screen | Facts);
    scheduleWatchCheck();
}

// The notification comes to a socket of this process in the device's notify folders
// (one folder per name, one socket per process); a reset deletes it for good.
bool ViewDevice::screenNoticesLost() const
{
    const std::string own = std::to_string(::getpid()) + ".sock";
    std::error_code error;
    fs::directory_iterator names(device::DeviceRoot::resolve(device::paths::runDirectory) / "notify", error);
    for (; !error && names != fs::directory_iterator(); names.increment(error)) {
        std::error_code missing;
        if (fs::exists(names->path() / own, missing))
            return false;
    }
    return true;
}

unsigned ViewDevice::takeFolderEvents(unsigned ownParts)
{
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    unsigned parts = 0;
    for (;;) {
        ssize_t count = ::read(m_inotify, buffer, sizeof buffer);
        if (count <= 0)
            break;
        for (char* at = buffer; at < buffer + count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                parts |= forgetWatch(event->wd, (event->mask & IN_MOVE_SELF) != 0);
                continue;
            }
            std::string name = event->len ? std::string(event->name) : std::string();
            for (const auto& watch : m_watches) {
                bool own = (watch.parts & ~ownParts) == 0;
                if (watch.descriptor == event->wd && (watch.fileName.empty() || watch.fileName == name)
                    && !own)
                    parts |= watch.parts;
            }
        }
    }
    return parts;
}

// The folder of `descriptor` went (or moved, or another stands at its path): its files are
// gone from where they were, and the next check looks for it again. `held`: the watch is
// still there (it would follow the folder elsewhere), and is let go.
unsigned ViewDevice::forgetWatch(int descriptor, bool held)
{
    if (held)
        ::inotify_rm_watch(m_inotify, descriptor);
    unsigned parts = 0;
    for (auto& watch : m_watches) {
        if (watch.descriptor == descriptor) {
            watch.descriptor = -1;
            parts |= watch.parts;
        }
    }
    return parts;
}

void ViewDevice::onFolderEvents()
{
    unsigned parts = takeFolderEvents(0);
    if (!parts)
        return;
    refreshSoon(parts);
    // A delivered request's reminder is saved on a worker thread, maybe while the view
    // reads the stores and takes their changes for its own: they are read once more.
    if ((parts & Log) && !m_storesCheckScheduled) {
        m_storesCheckScheduled = true;
        RunLoop::main().addTimer(kStoresCheckDelay, [this] {
            m_storesCheckScheduled = false;
            refreshSoon(Notes | Reminders);
        });
    }
}

void ViewDevice::watch()
{
    watchFolders();
    foundation::CFNotificationCenterAddObserver(foundation::CFNotificationCenterGetDarwinNotifyCenter(), this,
        &noteScreenChanged, foundation::NSString(springboard::kScreenChangedNotification), nullptr,
        foundation::CFNotificationSuspensionBehaviorCoalesce);
    scheduleWatchCheck();
    refresh(Everything);
}

} // namespace vellora::cli

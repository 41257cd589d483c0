#pragma once

// The device as the browser view sees it and drives it. Everything goes through the verbs
// of this very executable (`vellora --root ROOT --json VERB...` run as a child), so that
// the view shows what `vellora screen`, `notes`, `settings` … print and does what `tap`,
// `home`, `settings set`, `share` … do, never a way around them.
//
// The state is one JSON document made of parts (screen, facts, menu, settings, notes,
// reminders, pasteboard, log). A part is read again when the device says it may have
// changed: inotify on the folders of the device's files, and springboard's
// screen-changed notification after the person's taps. After a tap, and while the screen
// shows a window closing, the screen is read once more after the closing delay.
//
// A reset, or a root removed and made again, takes the watched folders away (and with
// them the watches, and the socket the notification came to). Twice a second the view
// looks whether each watched folder is still the one at its path: a folder that went is
// watched again once it is back, and what it holds read again then; while the
// notification cannot come, an open composer's screen is read as often instead. A device
// that stopped shows no screen, and no store whose file is gone.
//
// Threads: watch() and the refreshes run on the main run loop; snapshot(), waitForNewer()
// and act() may be called from any thread (the HTTP server's).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vellora::cli {

class ViewDevice {
public:
    enum Part : unsigned {
        Screen = 1,
        Facts = 2,
        Menu = 4,
        Settings = 8,
        Notes = 16,
        Reminders = 32,
        Pasteboard = 64,
        Log = 128,
        Everything = 255,
    };

    struct Answer {
        int status = 0;
        std::string output;
        std::string error;
    };

    // Shared, never changed once published: a reader holds the state it was given, however
    // many read it at once.
    struct Snapshot {
        std::uint64_t generation = 0;
        std::shared_ptr<const std::string> json; // the whole state, one line
        std::shared_ptr<const nlohmann::json> state;
    };

    // `sampleFolder` holds the sample pages the front app shows; `sampleOrigin` is the
    // address of the sample site's server ("http://127.0.0.1:PORT"), from which the app
    // loads them.
    ViewDevice(std::filesystem::path sampleFolder, std::string sampleOrigin);

    // The state's "mailRequests" (the view's own, not in the JSON the page gets): the newest
    // Mail requests of the log, each {"addresses": {DIGEST: ADDRESS}, "webImages":
    // [{"bytes", "sha256"}]}, its image addresses by their addressDigest().
    static std::string addressDigest(std::string_view address);

    // Runs `vellora --root ROOT --json WORDS...` and answers its exit status and output.
    static Answer runVerb(const std::vector<std::string>& words, bool readsOnly = false);

    // Reads every part once, then keeps them fresh from the device's changes (main loop).
    void watch();
    // Reads the parts again soon, on the main loop (callable from any thread).
    void refreshSoon(unsigned parts);
    // Reads the screen again once a finished composer's window has had time to go (main
    // loop).
    void scheduleClosingCheck();

    Snapshot snapshot() const;
    // Waits until the state is newer than `seen` or `timeout` passes; answers the state.
    Snapshot waitForNewer(std::uint64_t seen, std::chrono::milliseconds timeout) const;

    // The person's hand: runs the verb, then has the parts read again at once.
    Answer act(const std::vector<std::string>& words, unsigned parts);

    // The selection the front app shows, by sample name ("web", "text", "image");
    // nullopt for an unknown name.
    std::optional<std::vector<std::string>> sampleSelection(const std::string& name) const;
    // Makes `name` the front app's selection (the menu is read for it).
    bool showSample(const std::string& name);

private:
    void refresh(unsigned parts);
    void readPart(Part part, nlohmann::json& state);
    void publish(const nlohmann::json& state);
    void watchFolders();
    // Watches the folders that are back; answers the parts they hold.
    unsigned armWatches();
    // Lets go of the watches of folders no longer at their paths; answers their parts.
    unsigned dropStaleWatches();
    void scheduleWatchCheck();
    void checkWatches();
    bool screenNoticesLost() const;
    unsigned forgetWatch(int descriptor, bool held);
    void onFolderEvents();
    // The parts the folder events that came since the last call touch, but for the
    // events of folders that hold only `ownParts` (the view's own reads made them).
    unsigned takeFolderEvents(unsigned ownParts);

    std::filesystem::path m_sampleFolder;
    std::string m_sampleOrigin;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Snapshot m_snapshot;
    std::string m_sample = "web";

    // Main loop only.
    unsigned m_pending = 0;
    bool m_refreshScheduled = false;
    bool m_closingCheckScheduled = false;
    bool m_storesCheckScheduled = false;
    int m_inotify = -1;
    struct Watch {
        std::filesystem::path folder;
        int descriptor = -1; // -1: the folder went, and is watched again once it is back
        std::string fileName; // empty: any file of the folder
        unsigned parts = 0;
        std::pair<dev_t, ino_t> identity {}; // of the folder watched
    };
    std::vector<Watch> m_watches;
};

} // namespace vellora::cli

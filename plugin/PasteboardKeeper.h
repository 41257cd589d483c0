#pragma once

// The span of a capture from saving the general pasteboard to putting it back, all or
// nothing. While it lasts:
// - it holds a lock on the pasteboard's folder, so that the captures of two apps take
//   their turns instead of restoring each other's copies;
// - the person's items wait in a pasteboard of their own (kKeptPasteboardName), written
//   before the copy: a capture that cannot keep them copies nothing, and one that ends in
//   the middle (killed, or its restore failing) leaves them there, where the next capture
//   puts them back first;
// - a terminating signal (TERM, INT, HUP) waits until the items are back.
// Main thread only, one span at a time.

#include "platform/uikit/UIPasteboard.h"

#include <csignal>
#include <vector>

namespace vellora::plugin {

class PasteboardKeeper {
public:
    // Takes the lock and keeps the general pasteboard's items aside (or takes up the items
    // an earlier capture left there).
    PasteboardKeeper();
    // Puts the items back unless that is done.
    ~PasteboardKeeper();
    PasteboardKeeper(const PasteboardKeeper&) = delete;
    PasteboardKeeper& operator=(const PasteboardKeeper&) = delete;

    // Whether the items are kept: only then may the copy run.
    bool kept() const { return m_state == State::Kept; }
    // Whether the copy has reached the pasteboard since: its change count moved, and its
    // items read. What the copy put is then what the pasteboard answers.
    bool copyLanded();
    // Puts the kept items back, trying again when a write fails; ends the span (the lock,
    // the deferred signals). False when they are not back: they stay kept aside.
    bool putBack();

private:
    enum class State { NotKept, Kept, Ended };

    bool keepItems();
    bool holdsTheKeptItems() const;
    bool writeBack(long since) const;
    bool removeKeptItems();
    void endSpan();

    State m_state = State::NotKept;
    int m_folderLock = -1;
    sigset_t m_signalsBefore {};
    bool m_signalsDeferred = false;
    foundation::Ref<uikit::UIPasteboard> m_general;
    std::vector<uikit::PasteboardItem> m_items;
    long m_countBefore = -1;
    long m_countOfCopy = -1; // once the copy landed
    // The items were left by an earlier capture: the pasteboard holds something else.
    bool m_fromEarlierCapture = false;
    bool m_back = false;
};

} // namespace vellora::plugin

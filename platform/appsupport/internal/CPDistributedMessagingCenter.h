#pragma once

// CPDistributedMessagingCenter: a named center for one-way messages between the device's
// processes, over the Unix stream socket <root>/private/var/run/vellora/<name>.sock.
//
// A message is a header of 16 bytes ("VMC1", the name's length as 32 bits and the
// payload's length as 64 bits, little-endian), the message name in UTF-8, and the
// user-info dictionary as a binary plist.
//
// The server answers each whole message with one byte (Answer): taken once it is read
// and about to be handed to its target, or the reason it was not (no room to hold it,
// unreadable, nothing registered for its name). A sender that never reads the answers
// loses nothing: an answer its socket cannot take is left out. The sender waits for the
// answer while the server makes progress, and gives up only after kSendPatienceSeconds in
// which the server took none of its bytes and did not answer: a server that is stopped
// or busy looks the same from here as one that hangs, while one that dies ends the
// connection at once.
//
// Server rules:
// - runServerOnCurrentThread() serves on the main run loop, which must be the calling
//   thread's; registered targets get their messages there, one at a time.
// - Only peers of the same user are let in. Every connection is accepted, so that the
//   server knows who waits; kMaxConnections of them are served at once, the others wait
//   unread, at most kMaxWaitingConnections more. The slots are shared among the peers
//   (processes, told apart by pid and start time): a waiting connection of a peer holding
//   fewer slots goes first, and when all are taken, a peer holding more than its share
//   (kMaxConnections over the peers present) and more than one beyond the waiting peer
//   gives one up to it: that connection waits in turn, its message kept. Past
//   kMaxWaitingConnections, the newest waiting connection of the peer with the most of
//   them is closed. So one program holding every slot keeps no other out.
// - A header announcing more than 128 MiB, a bad header, a payload that is not a
//   dictionary plist, or a message of an unregistered name is dropped (the first two
//   close the connection); the server goes on.
// - Every connection is read without blocking, so one slow sender holds up no other. A
//   connection that sends nothing for kIdleSeconds while the server would read is
//   closed, and a message it had begun is dropped. So is one whose message comes slower
//   than kMinBytesPerSecond: each message has kMessageFloorSeconds from its first byte,
//   and every byte that comes adds its share at that rate; time in which the server does
//   not read the connection does not count.
// - A message's buffer grows as its bytes arrive, whatever its header announced. The
//   bytes held for messages not yet handed over stay under kMaxHeldBytes: the earliest
//   begun may take up to kMaxMessageBytes, the others kMaxHeldBytes less that together;
//   a connection that would pass its share waits, unread, until bytes are handed over.
//   Of those bytes, no more than kMaxMemoryBytes are in memory (the buffer kept for the
//   next message counted); a message that finds no more room there goes on in an unnamed
//   temporary file beside the socket, mapped once it is whole. A large message from one
//   sender is therefore always taken, and many unfinished ones cost little memory. A
//   message that no file can hold (a full disk) or whose file cannot be mapped is
//   written to the process's log (stderr) with its sender, its size and the reason, and
//   its sender is answered so.
// - Fair turns: at most one message is handed over per turn of the loop, the oldest
//   complete one of the peer served least recently first, and a connection reads no
//   further while its message waits, so the loop's other sources and timers are served
//   between any two messages, and a peer's stream lets the others' messages in between.
// - Out of descriptors, the listener rests and sheds the oldest idle connection (one
//   between messages), as foundation::SocketListener tells.
// - A delivery observer, when one is set, sees each delivered message just before its
//   target handles it and again once the target is done; work it starts at the first
//   sight goes on beside the handler.
//
// The idle time-out and the least rate run on the loop's clock: real time in a device's
// processes, and in tests on the virtual clock the test steps, so that a test decides
// when a stalled sender has waited long enough (a peer's bytes arrive in real time
// either way).
//
// The runtime class "CPDistributedMessagingCenter" answers:
//   +centerNamed:                               id(NSString)
//   -sendMessageName:userInfo:                  bool(NSString, PlistValue)
//   -runServerOnCurrentThread                   void()
//   -registerForMessageName:target:selector:    void(NSString, id, SEL)
// and a registered selector is sent as id(NSString name, PlistValue userInfo).

#include "platform/device/ErrorOr.h"
#include "platform/foundation/NSObject.h"
#include "platform/foundation/PlistValue.h"
#include "platform/foundation/RunLoop.h"

#include <compare>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

namespace foundation {
class SocketListener;
}

namespace appsupport {

class MessagePayload;

using foundation::Class;
using objc::id;
using foundation::NSString;
using foundation::PlistValue;
using foundation::Ref;
using foundation::SEL;

class CPDistributedMessagingCenter : public foundation::NSObject {
public:
    static constexpr std::uint64_t kMaxMessageBytes = std::uint64_t(128) << 20; // name and payload
    static constexpr std::uint64_t kMaxHeldBytes = kMaxMessageBytes + (std::uint64_t(32) << 20);
    static constexpr std::uint64_t kMaxMemoryBytes = std::uint64_t(48) << 20;
    static constexpr std::uint32_t kMaxNameBytes = 4096;
    static constexpr std::size_t kHeaderBytes = 16;
    static constexpr std::size_t kMaxConnections = 64; // served at once
    static constexpr std::size_t kMaxWaitingConnections = 256; // accepted, not yet served
    static constexpr double kIdleSeconds = 3;
    static constexpr double kMessageFloorSeconds = 5;
    static constexpr double kMinBytesPerSecond = double(std::uint64_t(4) << 20);
    // How long a sender waits while the server takes none of its bytes and gives no
    // answer; the server being stopped or busy looks the same from here.
    static constexpr double kSendPatienceSeconds = 60;

    // The server's answer to a whole message.
    enum class Answer : std::uint8_t {
        taken = 0,
        notHeld = 1, // no memory, no file for its bytes, or its file could not be mapped
        unreadable = 2, // the payload is not a dictionary property list
        noReceiver = 3, // nothing is registered for its name
    };

    static Class* staticClass();

    // The process's center of that name: made on first use and kept for the life of the
    // process, so that a server started on it goes on serving.
    static Ref<CPDistributedMessagingCenter> centerNamed(const NSString& name);

    // The socket of the center `name` under the current device root.
    static std::filesystem::path socketPath(const NSString& name);

    // The bytes of one message on the wire.
    static foundation::Bytes encodeHeader(const std::string& name, std::uint64_t payloadBytes);

    // The process that sent a message, as the kernel tells it at connection (SO_PEERCRED):
    // its pid and its start time (clock ticks after boot, /proc/PID/stat), which together
    // name one process even after its pid is used again. Zero where it could not be read.
    struct MessageSender {
        pid_t pid = 0;
        std::uint64_t startTime = 0;
        auto operator<=>(const MessageSender&) const = default;
    };
    // The start time of the process `pid`, or 0 when it cannot be read.
    static std::uint64_t processStartTime(pid_t pid);

    // What watches the deliveries of every center of the process. Before a target handles
    // a message, the observer is given the center's name, the message's sender, its name
    // and its user info, and answers what to run once the target is done (or nothing). That is given
    // the user info again, read anew from the bytes received, its blobs at the same
    // addresses as before: the target has taken the first. Both run on the main thread.
    using DeliveryDone = std::function<void(const PlistValue& userInfo)>;
    using DeliveryObserver = std::function<DeliveryDone(const NSString& center, const MessageSender& sender,
        const NSString& name, const PlistValue& userInfo)>;
    // Replaces the observer; an empty one watches nothing. Set it before serving.
    static void setDeliveryObserver(DeliveryObserver observer);

    // How one send ended, for a tool that tells the person: `sent` once the server took
    // the whole message, else why not, in words.
    struct SendReport {
        NSString center;
        NSString name;
        bool sent = false;
        std::string error;
    };
    // Replaces the observer of every send of the process (any thread); empty for none.
    static void setSendObserver(std::function<void(const SendReport&)> observer);

    explicit CPDistributedMessagingCenter(NSString name);
    ~CPDistributedMessagingCenter() override;

    const NSString& name() const { return m_name; }

    // One way: true once the server answers that it took the whole message. With no
    // server running it answers false at once; a server that takes nothing and answers
    // nothing for kSendPatienceSeconds is given up (false), and so is one that closes the
    // connection first. A send to a server of this process from its own serving thread
    // cannot wait for the answer: it answers true once the message is in the socket.
    bool sendMessageName(const NSString& name, const PlistValue& userInfo);
    // The same, letting go of each string of `userInfo` once it is written.
    bool sendMessageName(const NSString& name, PlistValue&& userInfo);

    // Listens on the center's socket as an fd source of the main run loop. Fails when
    // another process serves the name already or the socket cannot be made.
    device::ErrorOr<void> runServerOnCurrentThread();

    // Messages named `name` go to `target` (not owned) by sending `selector` with the
    // name and the user info; a later registration of the same name replaces it.
    void registerForMessageName(const NSString& name, const id& target, SEL selector);

    // What the server holds now, for tests: open connections, bytes held for messages not
    // yet handed over, and the memory of those bytes (the kept buffer included).
    std::size_t connectionCount() const { return m_connections.size(); }
    std::size_t waitingCount() const { return m_waiting.size(); }
    // How many times the listener found the descriptors short.
    std::size_t descriptorShortages() const;
    std::uint64_t heldBytes() const { return m_heldBytes; }
    std::uint64_t memoryBytes() const;

private:
    // Connects, writes the payload and sends it when it is within the bound.
    bool sendMessage(
        const NSString& name, const std::function<std::unique_ptr<MessagePayload>()>& writePayload);
    device::ErrorOr<void> transmit(
        const std::string& name, const std::function<std::unique_ptr<MessagePayload>()>& writePayload);

    struct Connection;
    struct Registration {
        objc::weak_id target;
        SEL selector = nullptr;
    };

    void admit(int fd);
    void balanceSlots();
    void serve(int fd, Connection& connection);
    void makeWait(int fd, Connection& connection);
    void closeNewestWaitingOfTheLargestWaiter();
    bool shedIdleConnection();
    std::size_t slotsOf(const MessageSender& sender) const;
    std::size_t peersPresent() const;
    void readConnection(int fd);
    bool makeRoom(int fd, Connection& connection);
    bool growInMemory(Connection& connection, std::uint64_t bytes);
    device::ErrorOr<void> spool(Connection& connection);
    void dropUnheld(int fd, Connection& connection, const std::string& reason);
    void answer(int fd, Answer answer);
    void logLoss(const MessageSender& sender, std::uint64_t bytes, const std::string& reason) const;
    void messageComplete(int fd, Connection& connection);
    void scheduleDelivery();
    void deliverNext();
    void closeConnection(int fd);
    void releaseBody(Connection& connection);
    void setReading(int fd, Connection& connection, bool reading);
    void resumeWaiting();
    void armWatch(int fd, Connection& connection, double delay);
    void watchFired(int fd);
    int nextToDeliver() const;
    void deliver(int fd, const MessageSender& sender, const std::string& name,
        std::span<const std::uint8_t> payload, std::shared_ptr<const void> owner);

    NSString m_name;
    std::unique_ptr<foundation::SocketListener> m_listener;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::deque<int> m_waiting; // accepted connections not yet served, in the order they came
    std::map<NSString, Registration> m_registrations;
    std::deque<int> m_complete; // connections whose message waits to be handed over, oldest first
    foundation::RunLoop::TimerId m_deliveryTimer = 0;
    std::uint64_t m_heldBytes = 0;
    std::uint64_t m_messagesBegun = 0;
    std::uint64_t m_deliveries = 0;
    std::map<MessageSender, std::uint64_t> m_lastDelivery; // per peer present, by m_deliveries
    std::unique_ptr<std::uint8_t[]> m_spoolScratch; // where spooled bytes pass on their way
};

} // namespace appsupport

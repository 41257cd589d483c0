#pragma once

// CPDistributedMessagingCenter: a named center for one-way messages between the device's
// processes, over the Unix stream socket <root>/private/var/run/vellora/<name>.sock.
//
// A message is a header of 16 bytes ("VMC1", the name's length as 32 bits and the
// payload's length as 64 bits, little-endian), the message name in UTF-8, and the
// user-info dictionary as a binary plist.
//
// Server rules:
// - runServerOnCurrentThread() serves on the main run loop, which must be the calling
//   thread's; registered targets get their messages there, one at a time.
// - Only peers of the same user are let in, at most kMaxConnections at once; others wait
//   in the socket's backlog. A header announcing more than 128 MiB, a bad header, a
//   payload that is not a dictionary plist, or a message of an unregistered name is
//   dropped (the first two close the connection); the server goes on.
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
//   sender is therefore always taken, and many unfinished ones cost little memory.
// - Fair turns: at most one message is handed over per turn of the loop, the oldest
//   complete one first, and a connection reads no further while its message waits, so
//   the loop's other sources and timers are served between any two messages.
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

#include "platform/foundation/ErrorOr.h"
#include "platform/foundation/NSObject.h"
#include "platform/foundation/PlistValue.h"
#include "platform/foundation/RunLoop.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

namespace appsupport {

class MessagePayload;

using foundation::Class;
using foundation::id;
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
    static constexpr std::size_t kMaxConnections = 64;
    static constexpr double kIdleSeconds = 3;
    static constexpr double kMessageFloorSeconds = 5;
    static constexpr double kMinBytesPerSecond = double(std::uint64_t(4) << 20);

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
        bool operator==(const MessageSender&) const = default;
    };
    // The start time of the process `pid`, or 0 when it cannot be read.
    static std::uint64_t processStartTime(pid_t pid);

    // What watches the deliveries of every center of the process. Before a target handles
    // a message, the observer is given the center's name, the message's sender, its name
    // and its user info, and answers what to run once the target is done (or nothing). That is given
    // the user info again, read anew from the bytes received, its blobs at the same
    // addresses as before: the target has taken the first. Both run on the main thread.
    using DeliveryDone = std::function<void(const PlistValue& userInfo)>;
    using DeliveryObserver = std::function<DeliveryDone(
        const NSString& center, const MessageSender& sender, const NSString& name, const PlistValue& userInfo)>;
    // Replaces the observer; an empty one watches nothing. Set it before serving.
    static void setDeliveryObserver(DeliveryObserver observer);

    explicit CPDistributedMessagingCenter(NSString name);
    ~CPDistributedMessagingCenter() override;

    const NSString& name() const { return m_name; }

    // One way: true once the whole message is in the server's socket. With no server
    // running it answers false at once; a server that takes nothing for 2 s is given up.
    bool sendMessageName(const NSString& name, const PlistValue& userInfo);
    // The same, letting go of each string of `userInfo` once it is written.
    bool sendMessageName(const NSString& name, PlistValue&& userInfo);

    // Listens on the center's socket as an fd source of the main run loop. Fails when
    // another process serves the name already or the socket cannot be made.
    foundation::ErrorOr<void> runServerOnCurrentThread();

    // Messages named `name` go to `target` (not owned) by sending `selector` with the
    // name and the user info; a later registration of the same name replaces it.
    void registerForMessageName(const NSString& name, const id& target, SEL selector);

    // What the server holds now, for tests: open connections, bytes held for messages not
    // yet handed over, and the memory of those bytes (the kept buffer included).
    std::size_t connectionCount() const { return m_connections.size(); }
    std::uint64_t heldBytes() const { return m_heldBytes; }
    std::uint64_t memoryBytes() const;

private:
    // Connects, writes the payload and sends it when it is within the bound.
    bool sendMessage(const NSString& name, const std::function<std::unique_ptr<MessagePayload>()>& writePayload);

    struct Connection;
    struct Registration {
        objc::weak_id target;
        SEL selector = nullptr;
    };

    void acceptConnections();
    void readConnection(int fd);
    bool makeRoom(int fd, Connection& connection);
    bool growInMemory(Connection& connection, std::uint64_t bytes);
    bool spool(Connection& connection);
    void messageComplete(int fd, Connection& connection);
    void scheduleDelivery();
    void deliverNext();
    void closeConnection(int fd);
    void releaseBody(Connection& connection);
    void setReading(int fd, Connection& connection, bool reading);
    void resumeWaiting();
    void armWatch(int fd, Connection& connection, double delay);
    void watchFired(int fd);
    void deliver(const MessageSender& sender, const std::string& name, std::span<const std::uint8_t> payload,
        std::shared_ptr<const void> owner);

    NSString m_name;
    int m_listener = -1;
    foundation::RunLoop::SourceId m_listenerSource = 0;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::map<NSString, Registration> m_registrations;
    std::deque<int> m_complete; // connections whose message waits to be handed over, oldest first
    foundation::RunLoop::TimerId m_deliveryTimer = 0;
    std::uint64_t m_heldBytes = 0;
    std::uint64_t m_messagesBegun = 0;
    std::unique_ptr<std::uint8_t[]> m_spoolScratch; // where spooled bytes pass on their way
};

} // namespace appsupport

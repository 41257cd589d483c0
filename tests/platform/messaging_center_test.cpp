#include "platform/appsupport/RocketBootstrap.h"
#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/foundation/internal/SocketListener.h"
#include "platform/foundation/internal/UnixSocketAddress.h"
#include "tests/support/SlotFlood.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/MessageLog.h"
#include "tools/common/TemporaryFolder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace foundation;
using appsupport::CPDistributedMessagingCenter;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRoleVariable = "VELLORA_MESSAGING_TEST_ROLE";
const NSString kCenter = u"com.vellora.test.center";
const NSString kMessage = u"com.vellora.test.center.post";

SEL sel(const char* name)
{
    return objc::sel_registerName(name);
}

// The request a sender of these tests sends: strings, a list of strings and blobs, the
// largest bigger than a socket buffer holds.
PlistValue sampleRequest(const char* text)
{
    Bytes big(3 << 20);
    // The first term repeats every 256 bytes, the second adds one for each 4096: byte 0 is 0, byte
    // 4096 is 1. Blocks swapped or read twice while the socket is drained would therefore show,
    // unless they lie a whole MiB apart.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = std::uint8_t(i * 7 + i / 4096);
    PlistValue request;
    request.setObjectForKey(u"service", NSString(u"Twitter"));
    request.setObjectForKey(u"text", NSString::fromUTF8(text));
    request.setObjectForKey(
        u"urls", PlistValue::Array { NSString(u"https://a.example/"), NSString(u"https://b.example/") });
    request.setObjectForKey(u"images", PlistValue::Array { Bytes { 1, 2, 3 }, std::move(big) });
    return request;
}

// The messaging center as a sender on the phone reaches it: class by name, centerNamed:,
// rocketbootstrap, sendMessageName:userInfo:.
bool sendThroughTheRuntime(const NSString& message, const PlistValue& userInfo)
{
    Class* cls = objc::objc_getClass("CPDistributedMessagingCenter");
    id center = objc::msgSend<id(NSString)>(cls, sel("centerNamed:"), kCenter);
    appsupport::rocketbootstrap_distributedmessagingcenter_apply(center);
    return objc::msgSend<bool(NSString, PlistValue)>(
        center, sel("sendMessageName:userInfo:"), message, userInfo);
}

// The second process of these tests: this executable, started with a role.
//   send TEXT    sends sampleRequest(TEXT); exit status 0 when the send answered YES
//   send-as-nobody TEXT   the same after giving up root for the user nobody
[[maybe_unused]] const bool s_childRole = [] {
    // Runs while static objects are initialised, before main, so a child never gets as far as
    // running tests. It has to stay below kCenter and kMessage: objects of one source file are
    // initialised in the order they are declared, and the send uses both.
    const char* role = std::getenv(kRoleVariable);
    if (!role)
        return false;
    std::string command = role;
    const char* text = std::getenv("VELLORA_MESSAGING_TEST_TEXT");
    // The groups go first, since a process that is no longer root may not change them. Status 3
    // tells a failure to change user from the 0 and 1 of the send itself.
    if (command == "send-as-nobody"
        && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        std::_Exit(3);
    // Ends the process without running static destructors, as the initialisation of this program
    // is not finished yet.
    std::_Exit(sendThroughTheRuntime(kMessage, sampleRequest(text)) ? 0 : 1);
}();

device::ErrorOr<vellora::ChildProcess> startChild(const std::string& role, const std::string& text)
{
    vellora::ChildProcess::Options options;
    options.environment = { std::string(kRoleVariable) + "=" + role, "VELLORA_MESSAGING_TEST_TEXT=" + text,
        "VELLORA_DEVICE=" + device::DeviceRoot::current().string() };
    return vellora::ChildProcess::spawn("/proc/self/exe", { "/proc/self/exe" }, options);
}

// The child's exit status while the main run loop serves; kills it after 30 s.
int serveUntilExit(vellora::ChildProcess& child)
{
    // A pidfd becomes readable when its process ends, so one loop can watch the child and serve
    // it. A blocking wait here would hang: the child's request is bigger than the socket's buffer,
    // and nobody would be reading it.
    int pidfd = int(::syscall(SYS_pidfd_open, child.pid(), 0));
    bool exited = false;
    auto source = RunLoop::main().addFdSource(pidfd, [&] { exited = true; });
    if (pidfd < 0 || !RunLoop::main().runUntil([&] { return exited; }, RunLoop::Seconds(30)))
        child.kill(SIGKILL);
    RunLoop::main().removeFdSource(source);
    ::close(pidfd);
    // Collects the child whether it ended by itself or was killed above. A child ended by a signal
    // has no exit status and gives -1.
    int status = child.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Delivery {
    std::string name;
    PlistValue userInfo;
};
std::vector<Delivery> s_deliveries;
std::function<void()> s_onDelivery; // run inside the handler, after the delivery is noted

id handleIMP(const id&, SEL, NSString name, PlistValue userInfo)
{
    // Noted before the hook runs, so inside s_onDelivery the current message is
    // s_deliveries.back().
    s_deliveries.push_back({ name.UTF8String(), std::move(userInfo) });
    if (s_onDelivery)
        s_onDelivery();
    return nullptr;
}
void wrongShapeIMP(const id&, SEL, NSString, PlistValue)
{
    ADD_FAILURE() << "sent with the wrong signature";
}

Class* targetClass()
{
    // Made on the first call and kept, so the class is defined once however often it is asked for.
    static Class* cls = [] {
        Class* c = defineClass("MessagingTestTarget", NSObject::staticClass());
        objc::class_addMethod<id, NSString, PlistValue>(
            c, sel("handleMessageNamed:withUserInfo:"), &handleIMP, "@@:@@");
        // Takes the same arguments as the good handler and differs only in returning void, \"v\"
        // in place of the first \"@\". The center has to look at the return type too to tell them
        // apart.
        objc::class_addMethod<void, NSString, PlistValue>(
            c, sel("wrongShape:userInfo:"), &wrongShapeIMP, "v@:@@");
        return c;
    }();
    return cls;
}

// A client that writes raw bytes, as a faulty or hostile sender would.
class RawClient {
public:
    // A failed connect is only remembered; tests ask connected() before they write.
    explicit RawClient(const NSString& center)
    {
        auto address = UnixSocketAddress::forPath(CPDistributedMessagingCenter::socketPath(center));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_connected = address && ::connect(m_fd, address->address(), address->length()) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // Blocks until the socket has taken everything. The server runs on this same thread, so more
    // than the socket's buffer holds would wait for ever; use writeSome for that. MSG_NOSIGNAL
    // turns a closed peer into a failed check instead of a SIGPIPE that ends the test program.
    void write(const Bytes& bytes)
    {
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Sends what the socket takes now without waiting; answers how much it took.
    std::size_t writeSome(std::span<const std::uint8_t> bytes)
    {
        // A full buffer and a broken connection both answer 0; closed() tells them apart.
        ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return sent > 0 ? std::size_t(sent) : 0;
    }
    // Whether the server has closed its end, serving the loop meanwhile.
    bool closedByServer()
    {
        return RunLoop::main().runUntil([&] { return closed(); }, RunLoop::Seconds(30));
    }
    // Closed with bytes it never read, the server's end resets the connection.
    bool closed()
    {
        // Nothing to read yet is EAGAIN, which means open. 0 is an orderly end, another error such
        // as ECONNRESET a reset. The byte is really taken from the socket, so a server that
        // answered something would count neither as closed here nor as open in stillOpen().
        char byte;
        ssize_t got = ::recv(m_fd, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN);
    }

    // Whether the connection is open after the loop has handled what it sent.
    bool stillOpen()
    {
        RunLoop::main().runPending();
        char byte;
        return ::recv(m_fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

Bytes message(const std::string& name, const Bytes& payload)
{
    // On the wire a message is the header, the name's bytes, then the payload. The header is made
    // from a length alone, which lets tests announce payloads they never send.
    Bytes bytes = CPDistributedMessagingCenter::encodeHeader(name, payload.size());
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes binaryPlist(const PlistValue& value)
{
    return plistToBytes(value, PlistFormat::Binary);
}

Bytes notesRequest(const std::string& text)
{
    PlistValue request;
    request.setObjectForKey(u"service", NSString(u"Notes"));
    request.setObjectForKey(u"text", NSString::fromUTF8(text));
    return message("com.vellora.test.center.post", binaryPlist(request));
}

std::string textOf(const Delivery& delivery)
{
    // A request without a text gives an empty string, so a wrong delivery fails a comparison
    // instead of following a null pointer.
    const NSString* text = delivery.userInfo.stringForKey(u"text");
    return text ? text->UTF8String() : "";
}

std::string sha256Hex(const Bytes& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) {
        // Two digits and the closing zero; %02x keeps the leading digit, so 10 becomes \"0a\".
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

// One device root and one serving center for the whole suite: a center serves for the
// life of its process.
class MessagingCenterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = std::make_unique<vellora::TemporaryFolder>("vellora-messaging");
        // Has to come before the center is made, as its socket lies under this folder. The 100
        // letters use up nearly all of the 108 bytes Linux has for a socket's path, so every test
        // also goes through UnixSocketAddress with a long one.
        device::DeviceRoot::setCurrent(*s_root / std::string(100, 'd'));
        s_target = objc::alloc<NSObject>(targetClass());
        appsupport::MessageLog::observeDeliveries(); // as springboard does
        s_center = CPDistributedMessagingCenter::centerNamed(kCenter);
        ASSERT_TRUE(s_center->runServerOnCurrentThread());
        s_center->registerForMessageName(kMessage, s_target, sel("handleMessageNamed:withUserInfo:"));
    }
    static void TearDownTestSuite() { s_root.reset(); }
    void SetUp() override { s_deliveries.clear(); }
    // Hooks and observers set by a test capture its local variables by reference, so they must be
    // gone before another delivery happens. gtest calls this after a failed ASSERT as well.
    void TearDown() override
    {
        s_onDelivery = nullptr;
        appsupport::MessageLog::observeDeliveries(); // should a case have set another
        RunLoop::main().setVirtualClock(false);
    }

    // Static: called while descriptors are used up, when the sanitizer cannot check an
    // object's type it has not seen before.
    static bool waitForDeliveries(std::size_t count)
    {
        return RunLoop::main().runUntil([&] { return s_deliveries.size() >= count; }, RunLoop::Seconds(30));
    }

    static inline std::unique_ptr<vellora::TemporaryFolder> s_root;
    static inline id s_target;
    static inline Ref<CPDistributedMessagingCenter> s_center;
};

} // namespace

TEST_F(MessagingCenterTest, AMessageFromAnotherProcessReachesTheTargetAndTheLog)
{
    // The log belongs to the process and holds entries of earlier tests, so only its growth is
    // checked.
    auto logged = appsupport::MessageLog::entries().size();
    auto sender = startChild("send", "hello from afar");
    ASSERT_TRUE(sender) << sender.error().message;
    EXPECT_EQ(serveUntilExit(*sender), 0);
    // The child may exit once its last bytes are in the socket's buffer, before they are read and
    // handled, so its exit does not yet mean a delivery.
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(s_deliveries[0].name, "com.vellora.test.center.post");
    EXPECT_TRUE(s_deliveries[0].userInfo == sampleRequest("hello from afar"));

    auto entries = appsupport::MessageLog::entries();
    ASSERT_EQ(entries.size(), logged + 1);
    const auto& entry = entries.back();
    EXPECT_EQ(entry["center"], "com.vellora.test.center");
    EXPECT_EQ(entry["name"], "com.vellora.test.center.post");
    EXPECT_EQ(entry["userInfo"]["text"], "hello from afar");
    EXPECT_EQ(entry["userInfo"]["urls"][1], "https://b.example/");
    // Only the text depends on the argument; the blobs of every sample request are alike. The log
    // is expected to keep a blob as its length and SHA-256, not its content.
    PlistValue sent = sampleRequest("");
    Bytes big = (*sent.arrayForKey(u"images"))[1].data()->bytes();
    EXPECT_EQ(entry["userInfo"]["images"][1],
        (nlohmann::json { { "bytes", big.size() }, { "sha256", sha256Hex(big) } }));
    EXPECT_EQ(entry["userInfo"]["images"][0]["bytes"], 3);
}

TEST_F(MessagingCenterTest, TheDeliveryObserverSeesAMessageBeforeAndAfterItsTarget)
{
    std::vector<std::string> events;
    const std::uint8_t* blobSeen = nullptr;
    const std::uint8_t* blobAgain = nullptr;
    CPDistributedMessagingCenter::setDeliveryObserver(
        [&](const NSString& center, const CPDistributedMessagingCenter::MessageSender& sender, const NSString& name,
            const PlistValue& userInfo)
            -> CPDistributedMessagingCenter::DeliveryDone {
            events.push_back("seen " + center.UTF8String() + " " + name.UTF8String());
            // The sender is this process, named by its pid and its start time.
            EXPECT_EQ(sender.pid, ::getpid());
            EXPECT_NE(sender.startTime, 0u);
            EXPECT_EQ(sender.startTime, CPDistributedMessagingCenter::processStartTime(::getpid()));
            blobSeen = (*userInfo.arrayForKey(u"images"))[1].data()->data();
            return [&](const PlistValue& again) {
                events.push_back("done " + again.stringForKey(u"text")->UTF8String());
                blobAgain = (*again.arrayForKey(u"images"))[1].data()->data();
            };
        });
    s_onDelivery = [&] { events.push_back("handled " + s_deliveries.back().name); };

    // Small enough for the socket's buffer: this thread serves only once it is written.
    auto request = [](const char* text) {
        PlistValue request;
        request.setObjectForKey(u"text", NSString::fromUTF8(text));
        request.setObjectForKey(u"images", PlistValue::Array { Bytes { 1, 2, 3 }, Bytes(1000, 7) });
        return binaryPlist(request);
    };
    RawClient client(kCenter);
    ASSERT_TRUE(client.connected());
    // A message nobody is registered for is not observed either.
    client.write(message("com.vellora.test.center.other", request("unheard")));
    client.write(message(kMessage.UTF8String(), request("watched")));
    ASSERT_TRUE(waitForDeliveries(1));
    RunLoop::main().runPending();

    EXPECT_EQ(events,
        (std::vector<std::string> { "seen com.vellora.test.center com.vellora.test.center.post",
            "handled com.vellora.test.center.post", "done watched" }));
    // Read again from the same received bytes, not from a copy.
    EXPECT_NE(blobSeen, nullptr);
    EXPECT_EQ(blobAgain, blobSeen);
}

TEST_F(MessagingCenterTest, OnlyWellFormedMessagesOfARegisteredNameAreDelivered)
{
    PlistValue good;
    good.setObjectForKey(u"service", NSString(u"Mail"));
    auto logged = appsupport::MessageLog::entries().size();

    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Each of these is whole on the wire, with a header that matches its length, so it can be
    // dropped without losing the place where the next message begins.
    const std::vector<Case> dropped = {
        { "unregistered name", message("com.vellora.test.center.other", binaryPlist(good)) },
        { "payload not a plist",
            message("com.vellora.test.center.post", Bytes { 'b', 'p', 'l', 'i', 's', 't', '0', '0', 1 }) },
        { "payload an array",
            message("com.vellora.test.center.post", binaryPlist(PlistValue::Array { good })) },
        { "empty payload", message("com.vellora.test.center.post", {}) },
    };
    for (const auto& c : dropped) {
        SCOPED_TRACE(c.what);
        RawClient client(kCenter);
        ASSERT_TRUE(client.connected());
        client.write(c.bytes);
        // Doubles as the end mark: once it is delivered the bad message before it has been read,
        // and a count of one shows that it was not delivered.
        client.write(message("com.vellora.test.center.post", binaryPlist(good))); // the connection goes on
        ASSERT_TRUE(waitForDeliveries(1));
        RunLoop::main().runPending();
        EXPECT_EQ(s_deliveries.size(), 1u);
        s_deliveries.clear();
    }
    // Each round adds one entry, for its good message. A dropped message that was logged would
    // make the growth 8 instead of 4.
    EXPECT_EQ(appsupport::MessageLog::entries().size(), logged + dropped.size());

    // A target that does not answer with id(NSString, PlistValue) gets nothing.
    NSString odd = u"com.vellora.test.center.odd";
    s_center->registerForMessageName(odd, s_target, sel("wrongShape:userInfo:"));
    {
        RawClient client(kCenter);
        client.write(message(odd.UTF8String(), binaryPlist(good)));
        // Its delivery shows that the odd message has been passed over; had that been sent to its
        // target, wrongShapeIMP would have failed the test.
        client.write(message("com.vellora.test.center.post", binaryPlist(good)));
        ASSERT_TRUE(waitForDeliveries(1));
    }
}

TEST_F(MessagingCenterTest, ABadOrOversizeHeaderClosesTheConnectionAndTheServerGoesOn)
{
    constexpr std::uint64_t limit = CPDistributedMessagingCenter::kMaxMessageBytes;
    std::string name = "com.vellora.test.center.post";
    auto withMagic = [](Bytes header, char first) {
        header[0] = std::uint8_t(first);
        return header;
    };
    struct Case {
        const char* what;
        Bytes header;
        bool refused;
    };
    // The limit counts name and payload together. With this name of 28 bytes the largest payload
    // is the limit less 28, and one byte more is refused. In \"far over\" the sum would wrap round
    // in 64 bits, 2^64 - 1 + 28 giving 27, so a check that simply adds would let it in.
    const std::vector<Case> cases = {
        { "one byte over 128 MiB", CPDistributedMessagingCenter::encodeHeader(name, limit - name.size() + 1),
            true },
        { "far over", CPDistributedMessagingCenter::encodeHeader(name, ~std::uint64_t(0)), true },
        { "no name", CPDistributedMessagingCenter::encodeHeader("", 10), true },
        { "name too long", CPDistributedMessagingCenter::encodeHeader(std::string(5000, 'n'), 10), true },
        { "not our magic", withMagic(CPDistributedMessagingCenter::encodeHeader(name, 10), 'X'), true },
        { "exactly 128 MiB", CPDistributedMessagingCenter::encodeHeader(name, limit - name.size()), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(kCenter);
        ASSERT_TRUE(client.connected());
        // Only the header is written. A refusal must come from its numbers alone, before any room
        // is made for the body; the allowed one leaves the server waiting for more.
        client.write(c.header);
        if (c.refused) {
            EXPECT_TRUE(client.closedByServer());
        } else {
            EXPECT_TRUE(client.stillOpen());
        }
        // Whatever that connection did, the next sender is served.
        PlistValue good;
        good.setObjectForKey(u"service", NSString(u"Notes"));
        EXPECT_TRUE(s_center->sendMessageName(kMessage, good));
        ASSERT_TRUE(waitForDeliveries(1));
        s_deliveries.clear();
    }
}

TEST_F(MessagingCenterTest, ABurstOfSendersBeyondTheConnectionsServedAtOnceLosesNoMessage)
{
    PlistValue request;
    request.setObjectForKey(u"service", NSString(u"Notes"));
    const Bytes bytes = message("com.vellora.test.center.post", binaryPlist(request));
    {
        // Every sender connects and writes before the server has taken a single one.
        std::vector<std::unique_ptr<RawClient>> senders;
        // Connecting to a Unix socket blocks while the listener's backlog is full, and nothing is
        // accepted while this thread is in the loop. All 300 must fit in the backlog for the loop
        // to end.
        for (int i = 0; i < 300; ++i) {
            senders.push_back(std::make_unique<RawClient>(kCenter));
            ASSERT_TRUE(senders.back()->connected());
            senders.back()->write(bytes);
        }
    }
    // The block above has closed every sender by now. Their bytes are still queued in the sockets,
    // and a connection whose peer has gone must be read to its end before it is dropped.
    EXPECT_TRUE(waitForDeliveries(300));
    EXPECT_EQ(s_deliveries.size(), 300u);
    s_deliveries.clear();
}

TEST_F(MessagingCenterTest, ASlowSenderHoldsUpNoOther)
{
    PlistValue first;
    first.setObjectForKey(u"service", NSString(u"Facebook"));
    Bytes bytes = message("com.vellora.test.center.post", binaryPlist(first));
    std::size_t half = bytes.size() / 2;

    RawClient slow(kCenter);
    slow.write(Bytes(bytes.begin(), bytes.begin() + half));
    // Lets the server read the first half, so it really holds an unfinished message when the
    // second sender arrives.
    RunLoop::main().runPending();

    PlistValue second;
    second.setObjectForKey(u"service", NSString(u"Reminders"));
    EXPECT_TRUE(s_center->sendMessageName(kMessage, second));
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(*s_deliveries[0].userInfo.stringForKey(u"service"), NSString(u"Reminders"));

    // The rest completes the message on the same connection. It comes second in the list because
    // deliveries follow completion, not the order of connecting.
    slow.write(Bytes(bytes.begin() + half, bytes.end()));
    ASSERT_TRUE(waitForDeliveries(2));
    EXPECT_EQ(*s_deliveries[1].userInfo.stringForKey(u"service"), NSString(u"Facebook"));
}

TEST_F(MessagingCenterTest, ASendToACenterWithoutAServerEndsAtOnce)
{
    PlistValue request;
    request.setObjectForKey(u"service", NSString(u"Twitter"));
    auto lonely = CPDistributedMessagingCenter::centerNamed(u"com.vellora.test.nobody-serves");
    EXPECT_FALSE(lonely->sendMessageName(kMessage, request)); // no socket file at all

    // The socket file of a server that is gone: bound once, nobody listening now.
    auto path = CPDistributedMessagingCenter::socketPath(u"com.vellora.test.nobody-serves");
    auto address = UnixSocketAddress::forPath(path);
    ASSERT_TRUE(address);
    // bind creates the socket's file and close leaves it behind, so a connect finds the file and
    // is refused. The send has to report that, not wait for a server.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, address->address(), address->length()), 0);
    ::close(fd);
    EXPECT_FALSE(lonely->sendMessageName(kMessage, request));

    // A server that starts later takes the place over.
    EXPECT_TRUE(lonely->runServerOnCurrentThread());
    // Nothing runs the loop here, so YES means that the message was handed to the socket, not that
    // it was handled.
    EXPECT_TRUE(lonely->sendMessageName(kMessage, request));
    // A name that is being served cannot be taken by a second center, unlike the abandoned file
    // above.
    EXPECT_FALSE(CPDistributedMessagingCenter(u"com.vellora.test.center").runServerOnCurrentThread());
}

TEST_F(MessagingCenterTest, APeerOfAnotherUserIsNotLetIn)
{
    // Only root can turn a child into another user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a sender as another user";
    // Let the user nobody reach the socket, so that only the server's own check stands
    // in its way.
    for (fs::path folder = CPDistributedMessagingCenter::socketPath(kCenter).parent_path();
         folder != s_root->path().parent_path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
    ::chmod(CPDistributedMessagingCenter::socketPath(kCenter).c_str(), 0666);

    auto stranger = startChild("send-as-nobody", "from a stranger");
    ASSERT_TRUE(stranger) << stranger.error().message;
    // 3 would mean that the child never became nobody, and the rest would prove nothing. Whether
    // its send answered YES is left open, since bytes can enter the socket before the server turns
    // the peer away.
    EXPECT_NE(serveUntilExit(*stranger), 3);

    // The stranger connected first, so once this later message is in, the stranger's
    // connection has been dealt with.
    PlistValue own;
    own.setObjectForKey(u"service", NSString(u"Mail"));
    EXPECT_TRUE(s_center->sendMessageName(kMessage, own));
    ASSERT_TRUE(waitForDeliveries(1));
    RunLoop::main().runPending();
    ASSERT_EQ(s_deliveries.size(), 1u);
    EXPECT_EQ(*s_deliveries[0].userInfo.stringForKey(u"service"), NSString(u"Mail"));
}

TEST_F(MessagingCenterTest, QuietConnectionsAreClosedAfterTheIdleTimeAndTheSendersBehindThemAreServed)
{
    RunLoop& loop = RunLoop::main();
    // From here the idle time passes only when the test advances the clock, so the connections
    // below all count from the same moment.
    loop.setVirtualClock(true);
    const Bytes whole = notesRequest("a quiet one");
    struct Shape {
        const char* what;
        Bytes sent;
    };
    const std::vector<Shape> shapes = {
        { "nothing", {} },
        { "three header bytes", Bytes(whole.begin(), whole.begin() + 3) },
        { "the header and half the message", Bytes(whole.begin(), whole.begin() + whole.size() / 2) },
    };
    // As many as the server serves at once: a sender after them waits in the backlog.
    std::vector<std::unique_ptr<RawClient>> quiet;
    // Takes the three shapes in turn, so that each kind of silence is among the connections that
    // fill the server.
    for (std::size_t i = 0; i < CPDistributedMessagingCenter::kMaxConnections; ++i) {
        quiet.push_back(std::make_unique<RawClient>(kCenter));
        ASSERT_TRUE(quiet.back()->connected());
        if (!shapes[i % shapes.size()].sent.empty())
            quiet.back()->write(shapes[i % shapes.size()].sent);
    }
    // Accepting is not yet reading: the count shows that every place is taken, and runPending then
    // lets the partial messages in, which heldBytes has to show.
    ASSERT_TRUE(loop.runUntil(
        [&] { return s_center->connectionCount() == CPDistributedMessagingCenter::kMaxConnections; },
        RunLoop::Seconds(30)));
    loop.runPending();
    EXPECT_GT(s_center->heldBytes(), 0u);

    PlistValue share;
    share.setObjectForKey(u"service", NSString(u"Notes"));
    share.setObjectForKey(u"text", NSString(u"after the quiet ones"));
    // Succeeds although no place is free, because a connection in the backlog can already be
    // written to.
    ASSERT_TRUE(s_center->sendMessageName(kMessage, share));

    // Half a second short of the limit nothing may have changed: the quiet ones are open and the
    // share still waits. The next step of one second takes them half a second past it.
    loop.advance(RunLoop::Seconds(CPDistributedMessagingCenter::kIdleSeconds - 0.5));
    EXPECT_TRUE(s_deliveries.empty());
    for (std::size_t i = 0; i < quiet.size(); ++i) {
        SCOPED_TRACE(shapes[i % shapes.size()].what);
        EXPECT_TRUE(quiet[i]->stillOpen());
    }

    loop.advance(RunLoop::Seconds(1));
    for (std::size_t i = 0; i < quiet.size(); ++i) {
        SCOPED_TRACE(shapes[i % shapes.size()].what);
        EXPECT_TRUE(quiet[i]->closedByServer());
    }
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(s_deliveries.size(), 1u);
    EXPECT_EQ(textOf(s_deliveries[0]), "after the quiet ones");
    // Closing a connection must also give back the bytes kept for its unfinished message.
    EXPECT_EQ(s_center->heldBytes(), 0u);
}

TEST_F(MessagingCenterTest, AConnectionTheServerDoesNotReadIsNotIdle)
{
    // One connection streams messages without pause; each waits while the one before it is
    // handled, and the handler takes longer than the idle time on the loop's clock.
    RunLoop& loop = RunLoop::main();
    loop.setVirtualClock(true);
    // Moves the clock past the idle time within each delivery, while the later messages already
    // lie in the socket. Counting that time as silence would close the connection after the first
    // message and lose the other two.
    s_onDelivery = [&] { loop.advance(RunLoop::Seconds(CPDistributedMessagingCenter::kIdleSeconds + 1)); };
    RawClient stream(kCenter);
    for (int i = 0; i < 3; ++i)
        stream.write(notesRequest("slow " + std::to_string(i)));
    ASSERT_TRUE(waitForDeliveries(3));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(textOf(s_deliveries[std::size_t(i)]), "slow " + std::to_string(i));
}

TEST_F(MessagingCenterTest, TheBytesHeldForUnfinishedMessagesStayWithinTheBound)
{
    // Four senders announce 120 MiB each and send all of it but the last byte, as fast as
    // the server takes it. The earliest may take its whole message; the three others share
    // what the bound leaves, and wait unread.
    RunLoop& loop = RunLoop::main();
    loop.setVirtualClock(true);
    constexpr std::size_t announced = std::size_t(120) << 20;
    const std::string name = "com.vellora.test.center.post";
    // A read-only anonymous mapping reads as zeros without taking 120 MiB of memory, and all four
    // senders send from it.
    void* zeros = ::mmap(nullptr, announced, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    // One byte short of what is announced, so no message is ever complete. The zeros also fill the
    // place of the name, which is why the header's payload length is announced less the name's
    // size.
    const std::span<const std::uint8_t> body(static_cast<const std::uint8_t*>(zeros), announced - 1);

    std::vector<std::unique_ptr<RawClient>> senders;
    std::vector<std::size_t> sent(4, 0);
    auto pump = [&] {
        // Until a round in which no sender gets a byte in, twice in a row.
        for (int idle = 0; idle < 2;) {
            bool progress = false;
            for (std::size_t i = 0; i < senders.size(); ++i) {
                // Goes on from where this sender was last refused. One that is finished or closed
                // adds 0 and no longer counts as progress, so the pump can end.
                std::size_t took = senders[i]->writeSome(body.subspan(sent[i]));
                sent[i] += took;
                progress = progress || took > 0;
            }
            // The server has to read between the rounds; without it the sockets would stay full
            // and the pump would stop after one buffer each.
            loop.runPending();
            idle = progress ? 0 : idle + 1;
        }
    };
    for (int i = 0; i < 4; ++i) {
        senders.push_back(std::make_unique<RawClient>(kCenter));
        senders.back()->write(CPDistributedMessagingCenter::encodeHeader(name, announced - name.size()));
        loop.runPending(); // so that the senders begin in this order
    }
    pump();
    EXPECT_LE(s_center->heldBytes(), CPDistributedMessagingCenter::kMaxHeldBytes);
    EXPECT_LE(s_center->memoryBytes(), CPDistributedMessagingCenter::kMaxMemoryBytes);
    EXPECT_EQ(sent[0], body.size()) << "the earliest was held back";
    // What is left once the earliest has room for a message of the greatest size, though it
    // announced only 120 MiB of the 128.
    constexpr std::uint64_t othersShare
        = CPDistributedMessagingCenter::kMaxHeldBytes - CPDistributedMessagingCenter::kMaxMessageBytes;
    const std::uint64_t slack = std::uint64_t(8) << 20; // what the sockets' buffers take meanwhile
    EXPECT_LE(sent[1] + sent[2] + sent[3], othersShare + slack);

    // The earliest stalls and is closed; the next one takes its place and gets its bytes in.
    loop.advance(RunLoop::Seconds(CPDistributedMessagingCenter::kIdleSeconds + 0.5));
    // Closing it frees what it held. The clock has moved just as far for the others, but they were
    // waiting for the server to read, so the next one must still be there to send the rest of its
    // body.
    EXPECT_TRUE(senders[0]->closed());
    pump();
    EXPECT_EQ(sent[1], body.size());
    EXPECT_LE(s_center->heldBytes(), CPDistributedMessagingCenter::kMaxHeldBytes);
    EXPECT_LE(s_center->memoryBytes(), CPDistributedMessagingCenter::kMaxMemoryBytes);

    // Three senders are left, and four rounds let each have its turn to fill up, fall quiet and be
    // closed.
    for (int round = 0; round < 4; ++round) {
        loop.advance(RunLoop::Seconds(CPDistributedMessagingCenter::kIdleSeconds + 0.5));
        pump();
    }
    for (std::size_t i = 0; i < senders.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(senders[i]->closed());
    }
    EXPECT_EQ(s_center->heldBytes(), 0u);
    EXPECT_TRUE(s_deliveries.empty());
    ::munmap(zeros, announced);
}

TEST_F(MessagingCenterTest, ASenderSlowerThanTheLeastRateIsClosedThoughNeverQuietAndAFasterOneIsServed)
{
    // Each sender sends a burst, then some bytes every second of the loop's clock, never
    // quiet for the idle time. The server reads each second's bytes before the clock moves.
    using Center = CPDistributedMessagingCenter;
    RunLoop& loop = RunLoop::main();
    loop.setVirtualClock(true);
    constexpr std::size_t MiB = std::size_t(1) << 20;
    const std::string name = kMessage.UTF8String();
    struct Case {
        const char* what;
        Bytes message;
        std::size_t burst, perSecond;
        double lateAfter; // seconds after the first byte; 0: never late
    };
    PlistValue large;
    large.setObjectForKey(u"service", NSString(u"Notes"));
    large.setObjectForKey(u"images", PlistValue::Array { Bytes(60 * MiB, 9) });
    const Bytes largeMessage = message(name, binaryPlist(large));
    // The announced payload is 16 MiB and the whole message is filled up with zeros. It is twice
    // the burst, so it is still unfinished when the sender slows to a byte a second.
    Bytes announced16MiB = Center::encodeHeader(name, 16 * MiB);
    announced16MiB.resize(announced16MiB.size() + name.size() + 16 * MiB);
    const std::size_t burst8MiB = Center::kHeaderBytes + 8 * MiB;
    // The time allowed is kMessageFloorSeconds plus the bytes received divided by
    // kMinBytesPerSecond. The 8 MiB burst buys its sender extra time, while single bytes buy next
    // to none. At one and a half times the least rate, 60 MiB take two thirds of the time that
    // rate would need, so that sender is never late.
    const std::vector<Case> cases = {
        { "a byte a second", notesRequest("trickled"), Center::kHeaderBytes, 1,
            Center::kMessageFloorSeconds },
        { "8 MiB at once, then a byte a second", announced16MiB, burst8MiB, 1,
            Center::kMessageFloorSeconds + double(burst8MiB) / Center::kMinBytesPerSecond },
        { "60 MiB at half again the least rate", largeMessage, 0,
            std::size_t(Center::kMinBytesPerSecond * 1.5), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s_deliveries.clear();
        RawClient sender(kCenter);
        std::size_t sent = 0;
        auto sendUpTo = [&](std::size_t end) {
            end = std::min(end, c.message.size());
            // Each turn lets the server read, which makes room for more. A thousand refusals in a
            // row, or a closed connection, end the attempt, so a server that stops reading gives a
            // failed check and not a hang.
            for (int refused = 0; sent < end && refused < 1000 && !sender.closed();) {
                std::size_t took = sender.writeSome(std::span(c.message).subspan(sent, end - sent));
                sent += took;
                refused = took ? 0 : refused + 1;
                loop.runPending();
            }
        };
        // At least one byte goes out even with a burst of 0, so that every message begins at
        // second 0 of the count.
        sendUpTo(std::max<std::size_t>(c.burst, 1));
        double closedAt = 0;
        // Advances first, then looks, then sends, so each second's bytes are in before the clock
        // moves again. A delivery or a closed connection ends the loop early, and 20 seconds end
        // it in any case.
        for (int second = 1; second <= 20 && !closedAt && s_deliveries.empty(); ++second) {
            loop.advance(RunLoop::Seconds(1));
            if (!sender.stillOpen())
                closedAt = second;
            else
                sendUpTo(sent + c.perSecond);
        }
        if (c.lateAfter > 0) {
            // closedAt is a whole second, the first at which the end was seen: a limit of 12.5
            // would show as 13, hence the margin of one. A sender that was never closed leaves 0
            // and fails here.
            EXPECT_GT(closedAt, c.lateAfter) << "closed early";
            EXPECT_LE(closedAt, c.lateAfter + 1) << "not closed when late";
            EXPECT_TRUE(s_deliveries.empty());
        } else {
            EXPECT_EQ(closedAt, 0) << "a sender above the least rate was closed";
            ASSERT_TRUE(waitForDeliveries(1));
            EXPECT_EQ((*s_deliveries[0].userInfo.arrayForKey(u"images"))[0].data()->size(), 60 * MiB);
        }
        EXPECT_EQ(s_center->heldBytes(), 0u);
        EXPECT_LE(s_center->memoryBytes(), Center::kMaxMemoryBytes);
    }
}

TEST_F(MessagingCenterTest, OneConnectionsStreamLetsOthersAndTheLoopInBetweenItsMessages)
{
    // Twenty messages arrive on one connection at once, one on another; a readable source
    // and a timer come due while the first message is handled.
    RawClient stream(kCenter);
    Bytes all;
    for (int i = 0; i < 20; ++i) {
        Bytes one = notesRequest("stream " + std::to_string(i));
        all.insert(all.end(), one.begin(), one.end());
    }
    // All twenty lie in the socket before the loop runs, so the server could take them in one go;
    // the test is that it does not.
    stream.write(all);
    RawClient other(kCenter);
    other.write(notesRequest("other"));

    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    // Each keeps how many messages had been delivered when its callback ran.
    std::size_t deliveredBeforeSource = 0, deliveredBeforeTimer = 0;
    auto source = RunLoop::main().addFdSource(wake[0], [&] {
        char byte;
        [[maybe_unused]] auto got = ::read(wake[0], &byte, 1);
        deliveredBeforeSource = s_deliveries.size();
    });
    s_onDelivery = [&] {
        s_onDelivery = nullptr;
        [[maybe_unused]] auto put = ::write(wake[1], "x", 1);
        RunLoop::main().addTimer(RunLoop::Seconds(0), [&] { deliveredBeforeTimer = s_deliveries.size(); });
    };
    ASSERT_TRUE(waitForDeliveries(21));
    RunLoop::main().removeFdSource(source);
    ::close(wake[0]);
    ::close(wake[1]);

    std::vector<std::string> order;
    for (const auto& delivery : s_deliveries)
        order.push_back(textOf(delivery));
    auto otherAt = std::find(order.begin(), order.end(), "other") - order.begin();
    // With 21 deliveries, position 20 is the last, which would mean that the whole stream went
    // first.
    EXPECT_LT(otherAt, 20) << "the other connection's message waited for the whole stream";
    // With the other message taken out, the stream's own must be left at 0 to 19 in the order
    // sent.
    order.erase(order.begin() + otherAt);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[std::size_t(i)], "stream " + std::to_string(i));
    // 1 means after the first message and before the second. If the stream were handled without a
    // break, the source and the timer would see 20 or more.
    EXPECT_EQ(deliveredBeforeSource, 1u);
    EXPECT_EQ(deliveredBeforeTimer, 1u);
}

namespace {

struct SendOutcome {
    bool sent = false;
    CPDistributedMessagingCenter::SendReport report;
};

// A send from another thread of this process, as a sending process makes it: it waits
// for the server's answer, which the main run loop gives meanwhile.
SendOutcome sendWhileServing(const NSString& name, const PlistValue& userInfo)
{
    SendOutcome outcome;
    std::atomic<bool> done = false;
    CPDistributedMessagingCenter::setSendObserver(
        [&](const CPDistributedMessagingCenter::SendReport& report) { outcome.report = report; });
    std::thread sender([&] {
        outcome.sent = CPDistributedMessagingCenter(kCenter).sendMessageName(name, userInfo);
        done = true;
        RunLoop::main().post([] {}); // wakes the loop to see it
    });
    RunLoop::main().runUntil([&] { return done.load(); }, RunLoop::Seconds(90));
    sender.join();
    CPDistributedMessagingCenter::setSendObserver(nullptr);
    return outcome;
}

PlistValue notesShare(const char* text)
{
    PlistValue share;
    share.setObjectForKey(u"service", NSString(u"Notes"));
    share.setObjectForKey(u"text", NSString::fromUTF8(text));
    return share;
}

bool deliveredText(const std::string& text)
{
    return std::any_of(s_deliveries.begin(), s_deliveries.end(),
        [&](const Delivery& delivery) { return textOf(delivery) == text; });
}

// The descriptors of this process used up to the last: the soft limit lowered to just
// above the highest one open, and every free number below it taken. Undone at the end.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_fillers.push_back(fd);
    }
    ~DescriptorsUsedUp() { giveBack(); }
    void giveBack()
    {
        for (int fd : m_fillers)
            ::close(fd);
        m_fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved {};
    std::vector<int> m_fillers;
};

} // namespace

TEST_F(MessagingCenterTest, TheSenderLearnsWhetherTheServerTookItsMessage)
{
    struct Case {
        const char* what;
        NSString name;
        PlistValue userInfo;
        bool taken;
        std::string reason; // a part of the report's words
    };
    const std::vector<Case> cases = {
        { "a dictionary of a registered name", kMessage, notesShare("taken"), true, "" },
        { "a name nothing is registered for", u"com.vellora.test.center.other", notesShare("unheard"), false,
            "nothing in the server receives" },
        { "a payload that is no dictionary", kMessage, PlistValue(PlistValue::Array { NSString(u"a") }),
            false, "could not read it" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SendOutcome outcome = sendWhileServing(c.name, c.userInfo);
        EXPECT_EQ(outcome.sent, c.taken);
        EXPECT_EQ(outcome.report.sent, c.taken);
        EXPECT_EQ(outcome.report.center, kCenter);
        EXPECT_EQ(outcome.report.name, c.name);
        EXPECT_NE(outcome.report.error.find(c.reason), std::string::npos) << outcome.report.error;
    }
    EXPECT_EQ(s_deliveries.size(), 1u);

    // Nobody serving, the report says so at once.
    CPDistributedMessagingCenter::SendReport lonely;
    CPDistributedMessagingCenter::setSendObserver(
        [&](const CPDistributedMessagingCenter::SendReport& report) { lonely = report; });
    EXPECT_FALSE(
        CPDistributedMessagingCenter(u"com.vellora.test.nobody").sendMessageName(kMessage, notesShare("")));
    CPDistributedMessagingCenter::setSendObserver(nullptr);
    EXPECT_FALSE(lonely.sent);
    EXPECT_NE(lonely.error.find("no server listens"), std::string::npos) << lonely.error;
}

TEST_F(MessagingCenterTest, OneProgramHoldingEverySlotKeepsNoOtherProcessOut)
{
    // The loop's clock stands still: no idle time-out or least rate ever frees a slot, so
    // only the sharing of the slots can let the share in.
    RunLoop& loop = RunLoop::main();
    loop.setVirtualClock(true);
    using vellora::test::FloodShape;
    const std::vector<std::pair<const char*, FloodShape>> shapes = {
        { "tiny complete messages without pause", FloodShape::tinyMessages },
        { "messages begun and never finished", FloodShape::begunMessages },
    };
    constexpr std::size_t flooding = CPDistributedMessagingCenter::kMaxConnections + 16;
    for (const auto& [what, shape] : shapes) {
        SCOPED_TRACE(what);
        s_deliveries.clear();
        {
            vellora::test::SlotFlood flood(
                CPDistributedMessagingCenter::socketPath(kCenter), kMessage.UTF8String(), flooding, shape);
            ASSERT_TRUE(flood.started()) << flood.error();
            ASSERT_TRUE(
                loop.runUntil([&] { return s_center->connectionCount() >= flooding; }, RunLoop::Seconds(30)));

            std::size_t connectionsAtDelivery = 0;
            s_onDelivery = [&] {
                if (textOf(s_deliveries.back()) == "through the flood")
                    connectionsAtDelivery = s_center->connectionCount();
            };
            SendOutcome share = sendWhileServing(kMessage, notesShare("through the flood"));
            EXPECT_TRUE(share.sent) << share.report.error;
            EXPECT_TRUE(deliveredText("through the flood"));
            EXPECT_GE(connectionsAtDelivery, flooding) << "the flood had let go first";
            s_onDelivery = nullptr;
        }
        // The flood's end frees every connection, the waiting ones too.
        EXPECT_TRUE(loop.runUntil([&] { return s_center->connectionCount() == 0; }, RunLoop::Seconds(30)));
        EXPECT_EQ(s_center->heldBytes(), 0u);
    }
}

TEST_F(MessagingCenterTest, OutOfDescriptorsTheServerShedsItsOldestIdleConnectionThenRestsUntilSomeAreFree)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime probes memory through a pipe of its own, which a process out
    // of descriptors cannot make: its checks then report objects that are whole as broken.
    GTEST_SKIP() << "a sanitized process cannot run out of descriptors (the release build runs this test)";
#endif
    RunLoop& loop = RunLoop::main();
    loop.setVirtualClock(true);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<RawClient>(kCenter));
        loop.advance(RunLoop::Seconds(0.1)); // accepted in this order, each heard from later
    }
    RawClient midMessage(kCenter);
    const Bytes unfinished = notesRequest("never finished");
    midMessage.write(Bytes(unfinished.begin(), unfinished.begin() + 5));
    loop.runPending();
    ASSERT_EQ(s_center->connectionCount(), 3u);
    const std::size_t shortagesBefore = s_center->descriptorShortages();

    // A share comes while no descriptor is left: the oldest idle connection makes room.
    auto first = std::make_unique<RawClient>(kCenter);
    first->write(notesRequest("in the room of the idle one"));
    DescriptorsUsedUp usedUp;
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(textOf(s_deliveries[0]), "in the room of the idle one");
    EXPECT_TRUE(idle[0]->closed());
    EXPECT_TRUE(idle[1]->stillOpen());

    // With the other idle ones gone, only a connection in a message is left: the listener
    // rests, and the share waits for descriptors.
    usedUp.giveBack();
    idle[1].reset();
    first.reset();
    ASSERT_TRUE(loop.runUntil([&] { return s_center->connectionCount() == 1; }, RunLoop::Seconds(30)));
    RawClient second(kCenter);
    second.write(notesRequest("once descriptors are free"));
    DescriptorsUsedUp again;
    loop.runPending();
    EXPECT_GT(s_center->descriptorShortages(), shortagesBefore);
    EXPECT_TRUE(midMessage.stillOpen()) << "a connection in a message was shed";
    EXPECT_EQ(s_deliveries.size(), 1u);
    again.giveBack();
    loop.advance(RunLoop::Seconds(foundation::SocketListener::kLongestPauseSeconds));
    ASSERT_TRUE(waitForDeliveries(2));
    EXPECT_EQ(textOf(s_deliveries[1]), "once descriptors are free");
}

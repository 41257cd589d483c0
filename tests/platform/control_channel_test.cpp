/*
 * Runs a control server inside the test process and talks to it over its Unix socket, through the
 * client function and with bytes made by hand. The server answers from the main run loop, so a
 * client that waits for its reply has to sit on another thread while the main thread turns the
 * loop. Requests and replies are a four-byte length followed by a plist. All tests share the one
 * server, its root and the device facts, so each must leave them fit for the next.
 */
#include "platform/device/DeviceRoot.h"
#include "platform/devicefacts/DeviceFacts.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/internal/PlistIO.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/TemporaryFolder.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace device;
using foundation::Bytes;
using foundation::PlistValue;
using foundation::RunLoop;

namespace {

// One server per process: the suite starts it once, under a root deep enough that the
// socket's path does not fit a sockaddr_un.
class ControlChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_base = std::make_unique<vellora::TemporaryFolder>("vellora-control");
        ASSERT_TRUE(*s_base) << s_base->error();
        // Each folder name is short enough for a file system, but the two alone take 120
        // characters, more than the 108 bytes Linux gives sun_path.
        s_root = *s_base / std::string(60, 'd') / std::string(60, 'e');
        DeviceRoot::setCurrent(s_root);
        // Guards the premise: were the path to fit, the suite would pass without trying the
        // long-path way at all.
        ASSERT_GT(socketPath().string().size(), sizeof(sockaddr_un::sun_path));
        // Has to come before start: the leftover file would make a plain bind fail with "address
        // in use", so the server must get past it.
        leaveStaleSocket();

        // The brackets show where each argument begins and ends, so an empty one is not lost:
        // "post" and "" give "[post][]".
        ControlServer::registerCommand("echo", [](const std::vector<std::string>& args) {
            std::string joined;
            for (const auto& arg : args)
                joined += "[" + arg + "]";
            return ControlReply { true, joined, {} };
        });
        // A command that is found but fails, to be told apart from one that does not exist.
        ControlServer::registerCommand("refuse", [](const std::vector<std::string>&) {
            return ControlReply { false, {}, "no such composer" };
        });
        auto started = ControlServer::start("testproc");
        ASSERT_TRUE(started.ok()) << started.error().message;
    }
    static void TearDownTestSuite() { s_base.reset(); }

    static std::filesystem::path socketPath() { return s_root / "private/var/run/vellora/testproc.ctl"; }

    // The socket's address through an open descriptor of its folder (the path is long).
    static sockaddr_un addressThrough(int folder)
    {
        // The folder's descriptor must stay open until bind or connect has used this address,
        // since the path leads through it. The name is short, as in
        // "/proc/self/fd/7/testproc.ctl", and is copied with its closing null.
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::string name = "/proc/self/fd/" + std::to_string(folder) + "/testproc.ctl";
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        return address;
    }

    // A socket file with nobody behind it, as a crashed process leaves one.
    static void leaveStaleSocket()
    {
        std::filesystem::create_directories(socketPath().parent_path());
        // O_PATH gives a handle to the folder as a place only, which is all that the /proc path
        // needs.
        int folder = ::open(socketPath().parent_path().c_str(), O_PATH | O_DIRECTORY);
        sockaddr_un address = addressThrough(folder);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind creates the socket file and closing the descriptor does not remove it, which is
        // what leaves it stale.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ::close(folder);
        ASSERT_TRUE(std::filesystem::exists(socketPath()));
    }

    // Runs `client` on a thread of its own while the main run loop serves it.
    template <class Client> static void whileServing(Client client)
    {
        // Written by the client's thread and read by the loop's, hence atomic. It is set before
        // the empty task is posted, so the wake-up finds it true.
        std::atomic<bool> done = false;
        std::thread thread([&] {
            client();
            done = true;
            RunLoop::main().post([] {}); // wakes the loop to see it
        });
        // The limit turns a loop that waits in vain into a failed check.
        bool finished = RunLoop::main().runUntil([&] { return done.load(); }, RunLoop::Seconds(30));
        // Joined before the check and before returning, because the thread holds references to
        // this function's locals.
        thread.join();
        EXPECT_TRUE(finished) << "the client did not finish";
    }

    // Sends one command while the loop serves it. The reply starts out empty because the client's
    // thread fills it in; it is read only after whileServing has joined that thread.
    static device::ErrorOr<ControlReply> send(
        const std::string& command, const std::vector<std::string>& args = {})
    {
        std::optional<device::ErrorOr<ControlReply>> reply;
        whileServing([&] { reply = sendControlCommand("testproc", command, args, 5); });
        return *reply;
    }

    // Connects without the client function, for requests that function would not make. The caller
    // owns the descriptor. The folder can be closed at once, as a connected socket no longer needs
    // its path.
    static int connectRaw()
    {
        int folder = ::open(socketPath().parent_path().c_str(), O_PATH | O_DIRECTORY);
        sockaddr_un address = addressThrough(folder);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(folder);
        EXPECT_EQ(connected, 0);
        return fd;
    }

    // Takes the length apart from the body, so a header can claim what does not follow.
    static Bytes framed(const Bytes& body, std::uint32_t length)
    {
        // Highest byte first: 258 goes out as 0, 0, 1, 2.
        Bytes bytes = { std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
            std::uint8_t(length) };
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    }
    static Bytes framed(const Bytes& body) { return framed(body, std::uint32_t(body.size())); }
    static Bytes framed(const PlistValue& message)
    {
        return framed(foundation::plistToBytes(message, foundation::PlistFormat::Binary));
    }

    // Sends raw bytes and answers the error text of the reply ("" when none came).
    static std::string rawExchange(const Bytes& bytes)
    {
        std::string error;
        whileServing([&] {
            int fd = connectRaw();
            // A failed ASSERT leaves only this lambda, so the thread still reports that it is done
            // and the loop does not wait out its limit.
            ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
            Bytes reply(1 << 16);
            std::size_t got = 0;
            // Reads until the server closes the connection, since a reply may come in pieces.
            for (ssize_t n; (n = ::recv(fd, reply.data() + got, reply.size() - got, 0)) > 0;)
                got += std::size_t(n);
            ::close(fd);
            // Less than a whole length header counts as no reply, and the error stays "".
            if (got < 4)
                return;
            // The plist starts after the four bytes of length.
            auto message = foundation::plistFromBytes(std::span(reply.data() + 4, got - 4));
            ASSERT_TRUE(message.ok());
            ASSERT_EQ(*message->objectForKey(u"ok"), PlistValue(false));
            error = message->stringForKey(u"error")->UTF8String();
        });
        return error;
    }

    static inline std::unique_ptr<vellora::TemporaryFolder> s_base;
    static inline std::filesystem::path s_root;
};

TEST_F(ControlChannelTest, PingAnswersPong)
{
    // The suite registers no "ping": the server brings it along, as it does "reload-facts" and
    // "quit".
    auto reply = send("ping");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->output, "pong");
}

TEST_F(ControlChannelTest, CommandsGetTheirArgumentsAndTheirReplyReachesTheClient)
{
    // An empty word, letters outside ASCII and 100,000 bytes at once, still within the 1 MiB a
    // request may have.
    auto echoed = send("echo", { "post", "", "ünï code", std::string(100000, 'x') });
    ASSERT_TRUE(echoed.ok()) << echoed.error().message;
    EXPECT_TRUE(echoed->ok);
    EXPECT_EQ(echoed->output, "[post][][ünï code][" + std::string(100000, 'x') + "]");

    auto refused = send("refuse");
    // Two levels of success: reply.ok() says the exchange worked, refused->ok what the command
    // made of it.
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->error, "no such composer");

    auto unknown = send("dance");
    ASSERT_TRUE(unknown.ok());
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->error, "unknown command 'dance'");
}

TEST_F(ControlChannelTest, BadRequestsAreAnsweredWithAnErrorAndTheServerGoesOn)
{
    using Dictionary = PlistValue::Dictionary;
    using Array = PlistValue::Array;
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;
    };
    // The first case sends a header alone, 00 10 00 01 for 1,048,577 bytes, so the length itself
    // must be refused without waiting for a body. The later ones get further in turn: unreadable
    // bytes, a plist that is no dictionary, a bad command, bad args.
    const std::vector<Case> cases = {
        { "larger than 1 MiB", framed({}, (1u << 20) + 1), "request larger than 1 MiB" },
        { "not a plist", framed(Bytes { 'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff, 0x13 }),
            "malformed request" },
        { "empty body", framed(Bytes {}), "malformed request" },
        { "an array", framed(PlistValue(Array {})), "malformed request" },
        { "no command", framed(PlistValue(Dictionary { { u"args", PlistValue(Array {}) } })),
            "request without a command" },
        { "command of another type", framed(PlistValue(Dictionary { { u"command", PlistValue(7) } })),
            "request without a command" },
        { "args a string",
            framed(PlistValue(
                Dictionary { { u"command", PlistValue(u"echo") }, { u"args", PlistValue(u"post") } })),
            "request args must be an array of strings" },
        { "args of numbers",
            framed(PlistValue(Dictionary {
                { u"command", PlistValue(u"echo") }, { u"args", PlistValue(Array { PlistValue(7) }) } })),
            "request args must be an array of strings" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rawExchange(c.bytes), c.error);
    }

    // The same server took every bad request above, so this shows it still serves.
    auto reply = send("ping");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->output, "pong");
}

TEST_F(ControlChannelTest, APeerThatLeavesMidRequestDoesNotDisturbTheServer)
{
    whileServing([] {
        int fd = connectRaw();
        // The header promises 256 bytes and two follow before the peer closes.
        Bytes half = { 0, 0, 1, 0, 'b', 'p' };
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    // The client may be done before the server has seen it leave; this lets the loop deal with
    // what is waiting before the next request.
    RunLoop::main().runPending();
    auto reply = send("ping");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->output, "pong");
}

TEST_F(ControlChannelTest, ReloadFactsReadsTheFactsFileAgain)
{
    EXPECT_FALSE(DeviceFacts::locked());
    std::filesystem::path file = DeviceRoot::resolve(paths::deviceFacts);
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(foundation::writePlistFileAtomically(
        file, PlistValue(PlistValue::Dictionary { { u"locked", PlistValue(true) } }))
                    .ok());
    // Writing the file is not enough: the facts already read stay in use until they are reloaded.
    EXPECT_FALSE(DeviceFacts::locked());

    auto reply = send("reload-facts");
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->ok);
    EXPECT_TRUE(DeviceFacts::locked());
    // Removed and reloaded, so that later tests in this process don't find the device locked.
    std::filesystem::remove(file);
    DeviceFacts::reload();
}

TEST_F(ControlChannelTest, QuitStopsTheMainRunLoop)
{
    std::optional<device::ErrorOr<ControlReply>> reply;
    // whileServing would not do here: it ends the loop by its own condition, while this test needs
    // run() to return because of quit.
    std::thread client([&] { reply = sendControlCommand("testproc", "quit", {}, 5); });
    RunLoop::main().run(); // returns once quit has been served
    client.join();
    ASSERT_TRUE(reply->ok()) << reply->error().message;
    EXPECT_TRUE((*reply)->ok);
}

TEST_F(ControlChannelTest, NobodyListeningIsAnError)
{
    // Called straight from the main thread, as there is no server whose loop would have to turn.
    auto reply = sendControlCommand("nobody", "ping", {}, 1);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().message.find("nothing answers on"), std::string::npos) << reply.error().message;
    EXPECT_FALSE(sendControlCommand("../testproc", "ping", {}, 1).ok());
}

TEST_F(ControlChannelTest, StartingTwiceIsRefused)
{
    // The suite's server already runs in this process under this name.
    EXPECT_FALSE(ControlServer::start("testproc").ok());
}

TEST_F(ControlChannelTest, PeersOfAnotherUserAreNotServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Open the way for the other user, so that only the peer check can stop it.
    for (auto path = socketPath().parent_path(); path != s_base->path().parent_path(); path = path.parent_path())
        ::chmod(path.c_str(), 0755);
    ::chmod(socketPath().c_str(), 0666);

    std::atomic<bool> done = false;
    // Stays -1 if no child could be started; WIFEXITED is false for that, so the test fails
    // instead of passing unseen.
    int status = -1;
    // Waiting for the child blocks, so it happens here while the main thread keeps the server
    // answering.
    std::thread waiter([&] {
        // The exit code tells how far the child came: 3, it could not change folder or user; 4, it
        // could not connect; 1, it was answered; 0, it was not. The group is changed before the
        // user, because without root the group could no longer be set.
        auto child = vellora::ChildProcess::fork([] {
            // A relative name: the long path does not fit, and /proc/self is closed to the
            // process once it has changed its user.
            if (::chdir(socketPath().parent_path().c_str()) != 0 || ::setgid(65534) != 0
                || ::setuid(65534) != 0)
                return 3;
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, "testproc.ctl");
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return 4;
            // An empty body from a peer of the same user is answered with "malformed request", so
            // silence here comes from who is asking and not from what was asked.
            Bytes request = framed({}, 0);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char byte;
            return ::recv(fd, &byte, 1, 0) > 0 ? 1 : 0; // closed or reset, never answered
        });
        if (child)
            status = child->wait();
        done = true;
        RunLoop::main().post([] {});
    });
    RunLoop::main().runUntil([&] { return done.load(); }, RunLoop::Seconds(30));
    waiter.join();
    ::chmod(socketPath().c_str(), 0600);
    // The exit code means something only for a child that ended by itself, so this is asserted
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's request was served";
}

} // namespace

// The messaging center's server receiving arbitrary bytes on its socket: a real
// connection to a server running on this process's main run loop, the bytes written into
// it as a sender would, then the sender's end closed. Messages of the registered name
// reach a target, which reads the user info as the service does.
//
// The first byte picks what the rest is: (even) the bytes on the wire as they stand
// (headers, names, payloads, several messages, a message cut short), or (odd) the payload
// of one message, which the target frames with a correct header, so that the payload
// reader sees every mutation of it.
//
// Whatever the bytes, the server must close the connection once the sender is done, and
// go on serving: the connection count never builds up.

#include "fuzz/Check.h"
#include "fuzz/FuzzDevice.h"
#include "fuzz/Unfolding.h"
#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/internal/UnixSocketAddress.h"
#include "tools/common/MessageLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using appsupport::CPDistributedMessagingCenter;
using foundation::NSString;
using foundation::PlistValue;
using foundation::RunLoop;
using objc::id;
using vellora::fuzz::check;

const NSString kCenter = u"com.tarnwick.vellora2";
const NSString kMessage = u"com.tarnwick.vellora2.post";

std::filesystem::path s_socket;
std::size_t s_runs = 0;
std::size_t s_delivered = 0; // read by nobody: keeps the target's reads from being left out

// The receiver of delivered messages: looks at every key as a handler would.
id handleIMP(const id&, objc::SEL, NSString, PlistValue userInfo)
{
    ++s_delivered;
    if (const auto* dictionary = userInfo.dictionary())
        for (const auto& [key, value] : *dictionary)
            s_delivered = s_delivered + key.length() + (value.string() ? value.string()->length() : 0);
    return nullptr;
}

objc::Class* targetClass()
{
    static objc::Class* cls = [] {
        objc::Class* c
            = foundation::defineClass("VelloraFuzzMessageTarget", foundation::NSObject::staticClass());
        objc::class_addMethod<id, NSString, PlistValue>(
            c, objc::sel_registerName("handleMessageNamed:withUserInfo:"), &handleIMP, "@@:@@");
        return c;
    }();
    return cls;
}

id s_target;

int connectToCenter()
{
    auto address = foundation::UnixSocketAddress::forPath(s_socket);
    if (!address)
        vellora::fuzz::giveUp("the center's socket path: " + address.error().message);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, address->address(), address->length()) != 0)
        vellora::fuzz::giveUp("cannot connect to the center");
    return fd;
}

// Runs the loop until the server has closed its end of `fd` (the sender has finished);
// answers whether it did within a generous number of turns.
bool serveUntilClosed(int fd)
{
    for (int turn = 0; turn < 100000; ++turn) {
        RunLoop::main().runPending();
        char sink[4096];
        ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
        pollfd wait { fd, POLLIN, 0 };
        ::poll(&wait, 1, 0);
    }
    return false;
}

void clearLogNowAndThen()
{
    if (++s_runs % 4096 != 0)
        return;
    std::error_code ignored;
    std::filesystem::remove(device::DeviceRoot::resolve(device::paths::messageLog), ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vellora::fuzz::makeThrowAwayDevice();
    appsupport::MessageLog::observeDeliveries(); // as springboard does
    auto center = CPDistributedMessagingCenter::centerNamed(kCenter);
    if (auto served = center->runServerOnCurrentThread(); !served)
        vellora::fuzz::giveUp("serving the center: " + served.error().message);
    s_target = objc::alloc<foundation::NSObject>(targetClass());
    center->registerForMessageName(
        kMessage, s_target, objc::sel_registerName("handleMessageNamed:withUserInfo:"));
    s_socket = CPDistributedMessagingCenter::socketPath(kCenter);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize)
{
    if (inputSize == 0)
        return 0;
    foundation::Bytes framed;
    const std::uint8_t* data = input + 1;
    std::size_t size = inputSize - 1;
    // A payload on the wire runs to its message's end, here mostly the input's.
    std::string_view wire(reinterpret_cast<const char*>(data), size);
    if (auto payload = wire.find("bplist00");
        payload != wire.npos && vellora::fuzz::unfoldsAtLength({ data + payload, size - payload }))
        return -1;
    if (input[0] & 1) {
        const std::string name = kMessage.UTF8String();
        framed = CPDistributedMessagingCenter::encodeHeader(name, size);
        framed.insert(framed.end(), name.begin(), name.end());
        framed.insert(framed.end(), data, data + size);
        data = framed.data();
        size = framed.size();
    }
    int fd = connectToCenter();
    // Written as the socket takes it, the server reading in between; a server that closed
    // the connection early (a bad header) makes the rest fail to send, as a sender sees it.
    std::size_t sent = 0;
    for (int turn = 0; sent < size && turn < 100000; ++turn) {
        ssize_t count = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (count > 0)
            sent += std::size_t(count);
        else if (count < 0 && errno != EAGAIN && errno != EINTR)
            break;
        RunLoop::main().runPending();
    }
    ::shutdown(fd, SHUT_WR);
    check(serveUntilClosed(fd), "the server kept a finished sender's connection open");
    ::close(fd);
    clearLogNowAndThen();
    return 0;
}

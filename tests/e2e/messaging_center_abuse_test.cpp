// The messaging center of a real springboard against senders that any app of the user
// could be: connections that say a few bytes and go quiet, senders that announce the
// largest messages and stall one byte short, a sender that trickles a byte at a time, and
// a share carrying 100 MiB of images for a service that never looks at them. Outcomes
// only: what arrives, and what springboard's memory (read from /proc) shows.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/foundation/internal/UnixSocketAddress.h"
#include "shared/Names.h"
#include "tests/support/RoadDevice.h"
#include "tests/support/SlotFlood.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/PlistJSON.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using appsupport::CPDistributedMessagingCenter;
using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using nlohmann::json;
using vellora::test::RoadDevice;

constexpr long kMiB = 1024; // in the KiB of /proc
constexpr long k64MB = 64'000'000 / 1024;

// A memory figure of springboard's /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB.
long springboardMemory(const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(device::springboardStatus().pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// A blocking connection to the service's center, as a raw sender makes it; -1 on failure.
int connectToService()
{
    auto address = foundation::UnixSocketAddress::forPath(
        CPDistributedMessagingCenter::socketPath(vellora::kCenterName));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!address || ::connect(fd, address->address(), address->length()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closes its end of `fd` within `milliseconds`.
bool closedByServerWithin(int fd, int milliseconds)
{
    pollfd wait { fd, POLLIN, 0 };
    if (::poll(&wait, 1, milliseconds) != 1)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Whether the server closes its end of `fd` within a minute (a watchdog, not a bound).
bool closedByServer(int fd)
{
    return closedByServerWithin(fd, 60'000);
}

json notesOnceThere(const RoadDevice& device)
{
    return device.askUntil({ "notes" }, [](const json& notes) { return !notes.empty(); }, std::chrono::seconds(60));
}

// The notes once the person's share of `text` has brought them to `count` (or a minute
// has passed).
json notesAfterSharing(const RoadDevice& device, const std::string& text, std::size_t count)
{
    auto share = device.vellora({ "share", "Notes", "--text", text });
    EXPECT_EQ(share.status, 0) << share.err;
    return device.askUntil({ "notes" }, [&](const json& notes) { return notes.size() >= count; },
        std::chrono::seconds(60));
}

// Springboard's resident memory once it has written a first note, in KiB; -1 when the
// note did not come.
long residentAfterAWarmUpNote(const RoadDevice& device)
{
    return notesAfterSharing(device, "Warm-up", 1).size() == 1 ? springboardMemory("VmRSS") : -1;
}

TEST(MessagingCenterAbuse, AShareArrivesBesideQuietConnectionsFillingTheServerAndTheyAreClosedInTime)
{
    RoadDevice device;
    ASSERT_EQ(device.vellora({ "device", "start" }).status, 0);
    const std::string name = vellora::kPostMessageName.UTF8String();
    const Bytes header = CPDistributedMessagingCenter::encodeHeader(name, 100);
    std::vector<int> quiet;
    for (std::size_t i = 0; i < CPDistributedMessagingCenter::kMaxConnections; ++i) {
        int fd = connectToService();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, header.data(), 3, MSG_NOSIGNAL), 3);
        quiet.push_back(fd);
    }

    auto share = device.vellora({ "share", "Notes", "--text", "Behind the quiet ones" });
    ASSERT_EQ(share.status, 0) << share.err;
    json notes = notesOnceThere(device);
    ASSERT_EQ(notes.size(), 1u) << notes.dump();
    EXPECT_EQ(notes[0].value("title", ""), "Behind the quiet ones");
    for (int fd : quiet) {
        EXPECT_TRUE(closedByServer(fd));
        ::close(fd);
    }
}

TEST(MessagingCenterAbuse, AProgramFloodingEverySlotWithTinyMessagesKeepsNoShareOut)
{
    // Never quiet and never late, the flood's connections are closed by no rule of time:
    // only the sharing of the slots lets the person's share in while it goes on.
    RoadDevice device;
    ASSERT_EQ(device.vellora({ "device", "start" }).status, 0);
    vellora::test::SlotFlood flood(CPDistributedMessagingCenter::socketPath(vellora::kCenterName),
        vellora::kPostMessageName.UTF8String(), CPDistributedMessagingCenter::kMaxConnections + 16,
        vellora::test::FloodShape::tinyMessages);
    ASSERT_TRUE(flood.started()) << flood.error();

    auto share = device.vellora({ "share", "Notes", "--text", "Through the flood" });
    ASSERT_EQ(share.status, 0) << share.err;
    json notes = notesOnceThere(device);
    ASSERT_EQ(notes.size(), 1u) << notes.dump();
    EXPECT_EQ(notes[0].value("title", ""), "Through the flood");
    EXPECT_EQ(::kill(flood.pid(), 0), 0) << "the flood had ended first";
}

TEST(MessagingCenterAbuse, StalledSendersOfTheLargestMessagesAreClosedAndTheirMemoryGivenBack)
{
    RoadDevice device;
    const long before = residentAfterAWarmUpNote(device);
    ASSERT_GT(before, 0);

    // Four senders each announce 120 MiB and send all of it but the last byte (zero pages
    // of a mapping nobody wrote, so that this process pays nothing for them).
    constexpr std::size_t announced = std::size_t(120) << 20;
    const std::string name = vellora::kPostMessageName.UTF8String();
    void* zeros = ::mmap(nullptr, announced, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    std::vector<int> closed(4, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&, i] {
            int fd = connectToService();
            if (fd < 0)
                return;
            Bytes header = CPDistributedMessagingCenter::encodeHeader(name, announced - name.size());
            header.insert(header.end(), name.begin(), name.end());
            bool inFull = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size());
            for (std::size_t sent = 0; inFull && sent < announced - name.size() - 1;) {
                ssize_t n = ::send(
                    fd, static_cast<const char*>(zeros) + sent, announced - name.size() - 1 - sent, MSG_NOSIGNAL);
                inFull = n > 0;
                sent += inFull ? std::size_t(n) : 0;
            }
            closed[std::size_t(i)] = closedByServer(fd) ? 1 : 0;
            ::close(fd);
        });
    for (auto& sender : senders)
        sender.join();
    ::munmap(zeros, announced);
    EXPECT_EQ(closed, std::vector<int>(4, 1));

    const long after = springboardMemory("VmRSS");
    const long peak = springboardMemory("VmHWM");
    std::cout << "springboard VmRSS " << before << " KiB before, " << after << " KiB after; peak " << peak
              << " KiB\n";
    EXPECT_LT(after - before, 64 * kMiB);
    // The peak since springboard started: whenever the senders' bytes came, they never
    // took more than this.
    EXPECT_LT(peak - before, k64MB);

    EXPECT_EQ(notesAfterSharing(device, "After the stalled ones", 2).size(), 2u);

    // What the stalled ones announced, sent whole by one sender, is taken.
    PlistValue::Array images;
    for (std::uint8_t i = 0; i < 12; ++i)
        images.push_back(Bytes(std::size_t(10) << 20, i));
    PlistValue large;
    large.setObjectForKey(vellora::key::service, PlistValue(vellora::service::notes));
    large.setObjectForKey(vellora::key::text, PlistValue(u"120 MiB after the stalled ones"));
    large.setObjectForKey(vellora::key::images, PlistValue(std::move(images)));
    EXPECT_TRUE(CPDistributedMessagingCenter(vellora::kCenterName).sendMessageName(vellora::kPostMessageName, large));
    json notes = device.askUntil({ "notes" }, [](const json& notes) { return notes.size() == 3; },
        std::chrono::seconds(60));
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[2].value("title", ""), "120 MiB after the stalled ones");
}

TEST(MessagingCenterAbuse, ATricklingSenderIsClosedAndItsMemoryGivenBackWhileSharesGoOn)
{
    RoadDevice device;
    const long before = residentAfterAWarmUpNote(device);
    ASSERT_GT(before, 0);

    // 16 MiB announced, 8 MiB sent at once, then a byte a second: never quiet long enough
    // for the idle time-out.
    constexpr std::size_t announced = std::size_t(16) << 20, burst = std::size_t(8) << 20;
    const std::string name = vellora::kPostMessageName.UTF8String();
    int fd = connectToService();
    ASSERT_GE(fd, 0);
    Bytes start = CPDistributedMessagingCenter::encodeHeader(name, announced);
    start.insert(start.end(), name.begin(), name.end());
    start.resize(burst);
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    std::atomic<bool> closed = false;
    std::thread trickler([&] {
        for (int second = 0; second < 60 && !closed; ++second)
            closed = ::send(fd, "", 1, MSG_NOSIGNAL) != 1 || closedByServerWithin(fd, 1000);
    });

    EXPECT_EQ(notesAfterSharing(device, "Beside the trickle", 2).size(), 2u);
    trickler.join();
    ::close(fd);
    EXPECT_TRUE(closed);

    const long after = springboardMemory("VmRSS");
    std::cout << "springboard VmRSS " << before << " KiB before, " << after << " KiB after the trickler\n";
    EXPECT_LT(after - before, long(burst >> 10) / 2);
    EXPECT_EQ(notesAfterSharing(device, "After the trickle", 3).size(), 3u);
}

TEST(MessagingCenterAbuse, ANoteWithLargeImagesCostsTheServiceTheirBytesOnce)
{
    RoadDevice device;
    const long before = residentAfterAWarmUpNote(device);
    ASSERT_GT(before, 0);

    // 100 MiB of images, which a note never reads.
    constexpr std::size_t images = 10, imageBytes = std::size_t(10) << 20;
    PlistValue::Array list;
    std::vector<std::string> digests;
    for (std::size_t i = 0; i < images; ++i) {
        Bytes image(imageBytes);
        for (std::size_t at = 0; at < image.size(); ++at)
            image[at] = std::uint8_t(at * 131 + i * 7 + at / 4099);
        digests.push_back(foundation::sha256Hex(image));
        list.push_back(std::move(image));
    }
    PlistValue request;
    request.setObjectForKey(vellora::key::service, PlistValue(vellora::service::notes));
    request.setObjectForKey(vellora::key::text, PlistValue(u"Harbour photographs"));
    request.setObjectForKey(vellora::key::images, PlistValue(std::move(list)));
    ASSERT_TRUE(CPDistributedMessagingCenter(vellora::kCenterName).sendMessageName(vellora::kPostMessageName, request));
    request = PlistValue();

    json notes = device.askUntil({ "notes" }, [](const json& notes) { return notes.size() == 2; },
        std::chrono::seconds(60));
    ASSERT_EQ(notes.size(), 2u);
    const long peak = springboardMemory("VmHWM");
    std::cout << "springboard VmRSS " << before << " KiB before, peak " << peak << " KiB with "
              << (images * imageBytes >> 10) << " KiB of images\n";
    EXPECT_LT(peak - before, long(images * imageBytes >> 10) * 5 / 4);

    // The log shows the images as they were sent, digests taken after the note was written.
    json logged = device.lastRequest();
    ASSERT_EQ(logged["images"].size(), images);
    for (std::size_t i = 0; i < images; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logged["images"][i], (json { { "bytes", imageBytes }, { "sha256", digests[i] } }));
    }
}

} // namespace

#include "tools/common/MessageLog.h"

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/device/FileError.h"
#include "platform/device/OwnedFiles.h"
#include "tools/common/BlobDigests.h"
#include "tools/common/PlistJSON.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace appsupport {

namespace {

using foundation::PlistValue;
using Blob = std::span<const std::uint8_t>;

// Walks the value depth first. A span owns nothing, so the collected blobs are good only while the
// bytes they view stay alive and unmoved.
void collectBlobs(const PlistValue& value, std::vector<Blob>& blobs)
{
    if (const auto* data = value.data())
        blobs.push_back(*data);
    if (const auto* array = value.array())
        for (const auto& element : *array)
            collectBlobs(element, blobs);
    if (const auto* dictionary = value.dictionary())
        for (const auto& [key, element] : *dictionary)
            collectBlobs(element, blobs);
}

std::string dump(const nlohmann::json& json)
{
    // The indent of -1 keeps the entry on one line, and line breaks inside strings are escaped,
    // which reading line by line relies on. Invalid UTF-8 becomes a replacement character where
    // the default handler would throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The digests of large blobs are taken on helper threads while the target handles the
// message, and the line written once it is done.
CPDistributedMessagingCenter::DeliveryDone appendOnceHandled(const foundation::NSString& center,
    const CPDistributedMessagingCenter::MessageSender&, const foundation::NSString& name,
    const PlistValue& userInfo)
{
    auto digests = std::make_shared<BlobDigests>(MessageLog::blobsOf(userInfo));
    return [center, name, digests](const PlistValue& delivered) {
        MessageLog::append(center, name, delivered, [&](Blob blob) { return digests->digestOf(blob); });
    };
}

// A line the log could not take is told in this process's own log (springboard's): once
// when the failure begins, and once more when lines are written again, with how many were
// lost meanwhile, so a full disk does not fill the other log a line per message.
struct LostLines {
    std::mutex lock;
    std::uint64_t lost = 0;
};

LostLines& lostLines()
{
    static auto* s_lost = new LostLines; // deliveries may come until the process ends
    return *s_lost;
}

void tellLostLine(const std::string& why)
{
    LostLines& lost = lostLines();
    std::lock_guard guard(lost.lock);
    if (lost.lost++ == 0)
        std::fprintf(stderr, "%s: the message log lost a line: %s; lines are lost until it can be written\n",
            program_invocation_short_name, why.c_str());
}

void tellWrittenAgain()
{
    LostLines& lost = lostLines();
    std::lock_guard guard(lost.lock);
    if (lost.lost == 0)
        return;
    std::fprintf(stderr, "%s: the message log is written again; %llu %s lost\n",
        program_invocation_short_name, static_cast<unsigned long long>(lost.lost),
        lost.lost == 1 ? "line was" : "lines were");
    lost.lost = 0;
}

} // namespace

void MessageLog::observeDeliveries()
{
    CPDistributedMessagingCenter::setDeliveryObserver(deliveryObserver());
}

CPDistributedMessagingCenter::DeliveryObserver MessageLog::deliveryObserver()
{
    return &appendOnceHandled;
}

std::vector<Blob> MessageLog::blobsOf(const PlistValue& value)
{
    std::vector<Blob> blobs;
    collectBlobs(value, blobs);
    return blobs;
}

nlohmann::json MessageLog::jsonForValue(const PlistValue& value, const KnownDigest& known)
{
    // Those the caller does not know are taken together, on helpers when they are large.
    std::vector<Blob> missing;
    // With no known function, every blob counts as missing.
    for (Blob blob : blobsOf(value))
        if (!known || !known(blob))
            missing.push_back(blob);
    BlobDigests taken(missing);
    return foundation::jsonFromPlist(value, [&](Blob blob) -> std::optional<std::string> {
        // The caller is asked a second time here and must answer as it did above: only blobs it
        // did not know were handed to the helpers.
        if (auto digest = known ? known(blob) : std::nullopt)
            return digest;
        return taken.digestOf(blob);
    });
}

void MessageLog::append(const foundation::NSString& center, const foundation::NSString& name,
    const PlistValue& userInfo, const KnownDigest& known)
{
    nlohmann::json entry = { { "center", center.UTF8String() }, { "name", name.UTF8String() },
        { "userInfo", jsonForValue(userInfo, known) } };
    std::string line = dump(entry) + "\n";

    // Never through a link put in the log's place; its folder is made only when missing.
    auto path = device::DeviceRoot::resolve(device::paths::messageLog);
    auto opened = device::openPrivateFile(path, O_WRONLY | O_APPEND | O_CREAT, "write the message log");
    if (!opened && opened.error().systemError == ENOENT && device::makePrivateFolders(path.parent_path()))
        opened = device::openPrivateFile(path, O_WRONLY | O_APPEND | O_CREAT, "write the message log");
    if (!opened)
        return tellLostLine(opened.error().message);
    int fd = *opened;
    std::string failure;
    for (std::size_t written = 0; written < line.size();) {
        ssize_t put = ::write(fd, line.data() + written, line.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            failure = "cannot write it: " + device::fileErrorText(put < 0 ? errno : EIO, path);
            break;
        }
        written += std::size_t(put);
    }
    ::close(fd);
    if (!failure.empty())
        return tellLostLine(failure);
    tellWrittenAgain();
}

std::vector<nlohmann::json> MessageLog::entries()
{
    std::vector<nlohmann::json> result;
    std::ifstream file(device::DeviceRoot::resolve(device::paths::messageLog));
    for (std::string line; std::getline(file, line);) {
        // With exceptions off, a malformed line parses to a discarded value, which is not an
        // object and fails the test below. A log that cannot be opened gives no entries.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains("center") && entry.contains("name")
            && entry.contains("userInfo"))
            result.push_back(std::move(entry));
    }
    return result;
}

} // namespace appsupport

/*
 * Keeps a log of messages as one JSON object per line. append() converts the user info to JSON,
 * recursing through containers, and adds a line to the file; entries() reads the file back and
 * passes over lines that do not have the expected shape. Both resolve the path on each call and
 * hold no state between calls.
 */
#include "platform/appsupport/MessageLog.h"

#include "platform/device/DeviceRoot.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <openssl/sha.h>
#include <unistd.h>

namespace appsupport {

namespace {

std::string sha256Hex(const foundation::Bytes& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        // The high nibble goes first: 0xA7 becomes "a7".
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0xF]);
    }
    return text;
}

std::string dump(const nlohmann::json& json)
{
    // Indent -1 keeps the text on one line, and line breaks inside strings are escaped, so a
    // newline can end the entry. Invalid UTF-8 is replaced, where the default handler would throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

nlohmann::json MessageLog::jsonForValue(const foundation::PlistValue& value)
{
    if (const auto* string = value.string())
        return string->UTF8String();
    // Blobs are logged as length and digest, which keeps lines short yet lets two blobs be
    // compared; the bytes themselves cannot be recovered from the log.
    if (const auto* data = value.data())
        return { { "bytes", data->size() }, { "sha256", sha256Hex(*data) } };
    if (const auto* boolean = value.boolean())
        return *boolean;
    if (const auto* integer = value.integer())
        return *integer;
    if (const auto* real = value.real())
        return *real;
    if (const auto* date = value.date())
        return { { "date", date->secondsSinceReferenceDate } };
    if (const auto* array = value.array()) {
        // Made an array explicitly, since a default json value is null and an empty list would be
        // logged as such.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& element : *array)
            list.push_back(jsonForValue(element));
        return list;
    }
    nlohmann::json object = nlohmann::json::object();
    if (const auto* dictionary = value.dictionary())
        for (const auto& [key, element] : *dictionary)
            object[key.UTF8String()] = jsonForValue(element);
    return object;
}

void MessageLog::append(const foundation::NSString& center, const foundation::NSString& name,
    const foundation::PlistValue& userInfo)
{
    nlohmann::json entry = { { "center", center.UTF8String() }, { "name", name.UTF8String() },
        { "userInfo", jsonForValue(userInfo) } };
    std::string line = dump(entry) + "\n";

    auto path = device::DeviceRoot::resolve(device::paths::messageLog);
    std::error_code error;
    // The error is not examined here: without the folder, open() fails and the message goes
    // unlogged, with nothing reported to the caller.
    std::filesystem::create_directories(path.parent_path(), error);
    // O_APPEND places each write at the current end of the file, even when something else has
    // added to it since the open.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // write() may take only part of the line, so the loop resumes after what was taken; an
    // interrupted call is retried and other failures end it.
    for (std::size_t written = 0; written < line.size();) {
        ssize_t put = ::write(fd, line.data() + written, line.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        written += std::size_t(put);
    }
    ::close(fd);
}

std::vector<nlohmann::json> MessageLog::entries()
{
    std::vector<nlohmann::json> result;
    std::ifstream file(device::DeviceRoot::resolve(device::paths::messageLog));
    for (std::string line; std::getline(file, line);) {
        // With exceptions turned off, text that does not parse yields a discarded value, for which
        // is_object() is false. A missing file gives no lines and so an empty result.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains("center") && entry.contains("name")
            && entry.contains("userInfo"))
            result.push_back(std::move(entry));
    }
    return result;
}

} // namespace appsupport

#include "plugin/Settings.h"

#include "platform/foundation/CoreFoundation.h"
#include "platform/foundation/NSFileManager.h"
#include "platform/foundation/NSPropertyListSerialization.h"
#include "platform/foundation/NotifyCenter.h"
#include "shared/Names.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellora::plugin {

using foundation::PlistValue;

namespace {

using State = SettingsFile::State;

// The host's settings file is small; a larger one is no settings file of the host's.
constexpr std::size_t kSettingsFileMaxBytes = std::size_t(4) << 20;

// A value read as NSNumber and NSString read it; a value of another kind (a date, a list)
// answers neither and reads as absent.
bool flagOrDefault(const PlistValue& settings, const NSString& key)
{
    const PlistValue* value = settings.objectForKey(key);
    if (!value)
        return true;
    if (const NSString* text = value->string())
        return text->boolValue();
    return value->boolValue().value_or(true);
}

std::int32_t limitOrDefault(const PlistValue& settings, const NSString& key)
{
    const PlistValue* value = settings.objectForKey(key);
    if (!value)
        return -1;
    if (const NSString* text = value->string())
        return text->intValue();
    return value->intValue().value_or(-1);
}

std::filesystem::path settingsPath()
{
    return foundation::NSFileManager::defaultManager().fileSystemRepresentationWithPath(
        NSString::fromUTF8(kSettingsFilePath));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The advisory lock that the pane's changes take: on the folder that holds the settings
// file, because the file itself is replaced by every write (a lock on it would be on a
// file that is gone) and a lock file would be one more file in the host's folder.
class SettingsLock {
public:
    SettingsLock()
        : m_folder(
            ::open(settingsPath().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW))
    {
        if (m_folder.get() < 0) {
            m_error = std::strerror(errno);
            return;
        }
        while (::flock(m_folder.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_error = std::strerror(errno);
                return;
            }
        }
        m_locked = true;
    } // the lock goes with the descriptor
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    bool locked() const { return m_locked; }
    const std::string& error() const { return m_error; }

private:
    FileDescriptor m_folder;
    bool m_locked = false;
    std::string m_error;
};

// Old-style text ("{ key = value; }" or "( ... )"), a form the host's own frameworks may
// have written: when propertyListWithData: does not take it, the file is left as it is
// rather than replaced by what the pane writes.
bool looksLikeOldStyleText(const foundation::Bytes& bytes)
{
    std::size_t i = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        i = 3;
    while (i < bytes.size() && std::isspace(bytes[i]))
        ++i;
    return i < bytes.size() && (bytes[i] == '{' || bytes[i] == '(');
}

const char* kindOf(const PlistValue& value)
{
    if (value.array())
        return "an array";
    if (value.string())
        return "a string";
    if (value.data())
        return "data";
    if (value.boolean())
        return "a Boolean";
    if (value.date())
        return "a date";
    return "a number";
}

// A full disk is named as the person knows it, with the file that did not fit.
std::string wordedFailure(const std::string& error)
{
    if (error.find(std::strerror(ENOSPC)) != std::string::npos)
        return "no space left on the device (" + settingsPath().string() + ")";
    return error;
}

// A write that reports a failure may still have replaced the file (the rename done, the
// sync of the folder failed): the file, read again, tells which. None when it holds the
// change.
std::optional<std::string> whatTheFailedWriteLeft(
    const NSString& key, const std::optional<PlistValue>& value, const std::string& error);

SettingsFile fileIn(State state, std::string reason)
{
    SettingsFile file;
    file.state = state;
    file.reason = std::move(reason);
    return file;
}

// The bundle's load-time initialiser.
struct LoadTimeInitialiser {
    LoadTimeInitialiser() { settingsInit(); }
} s_loadTimeInitialiser;

} // namespace

SettingsFile readSettingsFile()
{
    const std::filesystem::path path = settingsPath();
    // O_NONBLOCK so that a FIFO in the file's place cannot stall the reader.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // Missing only when the file is not there: an open that fails with ENOENT while
        // the file stands (a fault of the system) is a read that failed, and taking it for
        // a missing file would put the defaults over the person's choices.
        if (errno == ENOENT) {
            struct stat there { };
            if (::stat(path.c_str(), &there) != 0 && errno == ENOENT)
                return fileIn(State::Missing, {});
            return fileIn(
                State::NotAFile, path.string() + " cannot be read: it is there, but opening it failed");
        }
        if (errno == EISDIR)
            return fileIn(State::NotAFile, path.string() + " is a folder, not a file");
        return fileIn(State::NotAFile, path.string() + " cannot be read: " + std::strerror(errno));
    }
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return fileIn(State::NotAFile, path.string() + " cannot be read: " + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        return fileIn(State::NotAFile, path.string() + " is a folder, not a file");
    if (!S_ISREG(info.st_mode))
        return fileIn(State::NotAFile, path.string() + " is not a regular file");

    // Never more than the limit and one byte, however the file grows meanwhile.
    const std::size_t cap = kSettingsFileMaxBytes + 1;
    foundation::Bytes bytes(std::min(std::size_t(info.st_size) + 1, cap));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() == cap)
                break;
            bytes.resize(std::min(bytes.size() * 2, cap));
        }
        ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fileIn(State::NotAFile, path.string() + " cannot be read: " + std::strerror(errno));
        if (got == 0)
            break;
        filled += std::size_t(got);
    }
    bytes.resize(filled);
    if (bytes.size() > kSettingsFileMaxBytes)
        return fileIn(
            State::Unparsable, "it is larger than " + std::to_string(kSettingsFileMaxBytes >> 20) + " MiB");

    foundation::NSPropertyListFormat format = foundation::NSPropertyListBinaryFormat_v1_0;
    std::string error;
    auto plist = foundation::NSPropertyListSerialization::propertyListWithData(bytes, &format, &error);
    if (!plist) {
        if (looksLikeOldStyleText(bytes))
            return fileIn(
                State::UnknownForm, "it is an old-style text property list, which is not read here");
        return fileIn(State::Unparsable, bytes.empty() ? "it is empty" : error);
    }
    if (!plist->dictionary())
        return fileIn(
            State::NotADictionary, std::string("it holds ") + kindOf(*plist) + ", not a dictionary");
    SettingsFile file;
    file.state = State::Dictionary;
    file.settings = std::move(plist).value();
    file.format = format;
    return file;
}

std::optional<std::string> changeSettingsFile(const NSString& key, std::optional<PlistValue> value)
{
    // Held from the read to the rename, so that two changes made at once both last.
    SettingsLock lock;
    if (!lock.locked())
        return "the settings file was not changed: its folder " + settingsPath().parent_path().string()
            + " cannot be locked: " + lock.error();
    SettingsFile file = readSettingsFile();
    if (file.state == State::NotAFile)
        return "the settings file was not changed: " + file.reason;
    if (!file.rewritable())
        return "the settings file was left as it is: " + file.reason
            + ", and rewriting it would lose what it holds";

    // An unparsable file contributes nothing: the new file holds this one key.
    PlistValue settings = std::move(file.settings);
    if (value)
        settings.setObjectForKey(key, std::move(*value));
    else
        settings.removeObjectForKey(key);
    // In the form the file had, so the host and others find it as they wrote it; a new
    // (or unreadable) file becomes binary, which carries every value exactly.
    const foundation::Bytes data
        = foundation::NSPropertyListSerialization::dataWithPropertyList(settings, file.format);
    if (data.empty())
        return "the settings file could not be written: cannot encode plist for " + settingsPath().string();
    std::string error;
    if (foundation::NSFileManager::defaultManager().createFileAtPath(
            NSString::fromUTF8(kSettingsFilePath), data, &error))
        return std::nullopt;
    return whatTheFailedWriteLeft(key, value, wordedFailure(error));
}

namespace {

PluginSettings& storedSettings()
{
    static PluginSettings settings;
    return settings;
}

// Whether a read of the file has succeeded in this process (a missing file counts: it
// holds no choices of the person's).
bool s_everRead = false;

// The values of a process that has not yet read the person's choices: nothing switchable
// is offered, and the limits let nothing through.
PluginSettings nothingOffered()
{
    PluginSettings settings;
    settings.enabled.fill(false);
    settings.imageLimit = 0;
    settings.linkLimit = 0;
    return settings;
}

} // namespace

namespace {

std::optional<std::string> whatTheFailedWriteLeft(
    const NSString& key, const std::optional<PlistValue>& value, const std::string& error)
{
    SettingsFile file = readSettingsFile();
    if (file.state != State::Dictionary && file.state != State::Missing)
        return "the change may or may not be stored: writing the settings file failed (" + error
            + "), and it cannot be read again to tell: " + file.reason;
    const PlistValue* stored = file.settings.objectForKey(key);
    bool holdsTheChange = value ? stored && *stored == *value : !stored;
    if (holdsTheChange)
        return std::nullopt; // in place for every reader; only its sync to the disk failed
    return "the settings file could not be written: " + error;
}

} // namespace

PluginSettings& pluginSettings()
{
    // A process whose first read failed tries again whenever it is asked.
    if (!s_everRead && foundation::kCFCoreFoundationVersionNumber() >= kMinimumCoreFoundationVersion)
        loadSettings();
    return storedSettings();
}

void settingsInit()
{
    if (foundation::kCFCoreFoundationVersionNumber() < kMinimumCoreFoundationVersion)
        return;
    foundation::CFNotificationCenterAddObserver(foundation::CFNotificationCenterGetDarwinNotifyCenter(),
        nullptr, &settingsChanged, kSettingsChangedNotification, nullptr,
        foundation::CFNotificationSuspensionBehaviorCoalesce);
    loadSettings();
}

void settingsChanged(
    foundation::CFNotificationCenterRef, void*, const NSString&, const void*, const PlistValue*)
{
    loadSettings();
}

void loadSettings()
{
    SettingsFile read = readSettingsFile();
    PluginSettings& settings = storedSettings();
    // A file that cannot be read says nothing of the person's choices: the last ones read
    // stay, and before any the defaults would offer what the person may have switched off.
    if (read.state == SettingsFile::State::NotAFile) {
        if (!s_everRead)
            settings = nothingOffered();
        return;
    }
    s_everRead = true;
    const PlistValue& file = read.settings;
    for (std::size_t action = 0; action < settings.enabled.size(); ++action)
        settings.enabled[action] = flagOrDefault(file, vellora::settings::enableKeys[action]);
    settings.imageLimit = limitOrDefault(file, vellora::settings::imageLimit);
    settings.linkLimit = limitOrDefault(file, vellora::settings::linkLimit);
}

} // namespace vellora::plugin

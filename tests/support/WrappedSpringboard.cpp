/*
 * Starts springboard through /usr/bin/env under a caller's wrapper and environment, then waits
 * until it answers a ping on its control channel. Each step of the constructor relies on the one
 * before: the root is installed, the log opened, the process spawned, its pid recorded, and only
 * then is it pinged. A step that fails leaves its reason in m_error and throws nothing, so callers
 * check error() before going on.
 */
#include "tests/support/WrappedSpringboard.h"

#include "platform/device/DeviceRoot.h"
#include "tests/support/Patience.h"
#include "tools/common/ControlChannel.h"
#include "tools/common/DeviceProcess.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace vellora::test {

namespace fs = std::filesystem;

namespace {

fs::path logFile()
{
    return device::DeviceRoot::resolve("/private/var/log/springboard.log");
}

// A reply that is not ok counts as no answer, so the constructor keeps waiting.
bool answersPing()
{
    auto reply = device::sendControlCommand("springboard", "ping", {}, 2);
    return reply && reply->ok;
}

} // namespace

WrappedSpringboard::WrappedSpringboard(
    const std::vector<std::string>& wrapper, const std::vector<std::string>& environment)
{
    if (auto installed = device::installDeviceRoot(); !installed) {
        m_error = installed.error().message;
        return;
    }
    // Appending keeps earlier log output, and lets standard output and error share the one
    // descriptor below without overwriting each other.
    int log = ::open(logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
        m_error = "cannot open " + logFile().string();
        return;
    }
    // env finds the wrapper on the PATH and runs it in its own place: the pid stays.
    std::vector<std::string> words = { "env" };
    // env reads leading NAME=VALUE words as variables and the next word as the command, so the
    // environment must precede the wrapper. {"A=1"} with {"fiu-run", "-x"} becomes `env A=1
    // fiu-run -x .../springboard --root ROOT`; an empty wrapper runs springboard directly.
    words.insert(words.end(), environment.begin(), environment.end());
    words.insert(words.end(), wrapper.begin(), wrapper.end());
    words.insert(words.end(),
        { device::toolPath("springboard").string(), "--root", device::DeviceRoot::current().string() });
    ChildProcess::Options options;
    options.nullInput = true;
    options.descriptors = { { log, STDOUT_FILENO }, { log, STDERR_FILENO } };
    auto child = ChildProcess::spawn("/usr/bin/env", words, options);
    ::close(log);
    if (!child) {
        m_error = child.error().message;
        return;
    }
    m_child.emplace(std::move(child).value());
    fs::path pidFile = device::DeviceRoot::resolve(device::paths::runDirectory) / "springboard.pid";
    std::error_code ignored;
    fs::create_directories(pidFile.parent_path(), ignored);
    std::ofstream(pidFile) << m_child->pid() << "\n";
    // The wait also stops when the child ends, so a crash at start is reported at once; the second
    // ended() check tells that case from a ping that was answered. m_child stays set either way,
    // so the destructor can still stop a process that is running but silent.
    if (!waitFor([&] { return answersPing() || m_child->ended(); }) || m_child->ended())
        m_error = "the wrapped springboard did not answer; its log:\n" + springboardLog();
}

WrappedSpringboard::~WrappedSpringboard()
{
    if (!m_child || m_child->ended())
        return;
    (void)device::stopSpringboard();
}

int WrappedSpringboard::pid() const
{
    return m_child ? m_child->pid() : 0;
}

std::optional<int> WrappedSpringboard::waitForExit()
{
    if (!m_child)
        return std::nullopt;
    std::optional<int> status;
    // The predicate stores each result in `status`, so it is still empty if the patience runs out
    // first.
    waitFor([&] { return (status = m_child->ended()).has_value(); });
    return status;
}

std::string springboardLog()
{
    // A log that cannot be opened reads as an empty string.
    std::ifstream in(logFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> faketimeLibrary()
{
    // The paths are tried in order, and the first readable one wins.
    for (const char* path :
        { "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1" })
        if (::access(path, R_OK) == 0)
            return std::string(path);
    return std::nullopt;
}

} // namespace vellora::test

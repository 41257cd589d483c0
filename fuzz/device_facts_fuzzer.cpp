// The device facts read from arbitrary bytes in their file, as every process of the device
// reads them when it starts and when vellora tells it they changed (DeviceFacts::reload).
//
// Besides not crashing: every fact comes out, each under its own key, and the first value
// that is not the default is one the facts' own setter takes again.

#include "fuzz/Check.h"
#include "fuzz/FuzzDevice.h"
#include "fuzz/Unfolding.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

using device::DeviceFacts;
using vellora::fuzz::check;

std::filesystem::path s_factsFile;
std::size_t s_seen = 0; // read by nobody: keeps the reads below from being left out

void readTypedAnswers()
{
    s_seen += std::size_t(DeviceFacts::cfVersion() > 0) + std::size_t(DeviceFacts::screenScale() > 0);
    s_seen
        += std::size_t(DeviceFacts::idiom()) + DeviceFacts::language().size() + DeviceFacts::locale().size();
    s_seen += DeviceFacts::fixedClock().has_value() + DeviceFacts::locked();
    s_seen += std::size_t(DeviceFacts::frontAppOrientation()) + DeviceFacts::socialAccounts().size();
    for (const char* service : { "Twitter", "Facebook", "SinaWeibo", "TencentWeibo" })
        s_seen += DeviceFacts::composerTextLimit(service).value_or(0) != 0;
    s_seen += DeviceFacts::canSendMail() + DeviceFacts::canSendText() + DeviceFacts::canSendAttachments();
    s_seen += DeviceFacts::remindersAccessGranted();
}

// Every fact is among `values`, under its own key; answers the first that is not its default.
VELLORA_FUZZ_CHECKING const std::pair<const std::string, std::string>* firstChangedFact(
    const std::map<std::string, std::string>& values)
{
    check(values.size() == DeviceFacts::defaults().size(), "the facts read are not every fact");
    for (const auto& [key, defaultValue] : DeviceFacts::defaults()) {
        auto value = values.find(key);
        check(value != values.end(), "a fact is missing");
        if (value->second != defaultValue)
            return &*value;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vellora::fuzz::makeThrowAwayDevice();
    s_factsFile = device::DeviceRoot::resolve(device::paths::deviceFacts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (vellora::fuzz::unfoldsAtLength({ data, size }))
        return -1;
    vellora::fuzz::writeFile(s_factsFile, data, size); // reload() reads it whatever it looks like
    DeviceFacts::reload();
    readTypedAnswers();

    const auto values = DeviceFacts::all();
    const auto* changed = firstChangedFact(values);
    // One fact a time: the setter writes the file and reads it again.
    if (changed)
        check(bool(DeviceFacts::set(changed->first, changed->second)),
            "a value read is one the setter refuses");
    return 0;
}

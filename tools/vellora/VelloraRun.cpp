/*
 * Runs the tool as its own child, with the words as arguments and startsNothing as an environment
 * entry.
 */
#include "tools/vellora/VelloraRun.h"

#include "tools/common/DeviceProcess.h"

namespace vellora::cli {

VelloraRun runVellora(const std::vector<std::string>& words, bool startsNothing)
{
    std::vector<std::string> argv = { device::toolPath("vellora").string() };
    argv.insert(argv.end(), words.begin(), words.end());
    ChildProcess::Options options;
    options.nullInput = true;
    // The child's prepareDeviceFor() looks only for a non-empty value.
    options.environment.push_back(startsNothing ? "VELLORA_STARTS_NOTHING=1" : "VELLORA_STARTS_NOTHING");
    return ChildProcess::run(argv[0], argv, {}, options);
}

} // namespace vellora::cli

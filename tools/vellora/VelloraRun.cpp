#include "tools/vellora/VelloraRun.h"

#include "tools/common/DeviceProcess.h"

namespace vellora::cli {

VelloraRun runVellora(const std::vector<std::string>& words)
{
    std::vector<std::string> argv = { device::toolPath("vellora").string() };
    argv.insert(argv.end(), words.begin(), words.end());
    ChildProcess::Options options;
    options.nullInput = true;
    return ChildProcess::run(argv[0], argv, {}, options);
}

} // namespace vellora::cli

// The refusal of a binary plist whose arrays each hold the next one twice (a few hundred
// bytes expanding into 2^depth leaves), beside its anchor: reading an ordinary settings
// file of about the same size, measured in the same run. Both go through plistFromBytes
// and through readPlistFile. Printed: the median time of each and the ratio to the anchor;
// the goal is a refusal under 100 ms.

#include "platform/foundation/internal/PlistIO.h"
#include "tests/support/SharedArraysPlist.h"
#include "tools/common/TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <vector>

using namespace foundation;

namespace {

// The host's settings as the pane leaves them, grown with host entries to about `size`.
Bytes settingsOfSize(std::size_t size)
{
    PlistValue settings(
        PlistValue::Dictionary { { u"VelloraImages", 5 }, { u"VelloraURLs", 10 }, { u"VelloraTextCut", true },
            { u"AMPluginEnabled-VLTwitter", true }, { u"AMPluginEnabled-VLNotes", false } });
    for (int i = 0;; ++i) {
        Bytes bytes = plistToBytes(settings, PlistFormat::Binary);
        if (bytes.size() >= size)
            return bytes;
        settings.setObjectForKey(NSString::fromUTF8("HostEntry" + std::to_string(i)), i);
    }
}

// The median seconds of `work` over `rounds` runs.
template <class Work> double medianSeconds(int rounds, Work&& work)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace

int main()
{
    vellora::TemporaryFolder folder("plist-bench");
    constexpr int rounds = 201;
    bool allRefused = true;
    std::printf("%-28s %8s %12s %12s %8s\n", "input", "bytes", "median ms", "anchor ms", "ratio");
    for (std::size_t depth : { 24, 40 }) {
        Bytes attack = vellora::test::sharedArraysPlist(depth);
        Bytes anchor = settingsOfSize(attack.size());
        auto attackPath = folder / "attack.plist";
        auto anchorPath = folder / "anchor.plist";
        writeFile(attackPath, attack);
        writeFile(anchorPath, anchor);

        double anchorBytes = medianSeconds(rounds, [&] {
            if (!plistFromBytes(anchor).ok())
                std::abort();
        });
        double refusalBytes = medianSeconds(rounds, [&] { allRefused &= !plistFromBytes(attack).ok(); });
        double anchorFile = medianSeconds(rounds, [&] {
            if (!readPlistFile(anchorPath).ok())
                std::abort();
        });
        double refusalFile = medianSeconds(rounds, [&] { allRefused &= !readPlistFile(attackPath).ok(); });

        std::string name = "plistFromBytes depth " + std::to_string(depth);
        std::printf("%-28s %8zu %12.4f %12.4f %8.2f\n", name.c_str(), attack.size(), refusalBytes * 1e3,
            anchorBytes * 1e3, refusalBytes / anchorBytes);
        name = "readPlistFile depth " + std::to_string(depth);
        std::printf("%-28s %8zu %12.4f %12.4f %8.2f\n", name.c_str(), attack.size(), refusalFile * 1e3,
            anchorFile * 1e3, refusalFile / anchorFile);
    }
    std::printf("anchor: an ordinary binary settings file of the same size, read whole\n");
    std::printf("goal: each refusal under 100 ms; every input refused: %s\n", allRefused ? "yes" : "NO");
    return allRefused ? 0 : 1;
}

// A Mail share of a page with 50,000 links, made as the person makes it (`vellora share`),
// and springboard's next answer: how long after the share's end `vellora screen` comes
// back, beside the same command a second later, when the same mail composer is on the
// screen and springboard is idle (the anchor, measured in the same round). The difference
// is what the request kept springboard's main thread from answering (goal: under 50 ms).
//
//   mail_share_screen_bench [LINKS] [ROUNDS]

#include "tools/common/TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kBin = fs::path(VELLORA_BUILD_DIR) / "bin";

std::string quoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs `vellora --root ROOT ARGS`, its output thrown away; the seconds it took, or a
// negative figure when it failed.
double timedVellora(const fs::path& root, const std::string& args)
{
    std::string command = quoted((kBin / "vellora").string()) + " --root " + quoted(root.string()) + " "
        + args + " >/dev/null 2>&1";
    auto start = Clock::now();
    int status = std::system(command.c_str());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int links = argc > 1 ? std::atoi(argv[1]) : 50000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    vellora::TemporaryFolder folder("vellora-mail-screen");
    if (!folder)
        return 1;
    const fs::path root = folder / "device";
    const fs::path page = folder / "page.html";
    {
        std::ofstream out(page);
        out << "<html><body><p>A page of many links.</p>\n";
        for (int i = 0; i < links; ++i)
            out << "<a href=\"/p/" << i << ".html\">link " << i << "</a>\n";
        out << "</body></html>\n";
    }
    const std::string share = "share Mail --web " + quoted(page.string())
        + " --page-url https://links.example/page.html";

    std::vector<double> idle;
    std::vector<double> afterShare;
    std::vector<double> shares;
    bool failed = timedVellora(root, "device start") < 0;
    for (int round = 0; round < rounds && !failed; ++round) {
        double shared = timedVellora(root, share);
        double screen = timedVellora(root, "screen");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        idle.push_back(timedVellora(root, "screen"));
        shares.push_back(shared);
        afterShare.push_back(screen);
        // Close the composer and let its window go before the next round.
        failed = shared < 0 || screen < 0 || idle.back() < 0 || timedVellora(root, "tap cancel") < 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    (void)timedVellora(root, "device stop");
    if (failed) {
        std::fprintf(stderr, "a vellora command failed\n");
        return 1;
    }

    double idleMs = median(idle) * 1e3;
    double afterMs = median(afterShare) * 1e3;
    std::printf("Mail share of a page with %d links, %d rounds (medians)\n", links, rounds);
    std::printf("  share (whole vellora process)      %8.1f ms\n", median(shares) * 1e3);
    std::printf("  screen, the composer open, idle    %8.1f ms   (anchor)\n", idleMs);
    std::printf("  screen right after the share       %8.1f ms   (%.2fx the anchor)\n", afterMs,
        idleMs > 0 ? afterMs / idleMs : 0);
    std::printf("  springboard busy after the share   %8.1f ms   (goal: under 50 ms)\n",
        std::max(0.0, afterMs - idleMs));
    return 0;
}

// The real vellora and the real springboard, on a device root of the test's own.

#include "tools/common/ChildProcess.h"
#include "tools/common/TemporaryFolder.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the built vellora program as a child process on a root inside a temporary folder, and
// checks its exit status, its output and the springboard process it manages. The fixture's vellora
// method puts the root in front of every command, so the commands of one test share their state
// through files under that root, such as the pid file. The tests confirm what the program reports
// by looking at /proc with isRunning, and TearDown stops the device and kills what is left before
// it lets the folder go.
const fs::path s_bin = fs::path(VELLORA_BUILD_DIR) / "bin";

using Result = vellora::ChildProcess::Run;

// A file that cannot be opened gives an empty string. The callers count on that: atoi then yields
// 0 and isRunning finds no closing parenthesis.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process that is gone, or a zombie nobody has reaped yet, is not running.
bool isRunning(int pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The line reads like "812 (name) S 1 ...", and the name may itself hold spaces and
    // parentheses. Searching for the last one finds the end of the name, and the state letter
    // stands two characters on.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SpringboardProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here still lets TearDown run, with m_base empty.
        if (!fs::exists(s_bin / "springboard"))
            GTEST_SKIP() << "bin/springboard is not built";
        m_base = std::make_unique<vellora::TemporaryFolder>("vellora-e2e");
        ASSERT_TRUE(*m_base) << m_base->error();
        // Only a path so far: the folder is not created here.
        m_root = *m_base / "device";
    }

    void TearDown() override
    {
        if (!m_base)
            return;
        vellora({ "device", "stop" });
        // Whatever happened, leave nothing running.
        int pid = std::atoi(readFile(m_root / "private/var/run/vellora/springboard.pid").c_str());
        // A missing pid file reads as 0, and kill with pid 0 would signal the test's own process
        // group.
        if (pid > 0 && isRunning(pid))
            ::kill(pid, SIGKILL);
        m_base.reset();
    }

    Result vellora(const std::vector<std::string>& args)
    {
        std::vector<std::string> words = { (s_bin / "vellora").string(), "--root", m_root.string() };
        words.insert(words.end(), args.begin(), args.end());
        // The method has the same name as the namespace, but lookup of a name before :: ignores
        // functions, so this still finds the namespace.
        return vellora::ChildProcess::run(words[0], words);
    }

    std::unique_ptr<vellora::TemporaryFolder> m_base;
    fs::path m_root;
};

TEST_F(SpringboardProcessTest, StartThenStatusShowsARunningSpringboardAndStopEndsIt)
{
    Result start = vellora({ "device", "start" });
    ASSERT_EQ(start.status, 0) << start.err;

    Result status = vellora({ "--json", "device", "status" });
    ASSERT_EQ(status.status, 0) << status.err;
    auto state = nlohmann::json::parse(status.out);
    EXPECT_EQ(state["root"], m_root.string());
    // An ASSERT, because the pid read next makes sense only for a running springboard.
    ASSERT_EQ(state["springboard"]["running"], true);
    int pid = state["springboard"]["pid"];
    EXPECT_TRUE(isRunning(pid));
    EXPECT_EQ(state["facts"]["locked"], false);
    EXPECT_EQ(state["facts"]["composerTextLimit.Twitter"], 140);

    Result text = vellora({ "device", "status" });
    EXPECT_NE(text.out.find("springboard  running (pid " + std::to_string(pid) + ")"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("cfVersion"), std::string::npos) << text.out;

    // Starting again succeeds and reports the pid of the first process, so no second one took its
    // place.
    Result again = vellora({ "device", "start" });
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("(pid " + std::to_string(pid) + ")"), std::string::npos)
        << "a second springboard";

    Result stop = vellora({ "device", "stop" });
    ASSERT_EQ(stop.status, 0) << stop.err;
    // Checked at once, without polling: stop must not return before the process has ended.
    EXPECT_FALSE(isRunning(pid));
    Result after = vellora({ "--json", "device", "status" });
    EXPECT_EQ(nlohmann::json::parse(after.out)["springboard"]["running"], false);
    EXPECT_FALSE(fs::exists(m_root / "private/var/run/vellora/springboard.ctl"));
}

TEST_F(SpringboardProcessTest, AFactSetWhileRunningReachesSpringboard)
{
    ASSERT_EQ(vellora({ "device", "start" }).status, 0);
    Result set = vellora({ "device", "set", "locked", "true" });
    ASSERT_EQ(set.status, 0) << set.err; // fails when springboard does not take reload-facts
    EXPECT_EQ(vellora({ "device", "get", "locked" }).out, "true\n");
}

TEST_F(SpringboardProcessTest, BadInputIsRefusedWithOneClearLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        { { "device", "set", "locked", "yes" }, "vellora: locked must be true or false, not 'yes'\n" },
        { { "device", "set", "frontAppOrientation", "7" },
            "frontAppOrientation must be an orientation from 1 to 4" },
        { { "device", "set", "volume", "11" }, "unknown device fact 'volume'; known facts: cfVersion" },
        { { "device", "set", "locked" }, "usage: vellora device set KEY VALUE" },
        { { "device", "get", "volume" }, "unknown device fact 'volume'" },
        { { "device", "bounce" },
            "unknown verb 'device bounce'; device takes get, reset, set, start, status, stop" },
        { { "juggle" }, "unknown verb 'juggle'" },
        { { "device", "start", "now" }, "device start takes no arguments" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Result run = vellora(c.args);
        // Bad usage exits with 2, unlike the refused settings changes, which exit with 1.
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The messages above may be fragments, so the newline count is what shows that a single
        // line was printed.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // The refused "locked yes" left the fact at its initial value.
    EXPECT_EQ(vellora({ "device", "get", "locked" }).out, "false\n");
}

TEST_F(SpringboardProcessTest, ResetStopsTheDeviceAndEmptiesOnlyADeviceRoot)
{
    ASSERT_EQ(vellora({ "device", "start" }).status, 0);
    // Read before the reset, which empties the root and takes the pid file with it.
    int pid = std::atoi(readFile(m_root / "private/var/run/vellora/springboard.pid").c_str());
    ASSERT_EQ(vellora({ "device", "reset" }).status, 0);
    EXPECT_FALSE(isRunning(pid));
    // is_empty throws for a path that does not exist, so the root folder itself has to survive the
    // reset.
    EXPECT_TRUE(fs::is_empty(m_root));

    // A folder that holds other things is neither installed into nor deleted.
    fs::create_directories(m_root);
    std::ofstream(m_root / "thesis.txt") << "keep me";
    Result reset = vellora({ "device", "reset" });
    EXPECT_EQ(reset.status, 2);
    EXPECT_NE(reset.err.find("is no device root"), std::string::npos) << reset.err;
    // Status must fail here too, and must not install a device around the file: no Library folder
    // may appear.
    Result status = vellora({ "device", "status" });
    EXPECT_NE(status.status, 0);
    EXPECT_EQ(readFile(m_root / "thesis.txt"), "keep me");
    EXPECT_FALSE(fs::exists(m_root / "Library"));
}

} // namespace

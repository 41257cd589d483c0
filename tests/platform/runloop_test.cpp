/*
 * Checks the order and timing of work on the main run loop: delayed performs, timers, posts from
 * other threads and descriptors that become readable. The clock is virtual, so a test moves time
 * with advance and the delays pass without waiting. The performs go to a small runtime class whose
 * methods append to a shared log, and the tests compare that log with the expected order. The loop
 * and the log outlive each test, so the fixture clears the log beforehand and drains the loop
 * afterwards.
 */
#include "platform/foundation/NSObject.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace foundation;

namespace {

// Each test runs on the main run loop with the virtual clock, from a clean slate.
class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunLoop::main().setVirtualClock(true);
        s_log.clear();
    }
    // The drain needs the virtual clock, so it comes before the switch back. Whatever it still
    // logs is cleared by the next SetUp.
    void TearDown() override
    {
        RunLoop::main().advance(RunLoop::Seconds(3600)); // let nothing leak into the next test
        RunLoop::main().setVirtualClock(false);
    }

    // Static because the method implementations below are plain functions with no fixture to write
    // to.
    static inline std::vector<std::string> s_log;

    // Logs the selector, then a colon and the tag's name. Selectors that take an argument end in a
    // colon themselves, so "first:" with the tag "early" gives "first::early". The cast is
    // unchecked: any object passed here must be a Tag.
    static void noteIMP(const id& self, SEL cmd, id object)
    {
        auto* tag = object ? static_cast<Tag*>(object.get()) : nullptr;
        s_log.push_back(std::string(objc::sel_getName(cmd)) + (tag ? ":" + tag->name : ""));
    }
    // Takes no object, so its entry is the bare selector name.
    static void plainIMP(const id&, SEL cmd) { s_log.push_back(std::string(objc::sel_getName(cmd))); }

    struct Tag : NSObject {
        explicit Tag(std::string n)
            : name(std::move(n))
        {
        }
        std::string name;
    };

    // The class is registered under a fixed name, so the static local makes the definition run
    // once however many tests ask for it.
    static Class* targetClass()
    {
        static Class* cls = [] {
            Class* c = defineClass("RunLoopTestTarget", NSObject::staticClass());
            objc::class_addMethod<void, id>(c, objc::sel_registerName("first:"), &noteIMP, "v@:@");
            objc::class_addMethod<void, id>(c, objc::sel_registerName("second:"), &noteIMP, "v@:@");
            objc::class_addMethod<void>(c, objc::sel_registerName("plain"), &plainIMP, "v@:");
            return c;
        }();
        return cls;
    }
    // Every target is a new instance of the one class, so two targets differ by identity alone.
    static id makeTarget() { return objc::alloc<NSObject>(targetClass()); }
    // The object is a Tag in C++ but has NSObject's runtime class, which is enough because tags
    // are only passed along and read by noteIMP.
    static id tag(const char* name) { return objc::alloc<Tag>(NSObject::staticClass(), name); }
};

SEL sel(const char* name)
{
    return objc::sel_registerName(name);
}

} // namespace

TEST_F(RunLoopTest, DelayedPerformsFireInDueOrderAtTheirInstant)
{
    id target = makeTarget();
    // Requested out of due order, 1.0, 0.5 and 0.75, so firing in order of request would fail.
    performSelectorWithObjectAfterDelay(target, sel("second:"), tag("late"), 1.0);
    performSelectorWithObjectAfterDelay(target, sel("first:"), tag("early"), 0.5);
    performSelectorWithObjectAfterDelay(target, sel("plain"), nullptr, 0.75);

    // Stops just short of the first request; the next step of 0.01 reaches 0.5 exactly, and a
    // request due at that instant must run.
    RunLoop::main().advance(RunLoop::Seconds(0.49));
    EXPECT_TRUE(s_log.empty());
    RunLoop::main().advance(RunLoop::Seconds(0.01));
    EXPECT_EQ(s_log, (std::vector<std::string> { "first::early" }));
    // One step from 0.5 to 1.0 covers two requests, and they must run by due time, 0.75 before
    // 1.0.
    RunLoop::main().advance(RunLoop::Seconds(0.5));
    EXPECT_EQ(s_log, (std::vector<std::string> { "first::early", "plain", "second::late" }));
}

TEST_F(RunLoopTest, EqualDelaysRunInTheOrderTheyWereMade)
{
    id target = makeTarget();
    const char* names[] = { "a", "b", "c", "d", "e" };
    // Character codes alternate between odd and even, 'a' being 97, so the selectors alternate
    // too. Grouping by selector would then show up in the log.
    for (const char* name : names)
        performSelectorWithObjectAfterDelay(target, sel(name[0] % 2 ? "first:" : "second:"), tag(name), 0.5);
    RunLoop::main().advance(RunLoop::Seconds(0.5));
    EXPECT_EQ(
        s_log, (std::vector<std::string> { "first::a", "second::b", "first::c", "second::d", "first::e" }));
}

TEST_F(RunLoopTest, CancellationMatchesTargetSelectorAndObject)
{
    id target = makeTarget();
    id other = makeTarget();
    id object = tag("x");
    id otherObject = tag("y");
    performSelectorWithObjectAfterDelay(target, sel("first:"), object, 0.5); // cancelled
    performSelectorWithObjectAfterDelay(target, sel("first:"), object, 0.7); // cancelled
    performSelectorWithObjectAfterDelay(target, sel("first:"), otherObject, 0.5); // other object
    performSelectorWithObjectAfterDelay(target, sel("second:"), object, 0.5); // other selector
    performSelectorWithObjectAfterDelay(other, sel("first:"), object, 0.5); // other target
    performSelectorWithObjectAfterDelay(target, sel("plain"), nullptr, 0.5); // nil object, kept
    // One call removes both matching requests, whatever their delays.
    cancelPreviousPerformRequestsWithTarget(target, sel("first:"), object);
    cancelPreviousPerformRequestsWithTarget(target, sel("plain"), object); // object differs from nil

    RunLoop::main().advance(RunLoop::Seconds(1));
    // The four left share one due time and run in the order made. The log does not name targets,
    // but a surviving request of the first target would put "first::x" at the front.
    EXPECT_EQ(s_log, (std::vector<std::string> { "first::y", "second::x", "first::x", "plain" }));

    performSelectorWithObjectAfterDelay(target, sel("plain"), nullptr, 0.5);
    // A null object matches requests made with a null object. The count below stays at 4, so
    // nothing more ran.
    cancelPreviousPerformRequestsWithTarget(target, sel("plain"), nullptr);
    RunLoop::main().advance(RunLoop::Seconds(1));
    EXPECT_EQ(s_log.size(), 4u);
}

TEST_F(RunLoopTest, ARequestHoldsItsTargetAndObjectUntilItRuns)
{
    id target = makeTarget();
    id object = tag("kept");
    // Weak references watch the objects without keeping them alive.
    std::weak_ptr<objc::Object> weakTarget = target, weakObject = object;
    performSelectorWithObjectAfterDelay(target, sel("first:"), object, 0.5);
    // With the test's own references gone, the pending request is what keeps both objects.
    target.reset();
    object.reset();
    EXPECT_FALSE(weakTarget.expired());
    RunLoop::main().advance(RunLoop::Seconds(0.5));
    EXPECT_EQ(s_log, (std::vector<std::string> { "first::kept" }));
    // The request lets go once it has run; holding on longer would keep targets alive for no
    // reason.
    EXPECT_TRUE(weakTarget.expired());
    EXPECT_TRUE(weakObject.expired());
}

TEST_F(RunLoopTest, TimersAddedByATimerForTheSameInstantFireAfterTheOthers)
{
    std::vector<int> order;
    auto& loop = RunLoop::main();
    loop.addTimer(RunLoop::Seconds(1), [&] {
        order.push_back(1);
        // Due at the instant already being served. It has to run within the same advance, but
        // behind the timer that was waiting first, which gives 1, 2, 3.
        loop.addTimer(RunLoop::Seconds(0), [&] { order.push_back(3); });
    });
    loop.addTimer(RunLoop::Seconds(1), [&] { order.push_back(2); });
    auto cancelled = loop.addTimer(RunLoop::Seconds(1), [&] { order.push_back(99); });
    loop.cancelTimer(cancelled);
    // Cancelling takes effect at once: two of the three timers are still counted before time
    // moves.
    EXPECT_EQ(loop.pendingTimerCount(), 2u);
    loop.advance(RunLoop::Seconds(1));
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));
    EXPECT_GE(loop.now(), 1.0);
}

TEST_F(RunLoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopInPostingOrder)
{
    auto& loop = RunLoop::main();
    std::vector<int> seen;
    std::thread::id loopThread = std::this_thread::get_id();
    bool allOnLoop = true;
    std::thread poster([&] {
        // The index is captured by value because it changes while the posted work waits; the rest
        // is captured by reference and outlives the loop's run.
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                seen.push_back(i);
                allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
            });
    });
    // The limit turns lost work into a failed check instead of a hang.
    EXPECT_TRUE(loop.runUntil([&] { return seen.size() == 100; }, RunLoop::Seconds(30)));
    poster.join();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(seen[i], i);
    EXPECT_TRUE(allOnLoop);
}

TEST_F(RunLoopTest, FdSourcesRunWhenReadableUntilRemoved)
{
    auto& loop = RunLoop::main();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string received;
    // Declared ahead of the source so that the callback can name its own source when it removes
    // it.
    RunLoop::SourceId source = 0;
    source = loop.addFdSource(pair[0], [&] {
        char buffer[16];
        // One read for each call. The two writes may arrive together or apart, so the text is
        // gathered until it is complete.
        ssize_t n = ::read(pair[0], buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, n);
        if (received == "stop")
            loop.removeFdSource(source);
    });
    // Writing from another thread means the data can arrive while the loop is already waiting.
    std::thread writer([&] {
        [[maybe_unused]] auto a = ::write(pair[1], "st", 2);
        [[maybe_unused]] auto b = ::write(pair[1], "op", 2);
    });
    EXPECT_TRUE(loop.runUntil([&] { return received == "stop"; }, RunLoop::Seconds(30)));
    writer.join();
    // The other end is still open, so these bytes do make the descriptor readable. They must stay
    // unread now that its source is gone.
    [[maybe_unused]] auto c = ::write(pair[1], "more", 4);
    loop.runPending();
    EXPECT_EQ(received, "stop");
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(RunLoopTest, RunUntilGivesUpAtItsTimeOutAndStopEndsRun)
{
    auto& loop = RunLoop::main();
    // The condition never holds, so only the time limit can end this call, and false reports that.
    EXPECT_FALSE(loop.runUntil([] { return false; }, RunLoop::Seconds(0.05)));
    // Posted before the run starts, so the loop has to carry out the post to find its stop.
    loop.post([&] { loop.stop(); });
    loop.run(); // returns because of the posted stop
    // Reaching this line is the check: a stop without effect would leave the test stuck in run.
    SUCCEED();
}

TEST_F(RunLoopTest, OnTheVirtualClockATimerDueNowNeverWaitsForAnFd)
{
    // Each link of the chain adds the next for the same instant, so each falls due on a
    // later turn; no fd will ever wake the loop, and the watchdog is far away.
    int links = 0;
    // A named std::function, because the callback has to hand itself to the next timer.
    std::function<void()> link = [&] {
        // Runs 1 to 9 each add another timer and the tenth adds none, so the count stops at
        // exactly 10.
        if (++links < 10)
            RunLoop::main().addTimer(RunLoop::Seconds(0), link);
    };
    RunLoop::main().addTimer(RunLoop::Seconds(0), link);
    // Had the loop waited on descriptors before a due timer, the test would stall towards this
    // limit.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return links == 10; }, RunLoop::Seconds(600)));
    EXPECT_EQ(links, 10);
}

TEST_F(RunLoopTest, ASourceAddedByASourceIsServedBeforeTheTimersOfTheTurn)
{
    // As a server accepts a connection whose request is there already: the request is
    // read before a timer that is due runs.
    int first[2], second[2];
    ASSERT_EQ(::pipe(first), 0);
    ASSERT_EQ(::pipe(second), 0);
    std::vector<std::string> order;
    RunLoop::SourceId added = 0;
    auto source = RunLoop::main().addFdSource(first[0], [&] {
        char byte;
        [[maybe_unused]] auto got = ::read(first[0], &byte, 1);
        order.push_back("accepted");
        added = RunLoop::main().addFdSource(second[0], [&] {
            [[maybe_unused]] auto read = ::read(second[0], &byte, 1);
            order.push_back("request");
        });
    });
    // Due at once and added before any source has run, so it could go first if timers were served
    // ahead of sources.
    RunLoop::main().addTimer(RunLoop::Seconds(0), [&] { order.push_back("timer"); });
    // Both pipes get their byte before the loop runs, so the second is readable the moment its
    // source is added.
    [[maybe_unused]] auto put = ::write(first[1], "x", 1);
    put = ::write(second[1], "y", 1);
    // A single call has to serve all three, in the order accepted, request, timer.
    RunLoop::main().runPending();
    EXPECT_EQ(order, (std::vector<std::string> { "accepted", "request", "timer" }));
    // The sources go before the descriptors are closed, since a closed number can be reused for
    // another file while the loop still watches it.
    RunLoop::main().removeFdSource(source);
    RunLoop::main().removeFdSource(added);
    for (int fd : { first[0], first[1], second[0], second[1] })
        ::close(fd);
}

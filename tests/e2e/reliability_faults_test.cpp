// Faults injected into a whole device: a request over the messaging center's size bound,
// a sender of another user, springboard killed and started again while requests go out,
// the notes store killed in the middle of its saves, and an image fetch that never gets an
// answer. Each test makes its own device root with a real springboard where it needs one,
// and leaves no process running.
//
// (A settings writer killed at random points is the pane's test, in tests/plugin/prefs_test.cpp.)

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/appsupport/internal/MessagePayload.h"
#include "platform/coredata/NSManagedObject.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/internal/UnixSocketAddress.h"
#include "platform/foundation/testing/FetchSeams.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/UIWebView.h"
#include "plugin/VelloraAction.h"
#include "shared/Names.h"
#include "tests/support/Patience.h"
#include "tests/support/RunningSpringboard.h"
#include "tests/support/ScratchDevice.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/DeviceProcess.h"
#include "tools/common/LoopbackHttpServer.h"
#include "tools/common/MessageLog.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using appsupport::CPDistributedMessagingCenter;
using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using vellora::test::kPatience;
using vellora::test::procStatusField;
using vellora::test::RunningSpringboard;
using vellora::test::ScratchDevice;
using vellora::test::waitFor;
using Clock = std::chrono::steady_clock;

// ---- A running springboard ---------------------------------------------------------------

PlistValue shareRequest(const NSString& service, const std::string& text)
{
    PlistValue request;
    request.setObjectForKey(vellora::key::service, PlistValue(service));
    request.setObjectForKey(vellora::key::text, PlistValue(NSString::fromUTF8(text)));
    return request;
}

bool send(const PlistValue& request)
{
    return CPDistributedMessagingCenter::centerNamed(vellora::kCenterName)
        ->sendMessageName(vellora::kPostMessageName, request);
}

using vellora::test::delivered;
using vellora::test::deliveredTexts;

// Whether the notes store holds a note titled `title`. Asked again and again while
// springboard saves, so it reads as a bystander: a read-only connection takes no lock,
// where opening the store as the notes framework does makes its tables, a write that
// springboard's save would have to wait for.
bool noteWithTitle(const std::string& title)
{
    const fs::path database = device::DeviceRoot::resolve(device::paths::notesDatabase);
    std::error_code error;
    if (!fs::exists(database, error))
        return false;
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    bool found = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT 1 FROM ZNOTE WHERE ZTITLE = ?", -1, &statement, nullptr)
            == SQLITE_OK
        && sqlite3_bind_text(statement, 1, title.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
}

// One message as it goes on the wire: header, name, payload.
Bytes framed(const std::string& name, const PlistValue& userInfo)
{
    appsupport::MessagePayload payload(userInfo);
    Bytes message = CPDistributedMessagingCenter::encodeHeader(name, payload.size());
    message.insert(message.end(), name.begin(), name.end());
    for (auto piece : payload.pieces())
        message.insert(message.end(), piece.begin(), piece.end());
    return message;
}

// A blocking connection to the service's center; -1 when it cannot be made. Sends give up
// after `patience` instead of waiting on a server that takes nothing.
int connectToService(std::chrono::seconds patience = std::chrono::seconds(5))
{
    auto address = foundation::UnixSocketAddress::forPath(
        CPDistributedMessagingCenter::socketPath(vellora::kCenterName));
    if (!address)
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout { patience.count(), 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, address->address(), address->length()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- Size bound ----------------------------------------------------------------------------

TEST(ReliabilityFaults, ARequestOverTheSizeBoundIsRefusedAndTheServiceDoesNotGrow)
{
    ScratchDevice device;
    RunningSpringboard springboard;
    const int pid = springboard.pid();
    ASSERT_TRUE(send(shareRequest(vellora::service::notes, "warm-up")));
    ASSERT_TRUE(waitFor([] { return delivered("warm-up"); }));
    const long peakBefore = procStatusField(pid, "VmHWM");
    ASSERT_GT(peakBefore, 0);

    constexpr std::uint64_t bound = CPDistributedMessagingCenter::kMaxMessageBytes;
    const std::string name = vellora::kPostMessageName.UTF8String();
    constexpr std::size_t streamed = std::size_t(160) << 20; // what a sender of such a header pushes after it
    const Bytes chunk(1 << 20, 0x5A);
    struct Case {
        const char* what;
        std::uint64_t payloadBytes;
    };
    for (const Case& c :
        { Case { "one byte over", bound - name.size() + 1 }, Case { "twice the bound", 2 * bound },
            Case { "the largest length a header can state", ~std::uint64_t(0) } }) {
        SCOPED_TRACE(c.what);
        int fd = connectToService();
        ASSERT_GE(fd, 0);
        Bytes header = CPDistributedMessagingCenter::encodeHeader(name, c.payloadBytes);
        header.insert(header.end(), name.begin(), name.end());
        ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), ssize_t(header.size()));
        std::size_t taken = 0;
        while (taken < streamed) {
            ssize_t sent = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            taken += std::size_t(sent);
        }
        ::close(fd);
        // The server closed the connection at the header: the socket's buffers took the rest.
        EXPECT_LT(taken, std::size_t(16) << 20) << "the service went on reading a refused message";
    }

    // A sender in an app refuses such a request before it connects.
    PlistValue huge = shareRequest(vellora::service::mail, "huge");
    huge.setObjectForKey(
        vellora::key::images, PlistValue(PlistValue::Array { PlistValue(Bytes(bound + 1)) }));
    EXPECT_FALSE(send(huge));

    // The service goes on serving, and its peak memory stayed far below the bound.
    ASSERT_TRUE(send(shareRequest(vellora::service::notes, "after the refusals")));
    EXPECT_TRUE(waitFor([] { return noteWithTitle("after the refusals"); }));
    EXPECT_FALSE(delivered("huge"));
    const long peakAfter = procStatusField(pid, "VmHWM");
    std::cout << "springboard peak memory: " << peakBefore << " KiB before, " << peakAfter << " KiB after\n";
    EXPECT_LT(peakAfter - peakBefore, 32 * 1024) << "KiB of growth";
}

// ---- Another user ------------------------------------------------------------------------------

TEST(ReliabilityFaults, ASenderOfAnotherUserIsNotServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a sender as another user";
    ScratchDevice device;
    RunningSpringboard springboard;
    // Let the user nobody reach the socket, so that only the server's own check stands in
    // its way.
    const fs::path socket = CPDistributedMessagingCenter::socketPath(vellora::kCenterName);
    ASSERT_TRUE(waitFor([&] { return fs::exists(socket); }));
    for (fs::path folder = socket.parent_path(); folder != device.root().parent_path();
         folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
    ::chmod(socket.c_str(), 0666);

    const Bytes message = framed(
        vellora::kPostMessageName.UTF8String(), shareRequest(vellora::service::notes, "from a stranger"));
    auto stranger = vellora::ChildProcess::fork([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 3;
        int fd = connectToService();
        if (fd < 0)
            return 4;
        ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char answer;
        // The server closes the connection without reading it.
        ssize_t got = ::recv(fd, &answer, 1, 0);
        return sent >= 0 && got == 0 ? 0 : 5;
    });
    ASSERT_TRUE(stranger) << stranger.error().message;
    int status = stranger->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not become the user nobody";
    EXPECT_NE(WEXITSTATUS(status), 4) << "the stranger could not reach the socket";

    // The stranger's connection came first, so once this one is in, it was dealt with.
    ASSERT_TRUE(send(shareRequest(vellora::service::notes, "from the owner")));
    ASSERT_TRUE(waitFor([] { return noteWithTitle("from the owner"); }));
    EXPECT_FALSE(noteWithTitle("from a stranger"));
    EXPECT_FALSE(delivered("from a stranger"));
    EXPECT_TRUE(device::springboardStatus().running);
}

// ---- springboard killed while requests go out -----------------------------------------------

TEST(ReliabilityFaults, SendsWhileSpringboardIsGoneEndSilentlyAndTheFirstAfterItsRestartIsServed)
{
    ScratchDevice device;
    RunningSpringboard springboard;

    // Sends made while springboard starts again may go either way. A send counts for a
    // phase only when it began and ended in it: on a busy machine one that began before the
    // restart may reach the restarted service.
    enum Phase { Running, Killed, Restarting, Restarted };
    struct Send {
        Phase phase;
        bool ok;
        double seconds;
    };
    std::atomic<Phase> phase { Running };
    std::atomic<bool> stop { false };
    std::mutex lock;
    std::vector<Send> sends;
    auto count = [&](Phase p, bool ok) {
        std::lock_guard guard(lock);
        return std::count_if(
            sends.begin(), sends.end(), [&](const Send& s) { return s.phase == p && s.ok == ok; });
    };

    // An app that shares again and again (to a service name the service ignores).
    std::thread app([&] {
        for (int n = 0; !stop; ++n) {
            Phase began = phase;
            auto start = Clock::now();
            bool ok = send(shareRequest(u"Tumblr", "request " + std::to_string(n)));
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (phase == began) {
                std::lock_guard guard(lock);
                sends.push_back({ began, ok, seconds });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    struct Join {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~Join()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } join { app, stop };

    EXPECT_TRUE(waitFor([&] { return count(Running, true) >= 20; }));
    const int pid = springboard.pid();
    ASSERT_GT(pid, 0);
    // Gone means its sockets are closed too: a process in the middle of exiting may look
    // gone to its status while its listening socket still takes connections. Its pidfd
    // turns readable only once the exit is complete.
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    pollfd exited { pidfd, POLLIN, 0 };
    ASSERT_EQ(::poll(&exited, 1, int(std::chrono::milliseconds(kPatience).count())), 1);
    ::close(pidfd);
    ASSERT_TRUE(waitFor([] { return !device::springboardStatus().running; }));
    phase = Killed;
    EXPECT_TRUE(waitFor([&] { return count(Killed, false) >= 20; }));

    phase = Restarting;
    auto restarted = device::ensureSpringboardRunning();
    ASSERT_TRUE(restarted) << restarted.error().message;
    phase = Restarted;
    EXPECT_TRUE(waitFor([&] { return count(Restarted, true) >= 20; }));
    stop = true;
    app.join();

    // Every send to the missing server failed, without an effect (and at once: the sends
    // above came in their numbers while the service was gone); after the restart every
    // send is served once the first one is.
    double longest = 0;
    bool servedAgain = false;
    for (const Send& s : sends) {
        if (s.phase == Killed) {
            EXPECT_FALSE(s.ok);
            longest = std::max(longest, s.seconds);
        }
        if (s.phase == Restarted) {
            EXPECT_TRUE(s.ok || !servedAgain) << "a send failed after the restarted service took one";
            servedAgain = servedAgain || s.ok;
        }
    }
    std::cout << count(Killed, false) << " sends to the missing server, the longest " << longest * 1000
              << " ms\n";

    ASSERT_TRUE(send(shareRequest(vellora::service::notes, "after the restart")));
    EXPECT_TRUE(waitFor([] { return noteWithTitle("after the restart"); }));
}

// ---- The notes store killed in its saves ------------------------------------------------------

std::string expectedContent(std::int64_t integerId)
{
    return "body of note " + std::to_string(integerId) + " "
        + std::string(32 * 1024, char('a' + integerId % 26));
}

// Saves one note after another, each in its own transaction, until it is killed.
[[noreturn]] void saveNotesForever()
{
    using coredata::NSEntityDescription;
    auto context = objc::alloc<notes::NoteContext>(notes::NoteContext::staticClass());
    context->enableChangeLogging(true);
    auto objects = context->managedObjectContext();
    for (;;) {
        auto store = context->defaultStoreForNewNote();
        auto note = NSEntityDescription::insertNewObjectForEntityForName(u"Note", objects);
        auto body = NSEntityDescription::insertNewObjectForEntityForName(u"NoteBody", objects);
        std::int64_t integerId = context->nextIndex();
        body->setValue("content", NSString::fromUTF8(expectedContent(integerId)));
        body->setValue("owner", std::weak_ptr<coredata::NSManagedObject>(note));
        note->setValue("store", std::weak_ptr<coredata::NSManagedObject>(store));
        note->setValue("integerId", integerId);
        note->setValue("title", NSString::fromUTF8("note " + std::to_string(integerId)));
        note->setValue("body", std::weak_ptr<coredata::NSManagedObject>(body));
        if (foundation::Ref<foundation::NSError> error; !context->saveOutsideApp(&error)) {
            std::fprintf(
                stderr, "the writer's save failed: %s\n", error->localizedDescription().UTF8String().c_str());
            ::_exit(1);
        }
    }
}

struct StoreCheck {
    std::string integrity;
    std::size_t notes = 0;
    std::vector<std::string> faults;
};

// Opens the database as the next process would (recovering what a killed writer left) and
// checks it: integrity, every note with its own body and content, no body without its note,
// one change-log entry per object.
StoreCheck checkNotesStore(const fs::path& database)
{
    StoreCheck check;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        check.faults.push_back(std::string("cannot open: ") + sqlite3_errmsg(db));
        sqlite3_close(db);
        return check;
    }
    auto rows = [&](const char* sql, auto&& onRow) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            check.faults.push_back(std::string(sql) + ": " + sqlite3_errmsg(db));
            return;
        }
        while (sqlite3_step(statement) == SQLITE_ROW)
            onRow(statement);
        sqlite3_finalize(statement);
    };
    auto text = [](sqlite3_stmt* statement, int column) {
        auto* value = sqlite3_column_text(statement, column);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string("(null)");
    };
    rows("PRAGMA integrity_check", [&](sqlite3_stmt* s) { check.integrity += text(s, 0); });
    // A writer killed before its first schema was in place leaves a database without
    // tables: nothing was saved, which is a whole state too.
    bool hasSchema = false;
    rows("SELECT 1 FROM sqlite_master WHERE name = 'ZNOTE'", [&](sqlite3_stmt*) { hasSchema = true; });
    if (!hasSchema) {
        sqlite3_close(db);
        return check;
    }
    rows("SELECT n.ZINTEGERID, n.ZTITLE, b.ZOWNER = n.Z_PK, b.ZCONTENT FROM ZNOTE n "
         "LEFT JOIN ZNOTEBODY b ON b.Z_PK = n.ZBODY",
        [&](sqlite3_stmt* s) {
            ++check.notes;
            std::int64_t integerId = sqlite3_column_int64(s, 0);
            if (text(s, 1) != "note " + std::to_string(integerId) || sqlite3_column_int(s, 2) != 1
                || text(s, 3) != expectedContent(integerId))
                check.faults.push_back("note " + std::to_string(integerId) + " is not whole");
        });
    rows("SELECT COUNT(*) FROM ZNOTEBODY WHERE ZOWNER IS NULL OR ZOWNER NOT IN (SELECT Z_PK FROM ZNOTE)",
        [&](sqlite3_stmt* s) {
            if (sqlite3_column_int(s, 0) != 0)
                check.faults.push_back(
                    std::to_string(sqlite3_column_int(s, 0)) + " bodies without their note");
        });
    rows("SELECT (SELECT COUNT(*) FROM ZCHANGELOG WHERE ZENTITY = 'Note') = (SELECT COUNT(*) FROM ZNOTE), "
         "(SELECT COUNT(*) FROM ZCHANGELOG WHERE ZENTITY = 'NoteBody') = (SELECT COUNT(*) FROM ZNOTEBODY)",
        [&](sqlite3_stmt* s) {
            if (sqlite3_column_int(s, 0) != 1 || sqlite3_column_int(s, 1) != 1)
                check.faults.push_back("the change log does not match the objects");
        });
    sqlite3_close(db);
    return check;
}

TEST(ReliabilityFaults, TheNotesStoreKilledInItsSavesKeepsEveryNoteWholeOrNotAtAll)
{
    ScratchDevice device;
    const fs::path database = device::DeviceRoot::resolve(device::paths::notesDatabase);
    std::mt19937 random(20140923);
    std::uniform_int_distribution<int> microseconds(0, 30000);
    std::size_t notesBefore = 0;
    for (int round = 0; round < 20; ++round) {
        int delay = microseconds(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) + " µs");
        auto writer = vellora::ChildProcess::fork([] {
            saveNotesForever();
            return 0;
        });
        ASSERT_TRUE(writer) << writer.error().message;
        // The first round waits for the database to be there, so every round cuts saves.
        if (round == 0)
            waitFor([&] { return fs::exists(database); });
        ::usleep(useconds_t(delay));
        writer->kill(SIGKILL);
        int status = writer->wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: a save failed";

        StoreCheck check = checkNotesStore(database);
        EXPECT_EQ(check.integrity, "ok");
        EXPECT_TRUE(check.faults.empty()) << check.faults.front();
        EXPECT_GE(check.notes, notesBefore) << "a saved note was lost";
        notesBefore = check.notes;
    }
    std::cout << notesBefore << " notes saved in 20 runs of a writer killed in its saves\n";
    // The platform's own reader agrees.
    auto notes = notes::NoteRecords::allNotes();
    ASSERT_TRUE(notes) << notes.error().message;
    EXPECT_EQ(notes->size(), notesBefore);
}

// ---- A fetch that never answers ---------------------------------------------------------------

TEST(ReliabilityFaults, AnImageFetchThatNeverAnswersEndsAtTheTimeOutWithThePasteboardAlreadyRestored)
{
    ScratchDevice device;
    RunningSpringboard springboard;
    vellora::test::loadPluginIntoThisProcess();
    constexpr double timeout = 0.5;
    foundation::testing::ScopedFetchTimeout shortFetches(timeout);

    vellora::LoopbackHttpServer server;
    server.stall("/stalled.png");
    const std::string page = server.url("/lighthouse.html");
    const std::string html = "<p>The lamp <a href=\"/keeper\">keeper</a></p><img src=\"/stalled.png\">";

    auto pasteboard = uikit::UIPasteboard::generalPasteboard();
    auto rgba = std::vector<std::uint8_t>(4 * 2 * 2, 0x80);
    pasteboard->setItems(
        { { { uikit::kUTTypeUTF8PlainText, PlistValue(NSString(u"what the person had copied")) },
            { uikit::kUTTypePNG,
                PlistValue(
                    *uikit::UIImagePNGRepresentation(uikit::UIImage::imageWithRGBA({ 2, 2 }, rgba))) } } });
    const std::vector<uikit::PasteboardItem> before = pasteboard->items();
    ASSERT_FALSE(before.empty());

    // While the capture waits on the fetch, another process's view of the pasteboard.
    std::optional<std::vector<uikit::PasteboardItem>> duringFetch;
    std::thread watcher([&] {
        if (waitFor([&] { return !server.requests().empty(); }))
            duringFetch = uikit::UIPasteboard::generalPasteboard()->items();
    });

    auto view = uikit::UIWebView::webViewWithHTML(
        Bytes(html.begin(), html.end()), NSString::fromUTF8(page), u"utf-8");
    auto start = Clock::now();
    objc::msgSend<void(objc::id, NSString)>(view,
        objc::sel_registerName(vellora::plugin::kSendDictionarySelector), objc::id(),
        vellora::service::notes);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    watcher.join();

    ASSERT_TRUE(duringFetch.has_value()) << "the fetch never reached the server";
    EXPECT_TRUE(*duringFetch == before) << "the pasteboard was not restored before the fetch";
    EXPECT_TRUE(pasteboard->items() == before);
    std::cout << "the capture ended after " << seconds << " s (fetch time-out " << timeout << " s)\n";
    EXPECT_GE(seconds, timeout);
    // It ended by the time-out set here, not by the default one of a minute; how far past
    // its own time-out it ended is the machine's load.
    EXPECT_LT(seconds, 30.0);

    // The request went out without the image that never came.
    ASSERT_TRUE(waitFor([] { return delivered("The lamp keeper"); }));
    for (const auto& entry : appsupport::MessageLog::entries()) {
        const auto& info = entry["userInfo"];
        EXPECT_EQ(
            info.value("imageUrls", nlohmann::json()), nlohmann::json::array({ server.url("/stalled.png") }));
        EXPECT_FALSE(info.contains("webImages"));
        EXPECT_EQ(
            info.value("urls", nlohmann::json()), nlohmann::json::array({ page, server.url("/keeper") }));
    }
}

} // namespace

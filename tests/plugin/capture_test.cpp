// The capture of a selection (sendDictionaryFromSender:ofService:) with the real plug-in
// loaded into this process: real pasteboard, real web archives, images served over HTTP on
// loopback, and the share request received by a messaging-center server, in this process
// or in a second one.

#include "platform/appsupport/RocketBootstrap.h"
#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/device/DeviceRoot.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/objc/internal/ImageLoader.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/uikit/UITextView.h"
#include "platform/uikit/UIWebView.h"
#include "platform/webkit/WebArchive.h"
#include "shared/Names.h"
#include "tests/support/ScratchDevice.h"
#include "tools/common/ChildProcess.h"
#include "tools/common/LoopbackHttpServer.h"
#include "tools/common/Selection.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using foundation::Ref;
using objc::id;
using uikit::PasteboardItem;
using uikit::UIPasteboard;
using vellora::LoopbackHttpServer;
using vellora::test::ScratchDevice;
using List = std::vector<std::string>;

// ---- Fixtures built in the test ----------------------------------------------------------

// A small PNG of one colour; `shade` tells the images apart.
Bytes pngOfShade(std::uint8_t shade)
{
    // Three by two pixels of four bytes, 24 in all, filled with the shade. The loop then sets
    // bytes 3, 7, up to 23, the alpha of each pixel, to 0xFF, so the image is opaque whatever the
    // shade.
    std::vector<std::uint8_t> rgba(4 * 3 * 2, shade);
    for (std::size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = 0xFF;
    return *uikit::UIImagePNGRepresentation(uikit::UIImage::imageWithRGBA({ 3, 2 }, std::move(rgba)));
}

// What the capture sends for a pasteboard image: its decoded pixels encoded again.
Bytes recodedPNG(const Bytes& png)
{
    // Tests compare image bytes exactly, and an encoder need not reproduce its input. Passing the
    // expected image through the same decoding and encoding makes the two sides comparable.
    return *uikit::UIImagePNGRepresentation(uikit::UIImage::imageWithData(png));
}

// Copies byte for byte with no check of the encoding, so a string may hold NULs or bytes that are
// not UTF-8; the tests of unreadable archives depend on that.
Bytes bytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Builds an archive that holds a main resource and no subresources, so images named in the page
// have to be fetched. A charset of nullopt leaves the encoding out of the archive, which is a
// different case from an unknown name.
Bytes webArchive(const std::string& pageURL, const std::string& html,
    std::optional<std::string> charset = "UTF-8", const std::string& mimeType = "text/html")
{
    webkit::WebResource main { NSString::fromUTF8(pageURL), NSString::fromUTF8(mimeType),
        charset ? std::optional<NSString>(NSString::fromUTF8(*charset)) : std::nullopt, bytesOf(html) };
    return webkit::WebArchive::initWithMainResource(std::move(main))->data();
}

// Values convert to PlistValue on the way in, so a test can write a string literal, image bytes or
// an array directly beside its type.
PasteboardItem item(std::initializer_list<std::pair<NSString, PlistValue>> entries)
{
    PasteboardItem result;
    for (const auto& [type, value] : entries)
        result.emplace(type, value);
    return result;
}

// A responder whose copy: puts exactly the items it is given.
class PastingResponder : public uikit::UIResponder {
public:
    static objc::Class* staticClass()
    {
        static objc::Class* cls
            = foundation::defineClass("CaptureTestPastingResponder", UIResponder::staticClass());
        return cls;
    }
    static Ref<PastingResponder> withItems(std::vector<PasteboardItem> items)
    {
        auto responder = objc::alloc<PastingResponder>(staticClass());
        responder->m_items = std::move(items);
        return responder;
    }
    // Sets the pasteboard even when there are no items. An empty list is therefore a copy that
    // took place, unlike a text view with setCanCopy(false), which leaves the pasteboard
    // untouched.
    void copy(const id&) override { UIPasteboard::generalPasteboard()->setItems(m_items); }
    // Answers yes to each selector, so a question whether copying is possible does not end the
    // capture early.
    bool canPerformAction(objc::SEL, const id&) const override { return true; }

private:
    // Copied to the pasteboard and kept, so one responder can be captured again and again, as the
    // tests that loop over limits do.
    std::vector<PasteboardItem> m_items;
};

// ---- Reading a request ---------------------------------------------------------------------

List keysOf(const PlistValue& request)
{
    // Keys come in the dictionary's own order, and the expected lists in the tests are written
    // alphabetically to match. A value that is no dictionary gives an empty list.
    List keys;
    if (const auto* dictionary = request.dictionary())
        for (const auto& [key, value] : *dictionary)
            keys.push_back(key.UTF8String());
    return keys;
}

// A missing key and an empty array both give an empty list; tests that must tell them apart ask
// objectForKey as well. An element that is no string keeps its position as a marker text, so it
// shows up in the comparison.
List stringsOf(const PlistValue& request, const NSString& key)
{
    List strings;
    if (const auto* array = request.arrayForKey(key))
        for (const PlistValue& value : *array)
            strings.push_back(value.string() ? value.string()->UTF8String() : "(not a string)");
    return strings;
}

// As with strings, a missing key reads as an empty list, and an element that holds no data becomes
// empty bytes instead of being skipped, so the count stays right.
std::vector<Bytes> blobsOf(const PlistValue& request, const NSString& key)
{
    std::vector<Bytes> blobs;
    if (const auto* array = request.arrayForKey(key))
        for (const PlistValue& value : *array)
            blobs.push_back(value.data() ? value.data()->bytes() : Bytes {});
    return blobs;
}

// Keeps absent text (nullopt) apart from empty text (""). The capture sends "" when strings were
// copied but held only white space, and leaves the key out when there were no strings.
std::optional<std::string> textOf(const PlistValue& request)
{
    const NSString* text = request.stringForKey(vellora::key::text);
    return text ? std::optional(text->UTF8String()) : std::nullopt;
}

// ---- The loaded plug-in --------------------------------------------------------------------

void moduleLoadSettings()
{
    // The name is the mangled form of vellora::plugin::loadSettings(), looked up in the images
    // loaded into the process. If that function is renamed, moved or given a parameter, this still
    // compiles and fails here at run time.
    auto* function = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "_ZN7vellora6plugin12loadSettingsEv"));
    ASSERT_NE(function, nullptr);
    function();
}

// Sends the message by selector, since the method comes from the plug-in loaded at run time. The
// sender is null. It does not wait for the request to be delivered; that is the work of share().
void capture(const id& responder, const NSString& service)
{
    objc::msgSend<void(id, NSString)>(
        responder, objc::sel_registerName("sendDictionaryFromSender:ofService:"), id(), service);
}

struct Delivery {
    NSString name;
    PlistValue userInfo;
};

// A function static, so the plain function below can reach it. Both processes of the two-process
// tests run this code, each with a list of its own.
std::vector<Delivery>& deliveries()
{
    static std::vector<Delivery> received;
    return received;
}

// Records the message and gives no reply. The argument types must match those given to
// class_addMethod where the receiver class is made.
id receiveIMP(const id&, objc::SEL, NSString name, PlistValue userInfo)
{
    deliveries().push_back({ std::move(name), std::move(userInfo) });
    return nullptr;
}

// Each test follows one path: a responder copies to the pasteboard, the plug-in's capture reads
// that copy and posts a request to the named center, and the server on this thread appends it to
// deliveries(). State on the pasteboard, in the limits and in that list is reset before each test.
class Capture : public ::testing::Test {
protected:
    // One device, one loaded plug-in and one server for every suite of this file.
    static void SetUpTestSuite()
    {
        // The test library calls this once for Capture and once for CaptureLimits. The second call
        // must do nothing, because the image is already loaded, the receiver class defined and the
        // server running.
        if (s_device)
            return;
        // Comes before the image is loaded, so that the plug-in finds the scratch root when it
        // starts.
        s_device = new ScratchDevice;
        std::atexit([] { delete s_device; }); // the root goes when the last suite is done
        // The tests' copy: its settings loader is reached by dlsym.
        auto loaded = objc::objc_loadImage(VELLORA_BUILD_DIR "/lib/testing/Vellora.so");
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;

        objc::Class* receiverClass
            = objc::objc_defineClass("CaptureTestReceiver", foundation::NSObject::staticClass());
        objc::class_addMethod<id, NSString, PlistValue>(
            receiverClass, objc::sel_registerName("receive:userInfo:"), &receiveIMP, "@@:@@");
        // Kept on the heap for the life of the process, so the receiver stays alive as long as
        // messages can arrive for it.
        s_receiver = new id(objc::alloc<foundation::NSObject>(receiverClass));
        // Uses the same center name as the plug-in, and applies rocketbootstrap before the server
        // starts.
        auto center = appsupport::CPDistributedMessagingCenter::centerNamed(vellora::kCenterName);
        appsupport::rocketbootstrap_distributedmessagingcenter_apply(center);
        auto serving = center->runServerOnCurrentThread();
        ASSERT_TRUE(serving.ok()) << serving.error().message;
        center->registerForMessageName(
            vellora::kPostMessageName, *s_receiver, objc::sel_registerName("receive:userInfo:"));
    }

    void SetUp() override
    {
        // A test with a second process creates another ScratchDevice; naming the shared root again
        // makes each test start on it whatever the one before left current.
        device::DeviceRoot::setCurrent(s_device->root());
        deliveries().clear();
        UIPasteboard::generalPasteboard()->setItems({});
        // A limit of -1 means no limit, as the limit tables below show; 0 allows nothing.
        setLimits(-1, -1);
    }

    // Writes the file and then calls the plug-in's loader directly. No notification is involved,
    // so the limits are in force as soon as this returns.
    static void setLimits(int images, int links)
    {
        PlistValue settings;
        settings.setObjectForKey(vellora::settings::imageLimit, images);
        settings.setObjectForKey(vellora::settings::linkLimit, links);
        s_device->writeSettings(settings);
        moduleLoadSettings();
    }

    // Captures from `responder` and answers the one request the server received.
    static PlistValue share(const id& responder, const NSString& service = vellora::service::mail)
    {
        capture(responder, service);
        // The server runs on this same thread, so a request can be received only while the run
        // loop is turning.
        bool arrived = foundation::RunLoop::main().runUntil(
            [] { return !deliveries().empty(); }, std::chrono::seconds(30));
        EXPECT_TRUE(arrived) << "no share request arrived";
        // Without this return, front() below would be called on an empty vector.
        if (!arrived)
            return PlistValue();
        // Deliveries are not cleared here. A test that shares more than once has to clear them in
        // between, or the count is two and front() is the earlier request.
        EXPECT_EQ(deliveries().size(), 1u);
        EXPECT_EQ(deliveries().front().name, vellora::kPostMessageName);
        return deliveries().front().userInfo;
    }

    // Captures from `responder` expecting nothing sent: the request of the capture after it
    // is the one that arrives.
    static void expectNothingSentBy(const id& responder)
    {
        // Proves that nothing was sent without waiting for a timeout. A request from this capture
        // would be ahead of the next one, so share() would answer it and the text would not be
        // "the next share". Deliveries must be empty on entry.
        capture(responder, vellora::service::mail);
        PlistValue next = share(uikit::UITextView::textViewWithSelectedText(u"the next share"));
        EXPECT_EQ(textOf(next), "the next share") << "the first capture sent a request";
    }

    static Ref<PastingResponder> pasting(std::vector<PasteboardItem> items)
    {
        return PastingResponder::withItems(std::move(items));
    }

    // The addresses sent for a web view showing `pageURL` whose page has links to `hrefs`.
    static List linksSharedFrom(const std::string& pageURL, const std::vector<std::string>& hrefs)
    {
        // The hrefs go into the attribute as they are, so a caller writes them as HTML: "&amp;"
        // for an ampersand, and no double quotes.
        std::string html = "<div>";
        for (const std::string& href : hrefs)
            html += "<a href=\"" + href + "\">x</a>\n";
        html += "</div>";
        // The answer covers the whole urls entry. When the page address is sent it comes first,
        // before the links, and the expected lists have to include it.
        return stringsOf(
            share(uikit::UIWebView::webViewWithHTML(bytesOf(html), NSString::fromUTF8(pageURL), u"UTF-8")),
            vellora::key::urls);
    }

    static inline ScratchDevice* s_device = nullptr;
    static inline id* s_receiver = nullptr;
};

// ---- Text --------------------------------------------------------------------------------

TEST_F(Capture, StringsOnlyGiveServiceAndText)
{
    // A text view's copy holds strings alone, so the request has two keys. Entries for images and
    // addresses are left out, not sent empty.
    PlistValue request = share(
        uikit::UITextView::textViewWithSelectedText(u"  Hello, world.\n\t"), vellora::service::twitter);
    EXPECT_EQ(keysOf(request), (List { "service", "text" }));
    EXPECT_EQ(*request.stringForKey(vellora::key::service), vellora::service::twitter);
    EXPECT_EQ(textOf(request), "Hello, world.");
}

TEST_F(Capture, SeveralStringsAreJoinedByLineFeedsAndTrimmed)
{
    auto responder = pasting({ item({ { uikit::kUTTypeUTF8PlainText, u"\n first" } }),
        item({ { uikit::kUTTypeUTF8PlainText, u"second" } }),
        item({ { uikit::kUTTypeText, u"third \u2029" } }) });
    PlistValue request = share(responder);
    EXPECT_EQ(keysOf(request), (List { "service", "text" }));
    EXPECT_EQ(textOf(request), "first\nsecond\nthird");
}

TEST_F(Capture, WhiteSpaceOnlyGivesEmptyText)
{
    // The no-break space and the ideographic space count as white space too. The text key stays,
    // holding "", because a string was copied.
    PlistValue request = share(uikit::UITextView::textViewWithSelectedText(u" \n\u00a0\u3000 "));
    EXPECT_EQ(keysOf(request), (List { "service", "text" }));
    EXPECT_EQ(textOf(request), "");
}

TEST_F(Capture, ACopyThatPutNothingSendsNothingAndLeavesThePasteboardAsItWas)
{
    // In the first case the pasteboard already holds a string that is not part of the selection. A
    // capture that read the pasteboard without noticing that nothing was copied would send it.
    const std::vector<std::vector<PasteboardItem>> befores
        = { { item({ { uikit::kUTTypeUTF8PlainText, u"CLIPBOARD-SECRET held before" } }) }, {} };
    for (const auto& before : befores) {
        SCOPED_TRACE(before.empty() ? "pasteboard held nothing" : "pasteboard held a string");
        deliveries().clear();
        UIPasteboard::generalPasteboard()->setItems(before);
        auto view = uikit::UITextView::textViewWithSelectedText(u"selected");
        view->setCanCopy(false);
        // This runs two captures, the failed one and a good one, so the comparison below covers
        // the pasteboard after both.
        expectNothingSentBy(view);
        EXPECT_EQ(UIPasteboard::generalPasteboard()->items(), before);
    }
}

TEST_F(Capture, ACopyOfNoItemsSendsTheServiceAlone)
{
    // The copy replaces this string with no items at all. That is a completed copy, so a request
    // goes out, but it carries only the service and nothing of what was held before.
    UIPasteboard::generalPasteboard()->setItems({ item({ { uikit::kUTTypeUTF8PlainText, u"held before" } }) });
    PlistValue request = share(pasting({}), vellora::service::notes);
    EXPECT_EQ(keysOf(request), (List { "service" }));
}

// ---- The pasteboard put back ------------------------------------------------------------

std::optional<Bytes> pasteboardFileBytes()
{
    // Reads the stored file itself, past the pasteboard class. A file that does not exist gives
    // nullopt, so absent before and absent after compare as equal.
    std::ifstream file(device::DeviceRoot::resolve(device::paths::pasteboard), std::ios::binary);
    if (!file)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

TEST_F(Capture, PasteboardIsRestoredByteForByte)
{
    struct Case {
        const char* name;
        std::vector<PasteboardItem> before;
    };
    // The last case mixes standard types, an image, a web archive and a private type whose array
    // holds an integer, a string, a fraction and a boolean, so that a type the capture has no use
    // for must survive as well.
    const std::vector<Case> cases = {
        { "empty", {} },
        { "one string", { item({ { uikit::kUTTypeUTF8PlainText, u"mine" } }) } },
        { "several items of several types",
            { item({ { uikit::kUTTypeUTF8PlainText, u"text" },
                  { uikit::kUTTypeURL, u"https://held.example/" } }),
                item({ { uikit::kUTTypePNG, pngOfShade(9) } }),
                item({ { uikit::kWebArchivePboardType,
                           webArchive("https://held.example/", "<a href=\"/x\">x</a>") },
                    { u"com.example.private", PlistValue(PlistValue::Array { 1, u"two", 3.5, true }) } }) } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliveries().clear();
        UIPasteboard::generalPasteboard()->setItems(c.before);
        // Taken after setItems, so the bytes are those of this case's contents as the pasteboard
        // itself writes them.
        const auto bytesBefore = pasteboardFileBytes();

        // The request is not looked at here. The page is chosen to give text, a link and an image,
        // so the capture does its full work between the two readings.
        share(uikit::UIWebView::webViewWithHTML(
            bytesOf("<p>A <a href=\"/l\">link</a> <img src=\"/i.png\"></p>"), u"https://page.example/",
            u"UTF-8"));

        EXPECT_EQ(UIPasteboard::generalPasteboard()->items(), c.before);
        // Stricter than comparing the items: it also notices contents that read back equal but
        // were stored differently.
        EXPECT_EQ(pasteboardFileBytes(), bytesBefore);
    }
}

// ---- Limits ---------------------------------------------------------------------------------

// Three items, each with an image and an address; the first also holds a web archive of
// a page with three links and three images served on loopback.
class CaptureLimits : public Capture {
protected:
    // The base SetUp must run first, since it clears the state this fixture builds on. Served
    // images use shades 100 to 102 and pasted ones 10 to 12, so an image that ends up in the wrong
    // list cannot pass for the right one.
    void SetUp() override
    {
        Capture::SetUp();
        for (int i = 0; i < 3; ++i) {
            m_served.push_back(pngOfShade(std::uint8_t(100 + i)));
            m_server.serve("/img" + std::to_string(i) + ".png",
                { 200, "image/png", std::string(m_served.back().begin(), m_served.back().end()) });
        }
        std::string html = "<ul>";
        for (int i = 0; i < 3; ++i)
            html += "<li><a href=\"/l" + std::to_string(i) + "\">l</a> <img src=\"" + m_server.url("/img")
                + std::to_string(i) + ".png\"></li>";
        html += "</ul>";
        for (int i = 0; i < 3; ++i) {
            m_pasted.push_back(pngOfShade(std::uint8_t(10 + i)));
            PasteboardItem entry = item({ { uikit::kUTTypePNG, m_pasted.back() },
                { uikit::kUTTypeURL, NSString::fromUTF8("https://p" + std::to_string(i) + ".example/") } });
            // One archive among three items, so the web content adds exactly three links, three
            // images and one page address to the three pasted images and addresses.
            if (i == 0)
                entry.emplace(uikit::kWebArchivePboardType, webArchive("https://page.example/", html));
            m_items.push_back(std::move(entry));
        }
    }

    LoopbackHttpServer m_server;
    std::vector<Bytes> m_served;
    std::vector<Bytes> m_pasted;
    std::vector<PasteboardItem> m_items;
};

TEST_F(CaptureLimits, ImagesStopAtTheImageLimit)
{
    // Pasteboard images take their places first and web images get what is left. Limit 4 gives
    // three pasted images and 4 - 3 = 1 web image; limit 2 is used up by the pasted ones, so no
    // web image is fetched.
    struct Case {
        int limit;
        std::size_t pasteboardImages;
        std::size_t webImages;
    };
    // The first item's image is not doubled: three pasteboard images give three entries.
    const std::vector<Case> cases
        = { { -1, 3, 3 }, { 0, 0, 0 }, { 1, 1, 0 }, { 2, 2, 0 }, { 3, 3, 0 }, { 4, 3, 1 }, { 5, 3, 2 } };
    for (const Case& c : cases) {
        SCOPED_TRACE("image limit " + std::to_string(c.limit));
        deliveries().clear();
        setLimits(c.limit, -1);
        PlistValue request = share(pasting(m_items));

        std::vector<Bytes> expectedImages;
        for (std::size_t i = 0; i < c.pasteboardImages; ++i)
            expectedImages.push_back(recodedPNG(m_pasted[i]));
        std::vector<Bytes> expectedWeb(m_served.begin(), m_served.begin() + std::ptrdiff_t(c.webImages));
        List expectedUrls;
        // Once the limit is used up, further web images do not have their addresses listed either,
        // so in this test the addresses are as many as the images.
        for (std::size_t i = 0; i < c.webImages; ++i)
            expectedUrls.push_back(m_server.url("/img" + std::to_string(i) + ".png"));

        EXPECT_EQ(blobsOf(request, vellora::key::images), expectedImages);
        EXPECT_EQ(blobsOf(request, vellora::key::webImages), expectedWeb);
        EXPECT_EQ(stringsOf(request, vellora::key::imageUrls), expectedUrls);
        // With nothing to send, the key must be missing, not present with an empty array.
        EXPECT_EQ(request.objectForKey(vellora::key::images) != nullptr, c.pasteboardImages > 0);
        EXPECT_EQ(request.objectForKey(vellora::key::webImages) != nullptr, c.webImages > 0);
    }
}

TEST_F(CaptureLimits, AddressesStopAtTheLinkLimit)
{
    // The order of the list is not the order of priority. The page address is listed first but is
    // the last to get a place: limit 6 is filled by three pasted addresses and three links, and
    // the page appears from 7 on. Limit 5 leaves 5 - 3 = 2 places for links, l0 and l1.
    const std::string page = "https://page.example/";
    const std::string p0 = "https://p0.example/", p1 = "https://p1.example/", p2 = "https://p2.example/";
    const std::string l0 = page + "l0", l1 = page + "l1", l2 = page + "l2";
    struct Case {
        int limit;
        List urls;
    };
    const std::vector<Case> cases = {
        { -1, { page, p0, p1, p2, l0, l1, l2 } },
        { 0, {} },
        { 1, { p0 } },
        { 2, { p0, p1 } },
        { 5, { p0, p1, p2, l0, l1 } },
        { 6, { p0, p1, p2, l0, l1, l2 } },
        { 7, { page, p0, p1, p2, l0, l1, l2 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("link limit " + std::to_string(c.limit));
        deliveries().clear();
        // An image limit of 0 keeps image fetching out of this test.
        setLimits(0, c.limit);
        PlistValue request = share(pasting(m_items));
        EXPECT_EQ(stringsOf(request, vellora::key::urls), c.urls);
        EXPECT_EQ(request.objectForKey(vellora::key::urls) != nullptr, !c.urls.empty());
    }
}

TEST_F(Capture, MessageLoadAddressOnThePasteboardUsesUpItsPlace)
{
    // The first address is dropped but still counts. Limit 1 is spent on it and leaves nothing;
    // limit 2 has one place left for b.example; without a limit both of the others are sent.
    auto responder = pasting({ item({ { uikit::kUTTypeURL, u"x-apple-msg-load:first" } }),
        item({ { uikit::kUTTypeURL, u"https://b.example/" } }),
        item({ { uikit::kUTTypeURL, u"https://c.example/" } }) });
    struct Case {
        int limit;
        List urls;
    };
    for (const Case& c : std::vector<Case> { { -1, { "https://b.example/", "https://c.example/" } },
             { 1, {} }, { 2, { "https://b.example/" } } }) {
        SCOPED_TRACE("link limit " + std::to_string(c.limit));
        deliveries().clear();
        setLimits(-1, c.limit);
        EXPECT_EQ(stringsOf(share(responder), vellora::key::urls), c.urls);
    }
}

// ---- Links of the web content -----------------------------------------------------------

// Every value is resolved against the page address, the examples of RFC 3986 section 5.4.1
// among them; a relative link with "://" in its query is resolved like any other.
TEST_F(Capture, LinksAreResolvedAgainstThePageAddress)
{
    // The last path segment "d;p" and the query "q" are there to be kept or replaced. "?y" keeps
    // the segment and changes the query, "#s" keeps both, "g" replaces both, and "../g" climbs
    // from /b/c/ to /b/.
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "g:h", "g:h" },
        { "g", "http://a/b/c/g" },
        { "./g", "http://a/b/c/g" },
        { "g/", "http://a/b/c/g/" },
        { "/g", "http://a/g" },
        { "//g", "http://g" },
        { "?y", "http://a/b/c/d;p?y" },
        { "g?y", "http://a/b/c/g?y" },
        { "#s", "http://a/b/c/d;p?q#s" },
        { "g#s", "http://a/b/c/g#s" },
        { "g?y#s", "http://a/b/c/g?y#s" },
        { ";x", "http://a/b/c/;x" },
        { "g;x", "http://a/b/c/g;x" },
        { "g;x?y#s", "http://a/b/c/g;x?y#s" },
        { ".", "http://a/b/c/" },
        { "./", "http://a/b/c/" },
        { "..", "http://a/b/" },
        { "../", "http://a/b/" },
        { "../g", "http://a/b/g" },
        { "../..", "http://a/" },
        { "../../", "http://a/" },
        { "../../g", "http://a/g" },
        { "next.html", "http://a/b/c/next.html" },
        { "/out?to=https://b.example/x", "http://a/out?to=https://b.example/x" },
        { "go?u=ftp://f.example/", "http://a/b/c/go?u=ftp://f.example/" },
        { "https://c.example/abs", "https://c.example/abs" },
        { "/with space", "http://a/with%20space" },
    };
    // The expected list begins with the page address, so it is one entry longer than the hrefs.
    List hrefs, expected { base };
    for (const auto& [href, resolved] : cases) {
        hrefs.push_back(href);
        expected.push_back(resolved);
    }
    // The links go in one request and must come back in page order. "g" and "./g" resolve to the
    // same address and both are expected, so repeated links are not merged.
    const List urls = linksSharedFrom(base, hrefs);
    // Fatal, because the loop indexes both lists. One dropped link would otherwise shift the rest
    // and report each of them as wrong.
    ASSERT_EQ(urls.size(), expected.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(i == 0 ? std::string("page address") : hrefs[i - 1]);
        EXPECT_EQ(urls[i], expected[i]);
    }
}

TEST_F(Capture, RelativeLinksWithoutPageAddressAreSentAsTheyStand)
{
    // Neither page can serve as a base, and neither is listed as the page address. The links keep
    // their relative form, with the space in "/a b" still escaped.
    for (const std::string& page : { std::string(""), std::string("x-apple-msg-load://m/1") }) {
        SCOPED_TRACE("page address \"" + page + "\"");
        deliveries().clear();
        EXPECT_EQ(
            linksSharedFrom(page, { "/a b", "next.html", "/q?to=https://b.example/", "https://c.example/" }),
            (List { "/a%20b", "next.html", "/q?to=https://b.example/", "https://c.example/" }));
    }
}

// Links a browser follows though a strict parse refuses them ("[" or "]" outside the host, a
// second "@" in the authority, a second "#") are sent with those characters escaped, and a
// relative one whose first segment holds a colon with "./" in front; a page on an IPv6 host
// keeps the host as written in every address.
TEST_F(Capture, BracketLinksAndIPv6HostsAreSentAsBrowsersFollowThem)
{
    const std::string page = "http://[2001:db8::1]/a/b.html";
    struct Case {
        const char* href;
        const char* sent; // none: the link is dropped
    };
    const std::vector<Case> cases = {
        { "rel.html", "http://[2001:db8::1]/a/rel.html" },
        { "a[1].html", "http://[2001:db8::1]/a/a%5B1%5D.html" },
        { "?ids[]=1&amp;ids[]=2", "http://[2001:db8::1]/a/b.html?ids%5B%5D=1&ids%5B%5D=2" },
        { "list.html#a#b", "http://[2001:db8::1]/a/list.html#a%23b" },
        { "b%5B2%5D.html", "http://[2001:db8::1]/a/b%5B2%5D.html" },
        { "[x] y.html", "http://[2001:db8::1]/a/%5Bx%5D%20y.html" },
        { "//[2001:DB8::2]/p", "http://[2001:DB8::2]/p" },
        { "http://[::1]:8080/x[2]?q[k]=v#f#g", "http://[::1]:8080/x%5B2%5D?q%5Bk%5D=v#f%23g" },
        { "http://u[1]@h.example/", "http://u%5B1%5D@h.example/" },
        { "http://h[1].example/", nullptr },
        { "http://[::1/", nullptr },
        { "User_talk:Example", "http://[2001:db8::1]/a/User_talk:Example" },
        { "12:30.html", "http://[2001:db8::1]/a/12:30.html" },
        { "my page:2.html", "http://[2001:db8::1]/a/my%20page:2.html" },
        { "http://a@b@c.example/", "http://a%40b@c.example/" },
        { "//u@v@[::1]:81/p", "http://u%40v@[::1]:81/p" },
        { "mailto:me@x.example", "mailto:me@x.example" },
        { "http://a@b@c[1].example/", nullptr },
    };
    List hrefs, expected { page };
    for (const Case& c : cases) {
        hrefs.push_back(c.href);
        // A null entry is a link with brackets in the host that no escaping can repair. It leaves
        // no gap in the list, so nothing is added for it.
        if (c.sent)
            expected.push_back(c.sent);
    }
    EXPECT_EQ(linksSharedFrom(page, hrefs), expected);

    SCOPED_TRACE("without a page address");
    deliveries().clear();
    // With no base to resolve against, "12:30.html" would begin with something like a scheme, and
    // "./" in front makes it a path. In the joined addresses above, the leading slash already
    // settles that.
    EXPECT_EQ(linksSharedFrom("", { "a[1].html", "#x#y", "12:30.html" }),
        (List { "a%5B1%5D.html", "#x%23y", "./12:30.html" }));
}

TEST_F(Capture, AnImageWithBracketsInItsNameIsFetched)
{
    LoopbackHttpServer server;
    // The server knows the escaped path alone, so the fetch succeeds only if it asks for the same
    // form that is listed in imageUrls.
    server.serve("/pic%5B1%5D.png", { 200, "image/png", "bracketed" });
    PlistValue request = share(uikit::UIWebView::webViewWithHTML(
        bytesOf(R"(<img src="pic[1].png">)"), NSString::fromUTF8(server.url("/page.html")), u"UTF-8"));
    EXPECT_EQ(stringsOf(request, vellora::key::imageUrls), (List { server.url("/pic%5B1%5D.png") }));
    EXPECT_EQ(blobsOf(request, vellora::key::webImages), (std::vector<Bytes> { bytesOf("bracketed") }));
}

TEST_F(Capture, FileAndMessageLoadAddressesAreNeverSent)
{
    LoopbackHttpServer server;
    server.serve("/ok.png", { 200, "image/png", "png bytes" });
    // Mixes addresses to drop with ones to keep. "FILE:" checks that the scheme is compared
    // without regard to case. "/.file/id=..." only resembles a file address: on a web page it
    // resolves to https and is sent.
    const std::string html
        = R"(<a href="file:///etc/passwd">f</a><a href="FILE:///x">F</a>)"
          R"(<a href="x-apple-msg-load:abc">m</a><a href="/.file/id=6571367.2773272">r</a>)"
          R"(<a href="https://kept.example/">k</a>)"
          R"(<img src="file:///private/var/image.png"><img src="x-apple-msg-load:img">)"
          "<img src=\""
        + server.url("/ok.png") + "\">";
    {
        SCOPED_TRACE("web page");
        PlistValue request
            = share(uikit::UIWebView::webViewWithHTML(bytesOf(html), u"https://page.example/", u"UTF-8"));
        EXPECT_EQ(stringsOf(request, vellora::key::urls),
            (List { "https://page.example/", "https://page.example/.file/id=6571367.2773272",
                "https://kept.example/" }));
        EXPECT_EQ(stringsOf(request, vellora::key::imageUrls), (List { server.url("/ok.png") }));
        EXPECT_EQ(blobsOf(request, vellora::key::webImages), (std::vector<Bytes> { bytesOf("png bytes") }));
    }
    {
        SCOPED_TRACE("page saved on the device: relative links resolve to file addresses");
        deliveries().clear();
        PlistValue request = share(
            uikit::UIWebView::webViewWithHTML(bytesOf(R"(<a href="other.html">o</a><img src="pic.png">)"),
                u"file:///var/mobile/page.html", u"UTF-8"));
        // The page's own address is expected in the list even here. What is dropped are other.html
        // and pic.png, which become file addresses once they are resolved against it.
        EXPECT_EQ(stringsOf(request, vellora::key::urls), (List { "file:///var/mobile/page.html" }));
        EXPECT_EQ(request.objectForKey(vellora::key::imageUrls), nullptr);
    }
    {
        SCOPED_TRACE("message-load page address");
        deliveries().clear();
        // The pasted address is dropped and the archive's page address is not listed. Since that
        // page is no base either, the link is sent as "/rel".
        PlistValue request = share(pasting({ item({ { uikit::kUTTypeURL, u"x-apple-msg-load:pasted" },
            { uikit::kWebArchivePboardType,
                webArchive("x-apple-msg-load:page", R"(<a href="/rel">r</a>)") } }) }));
        EXPECT_EQ(stringsOf(request, vellora::key::urls), (List { "/rel" }));
    }
}

// ---- Images of the web content ----------------------------------------------------------

TEST_F(Capture, FailedFetchesLeaveImageUrlsWithoutWebImages)
{
    LoopbackHttpServer server;
    // Three ways for a fetch to fail: a path the server was not given, a port where nothing
    // listens, and an ftp address.
    const std::string closed
        = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::closedPort()) + "/gone.png";
    const std::string html = "<img src=\"" + server.url("/missing.png") + "\"><img src=\"" + closed
        + "\"><img src=\"ftp://files.example/pic.png\">";
    for (int limit : { -1, 3 }) {
        SCOPED_TRACE("image limit " + std::to_string(limit));
        deliveries().clear();
        setLimits(limit, -1);
        PlistValue request
            = share(uikit::UIWebView::webViewWithHTML(bytesOf(html), u"https://page.example/", u"UTF-8"));
        EXPECT_EQ(stringsOf(request, vellora::key::imageUrls),
            (List { server.url("/missing.png"), closed, "ftp://files.example/pic.png" }));
        // The addresses remain for the receiver, but with no bytes fetched the webImages key is
        // missing altogether.
        EXPECT_EQ(request.objectForKey(vellora::key::webImages), nullptr);
    }
}

TEST_F(Capture, WebImagesAreTheFetchedBytesAsServed)
{
    LoopbackHttpServer server;
    // The length is given because a plain literal would end at the NUL: 12 characters, the NUL and
    // 10 more make 23.
    const std::string notAnImage = std::string("not an image\0with a NUL", 23);
    server.serve("/a.png", { 200, "image/png", "first" });
    // Neither the declared type nor the contents make this an image, and it is sent all the same.
    // Web images are passed on as served, whereas pasteboard images are decoded and encoded again.
    server.serve("/b", { 200, "text/plain", notAnImage });
    // The first image appears twice and one src is in single quotes. Repeated image addresses are
    // merged, unlike repeated links, and the server sees two requests instead of three.
    const std::string html = R"(<p><img src="/a.png"> <img src='/b'> <img src="/a.png"></p>)";
    PlistValue request = share(uikit::UIWebView::webViewWithHTML(
        bytesOf(html), NSString::fromUTF8(server.url("/page.html")), u"UTF-8"));
    EXPECT_EQ(stringsOf(request, vellora::key::imageUrls), (List { server.url("/a.png"), server.url("/b") }));
    EXPECT_EQ(blobsOf(request, vellora::key::webImages),
        (std::vector<Bytes> { bytesOf("first"), bytesOf(notAnImage) }));
    EXPECT_EQ(server.requests().size(), 2u);
}

// ---- Several archives, bad archives -----------------------------------------------------

TEST_F(Capture, TwoArchivesShareOnePageAddressAndTheLimits)
{
    LoopbackHttpServer server;
    server.serve("/1.png", { 200, "image/png", "one" });
    server.serve("/2.png", { 200, "image/png", "two" });
    server.serve("/3.png", { 200, "image/png", "three" });
    // This page address cannot be a base and is not sent, so "/a" and "/b" stay relative. They are
    // not resolved later against the address of the second archive.
    const Bytes first = webArchive("x-apple-msg-load:first",
        "<a href=\"/a\">a</a><a href=\"/b\">b</a><img src=\"" + server.url("/1.png") + "\">");
    // The second archive supplies the page address for the whole request. Its /2.png resolves to
    // second.example, not to the loopback server, so the copy served above is not what gets asked
    // for and that fetch fails.
    const Bytes second = webArchive("https://second.example/dir/",
        "<a href=\"c\">c</a><a href=\"d\">d</a><img src=\"/2.png\"><img src=\"" + server.url("/3.png")
            + "\">");
    const Bytes third = webArchive("https://third.example/", "<a href=\"e\">e</a>");
    auto responder = pasting(
        { item({ { uikit::kUTTypeUTF8PlainText, u"one" }, { uikit::kWebArchivePboardType, first } }),
            item({ { uikit::kUTTypeUTF8PlainText, u"two" }, { uikit::kWebArchivePboardType, second } }),
            item({ { uikit::kWebArchivePboardType, third } }) });

    {
        SCOPED_TRACE("no limits");
        PlistValue request = share(responder);
        EXPECT_EQ(textOf(request), "one\ntwo");
        EXPECT_EQ(stringsOf(request, vellora::key::urls),
            (List { "https://second.example/dir/", "/a", "/b", "https://second.example/dir/c",
                "https://second.example/dir/d", "https://second.example/dir/e" }));
        EXPECT_EQ(stringsOf(request, vellora::key::imageUrls),
            (List { server.url("/1.png"), "https://second.example/2.png", server.url("/3.png") }));
        EXPECT_EQ(blobsOf(request, vellora::key::webImages),
            (std::vector<Bytes> { bytesOf("one"), bytesOf("three") }));
    }
    {
        SCOPED_TRACE("limits of three links and two images across the archives");
        deliveries().clear();
        // Two images and three links. The links /a, /b and c fill the three places, so the page
        // address, which comes last in priority, is left out. The failed /2.png uses no place, so
        // "three" is still fetched as the second image although its address is third in the list.
        setLimits(2, 3);
        PlistValue request = share(responder);
        EXPECT_EQ(
            stringsOf(request, vellora::key::urls), (List { "/a", "/b", "https://second.example/dir/c" }));
        EXPECT_EQ(stringsOf(request, vellora::key::imageUrls),
            (List { server.url("/1.png"), "https://second.example/2.png", server.url("/3.png") }));
        EXPECT_EQ(blobsOf(request, vellora::key::webImages),
            (std::vector<Bytes> { bytesOf("one"), bytesOf("three") }));
    }
}

TEST_F(Capture, ArchivesThatCannotBeReadContributeWhatTheyCan)
{
    const std::string html = R"(<a href="/link">l</a>)";
    struct Case {
        const char* name;
        Bytes archive;
        List urls;
    };
    Bytes truncated = webArchive("https://cut.example/", html);
    // Half of a valid archive, so the data starts like one and breaks off in the middle.
    truncated.resize(truncated.size() / 2);
    // There are two degrees of failure. Bytes that are not a whole archive give no addresses; an
    // archive that reads but whose content cannot be used as HTML still gives its page address. In
    // the last case the byte E9 is decoded as ISO-8859-1 and escaped as UTF-8, which makes %C3%A9.
    const std::vector<Case> cases = {
        { "no web archive at all", bytesOf("<html>not a plist</html>"), {} },
        { "a plist that is no archive",
            foundation::plistToBytes(PlistValue(PlistValue::Array { u"x" }), foundation::PlistFormat::Binary),
            {} },
        { "a truncated archive", truncated, {} },
        { "unknown charset", webArchive("https://page.example/", html, "x-no-such-charset"),
            { "https://page.example/" } },
        { "no charset", webArchive("https://page.example/", html, std::nullopt),
            { "https://page.example/" } },
        { "bytes that do not decode", webArchive("https://page.example/", html + "\xff\xfe", "UTF-8"),
            { "https://page.example/" } },
        { "not HTML", webArchive("https://page.example/pic.png", html, "UTF-8", "image/png"),
            { "https://page.example/pic.png" } },
        { "HTML in another charset",
            webArchive("https://page.example/", "<a href=\"/caf\xe9\">x</a>", "ISO-8859-1"),
            { "https://page.example/", "https://page.example/caf%C3%A9" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliveries().clear();
        PlistValue request = share(pasting({ item(
            { { uikit::kUTTypeUTF8PlainText, u"kept" }, { uikit::kWebArchivePboardType, c.archive } }) }));
        // The plain text beside the archive must arrive in each case: a bad archive costs its own
        // content and not the share.
        EXPECT_EQ(textOf(request), "kept");
        EXPECT_EQ(stringsOf(request, vellora::key::urls), c.urls);
        EXPECT_EQ(request.objectForKey(vellora::key::imageUrls), nullptr);
    }
}

// ---- A copied web page, as the app's web view copies it -------------------------------------

TEST_F(Capture, CopiedWebPageGivesTextLinksAndImages)
{
    LoopbackHttpServer server;
    const Bytes thumb = pngOfShade(77);
    // The bytes are a PNG under a JPEG type, which makes no difference as they are passed on
    // unchanged. The escaped comma in the path has to reach the server still escaped.
    server.serve("/thumb/Paris%2C_1930.jpg", { 200, "image/jpeg", std::string(thumb.begin(), thumb.end()) });
    // The page has the irregular parts of real ones: an escaped apostrophe, "&amp;" in a query, an
    // empty href and a link back to the page itself.
    const std::string html = R"(<html><head><title>Paris</title></head><body>
<p>See <a href="/wiki/Men%27s_fashion">men's fashion</a> and
<a href="/w/index.php?title=Paris&amp;oldid=1">an old revision</a>.</p>
<a href="">Top</a> <a href="/wiki/Paris">Paris</a>
<img alt="" src="/thumb/Paris%2C_1930.jpg"></body></html>)";
    PlistValue request = share(uikit::UIWebView::webViewWithHTML(
                                   bytesOf(html), NSString::fromUTF8(server.url("/wiki/Paris")), u"UTF-8"),
        vellora::service::facebook);
    EXPECT_EQ(keysOf(request), (List { "imageUrls", "service", "text", "urls", "webImages" }));
    ASSERT_TRUE(textOf(request));
    // Searches for a phrase, because the exact line breaks of the page's text are not the subject
    // here.
    EXPECT_NE(textOf(request)->find("men's fashion"), std::string::npos);
    // The empty href adds nothing. The last entry comes from the link to /wiki/Paris, which is
    // kept though it equals the page address at the head of the list.
    EXPECT_EQ(stringsOf(request, vellora::key::urls),
        (List { server.url("/wiki/Paris"), server.url("/wiki/Men%27s_fashion"),
            server.url("/w/index.php?title=Paris&oldid=1"), server.url("/wiki/Paris") }));
    EXPECT_EQ(stringsOf(request, vellora::key::imageUrls), (List { server.url("/thumb/Paris%2C_1930.jpg") }));
    EXPECT_EQ(blobsOf(request, vellora::key::webImages), (std::vector<Bytes> { thumb }));
}

TEST_F(Capture, CopiedImageIsSentAsPNG)
{
    // An image view puts no string on the pasteboard, so there is no text key, not even an empty
    // one.
    const Bytes png = pngOfShade(200);
    PlistValue request = share(uikit::UIImageView::imageViewWithImage(uikit::UIImage::imageWithData(png)));
    EXPECT_EQ(keysOf(request), (List { "images", "service" }));
    EXPECT_EQ(blobsOf(request, vellora::key::images), (std::vector<Bytes> { recodedPNG(png) }));
}

// ---- A second process receives the request on the real socket ----------------------------

constexpr const char* kReceiverRootVariable = "VELLORA_CAPTURE_RECEIVER_ROOT";
// The receiver acts only when both variables are set. receivedInSecondProcess() sets them for its
// child, so an ordinary run of the test program skips the receiver.
constexpr const char* kReceiverOutputVariable = "VELLORA_CAPTURE_RECEIVER_OUTPUT";

// Runs only as the second process: serves the center on the root it is given, writes the
// first request it receives to the output file as a binary plist, and ends.
TEST(CaptureReceiverProcess, ServeOneRequest)
{
    const char* root = std::getenv(kReceiverRootVariable);
    const char* output = std::getenv(kReceiverOutputVariable);
    if (!root || !output)
        GTEST_SKIP() << "runs as the receiving process of SecondProcessReceivesTheRequest";
    // The root has to be current before the center is made, so that it is served on the scratch
    // root chosen by the parent. This is a plain test without the Capture fixture, so no plug-in
    // is loaded in this process.
    device::DeviceRoot::setCurrent(root);
    objc::Class* receiverClass
        = objc::objc_defineClass("CaptureTestReceiver", foundation::NSObject::staticClass());
    objc::class_addMethod<id, NSString, PlistValue>(
        receiverClass, objc::sel_registerName("receive:userInfo:"), &receiveIMP, "@@:@@");
    // Held in a local variable that lives until the request has been written, so it outlasts the
    // wait below.
    id receiver = objc::alloc<foundation::NSObject>(receiverClass);
    auto center = appsupport::CPDistributedMessagingCenter::centerNamed(vellora::kCenterName);
    appsupport::rocketbootstrap_distributedmessagingcenter_apply(center);
    ASSERT_TRUE(center->runServerOnCurrentThread().ok());
    center->registerForMessageName(
        vellora::kPostMessageName, receiver, objc::sel_registerName("receive:userInfo:"));
    // Printed after the handler is registered, because the parent captures as soon as it reads
    // this line. The flush is needed: output to a pipe is buffered and would otherwise stay in
    // this process.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    ASSERT_TRUE(
        foundation::RunLoop::main().runUntil([] { return !deliveries().empty(); }, std::chrono::seconds(60)));
    // Written atomically, so the file is either complete or not there. A failure here makes the
    // test fail, and the parent sees that in the exit status.
    ASSERT_TRUE(foundation::writePlistFileAtomically(
        output, deliveries().front().userInfo, foundation::PlistFormat::Binary)
                    .ok());
}

// Runs `run` (a capture) while a second process serves the center on a root of its own,
// and answers the request that process received; none, with the failure reported, when
// it received nothing.
std::optional<PlistValue> receivedInSecondProcess(const std::function<void()>& run)
{
    ScratchDevice other; // its own root, so the server of this process stays out of it
    const std::filesystem::path output = other.root() / "received.plist";
    const std::string rootText = other.root().string();
    const std::string outputText = output.string();

    vellora::ChildProcess::Options options;
    options.pipeOutput = true;
    // The child learns from its environment where to serve and where to leave the result; the root
    // is the scratch device made above.
    options.environment = { std::string(kReceiverRootVariable) + "=" + rootText,
        std::string(kReceiverOutputVariable) + "=" + outputText };
    // The receiver is this same test program, found through /proc and started with a filter that
    // selects the one receiving test.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto receiver = vellora::ChildProcess::spawn(
        self, { self, "--gtest_filter=CaptureReceiverProcess.ServeOneRequest" }, options);
    if (!receiver) {
        ADD_FAILURE() << "the receiver did not start: " << receiver.error().message;
        return std::nullopt;
    }
    const int out = receiver->output();

    // Wait for the receiver's "ready" line, with a watchdog.
    std::string said;
    // The test library prints its own lines before "ready", and a line may arrive in pieces, so
    // the output is collected and searched as a whole. Each poll waits at most 100 ms, so the
    // deadline is looked at regularly.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         said.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
        pollfd fd = { out, POLLIN, 0 };
        if (poll(&fd, 1, 100) <= 0)
            continue;
        char buffer[256];
        ssize_t count = read(out, buffer, sizeof buffer);
        // Zero means the receiver closed its output and a negative count is an error; in both
        // cases no "ready" can follow.
        if (count <= 0)
            break;
        said.append(buffer, std::size_t(count));
    }
    // A non-fatal check, since the fatal form returns void and cannot be used in a function with a
    // result.
    EXPECT_NE(said.find("ready\n"), std::string::npos) << said;

    run();

    std::optional<int> ended;
    // Waits for the receiver to end and keeps emptying its pipe meanwhile. If nobody read it, a
    // receiver with much to print would block on a full pipe and not finish.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60); !(ended = receiver->ended());) {
        if (std::chrono::steady_clock::now() > deadline) {
            receiver->kill(SIGKILL);
            // Waits after the kill to collect the exit status, which then reports a signal and is
            // turned into a failure below.
            ended = receiver->wait();
            break;
        }
        pollfd fd = { out, POLLIN, 0 };
        if (poll(&fd, 1, 50) > 0) {
            char buffer[256];
            if (read(out, buffer, sizeof buffer) > 0)
                continue;
        }
    }
    const int status = *ended;
    // A failed assertion in the receiver gives a nonzero exit status. The file is not read in that
    // case, as it may not exist.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "receiver status " << status;
        return std::nullopt;
    }
    // Read while the scratch device is still in scope, because the file lies inside its root.
    auto received = foundation::readPlistFile(output);
    if (!received.ok()) {
        ADD_FAILURE() << received.error().message;
        return std::nullopt;
    }
    // Moved out, not copied: the requests of the tests below run to about a hundred MiB.
    return std::move(received).value();
}

TEST_F(Capture, SecondProcessReceivesTheRequest)
{
    // A request large enough not to fit in one socket buffer: a page with a large image.
    LoopbackHttpServer server;
    // 3 MiB. The pattern repeats every 251 bytes, a length that does not divide a power of two, so
    // a block lost, repeated or swapped in transit changes the bytes that follow.
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7919 % 251);
    server.serve("/big.bin", { 200, "application/octet-stream", big });
    auto received = receivedInSecondProcess([&] {
        // Calls capture() and not share(), which would wait for the request in this process, where
        // it must not arrive.
        capture(uikit::UIWebView::webViewWithHTML(
                    bytesOf("<p>Far <a href=\"/away\">away</a><img src=\"/big.bin\"></p>"),
                    NSString::fromUTF8(server.url("/page")), u"UTF-8"),
            vellora::service::message);
    });
    // The helper worked on another root, so the shared device is made current again before
    // anything else uses it.
    device::DeviceRoot::setCurrent(s_device->root());
    ASSERT_TRUE(received);
    EXPECT_EQ(*received->stringForKey(vellora::key::service), vellora::service::message);
    EXPECT_EQ(textOf(*received), "Far away");
    EXPECT_EQ(stringsOf(*received, vellora::key::urls), (List { server.url("/page"), server.url("/away") }));
    EXPECT_EQ(blobsOf(*received, vellora::key::webImages), (std::vector<Bytes> { bytesOf(big) }));
    EXPECT_TRUE(deliveries().empty()) << "the request went to this process's server";
}

// The messaging center carries at most 128 MiB a message and drops a longer one whole: once
// an image would pass it no more are fetched (their addresses stay, as those of failed
// fetches), and the rest of the share arrives.
TEST_F(Capture, APageWhoseImagesPassTheTransportBoundArrivesWithTheImagesThatFit)
{
    LoopbackHttpServer server;
    std::vector<std::string> served;
    for (int i = 0; i < 3; ++i) {
        // 50 MiB each. Two make 100 and fit under 128; the third would make 150 and does not.
        std::string image(std::size_t(50) << 20, '\0');
        // Writes one byte in each 4096, which is quick and still marks the whole length. The value
        // starts from i + 1, so the images differ from one another.
        for (std::size_t at = 0; at < image.size(); at += 4096)
            image[at] = char(i + 1 + at / 4096 % 200);
        served.push_back(std::move(image));
        server.serve("/big" + std::to_string(i) + ".png", { 200, "image/png", served.back() });
    }
    // Would fit in the space that is left, but it comes after the image that did not. It is
    // expected among the addresses and not among the images.
    server.serve("/small.png", { 200, "image/png", "small" });
    const std::string html = R"(<p>Three <a href="/one">large</a> pictures <a href="/two">here</a>.</p>)"
                             R"(<img src="/big0.png"><img src="/big1.png"><img src="/big2.png">)"
                             R"(<img src="/small.png">)";
    auto received = receivedInSecondProcess([&] {
        capture(uikit::UIWebView::webViewWithHTML(
                    bytesOf(html), NSString::fromUTF8(server.url("/page.html")), u"UTF-8"),
            vellora::service::mail);
    });
    device::DeviceRoot::setCurrent(s_device->root());
    ASSERT_TRUE(received);
    EXPECT_EQ(textOf(*received), "Three large pictures here.");
    EXPECT_EQ(stringsOf(*received, vellora::key::urls),
        (List { server.url("/page.html"), server.url("/one"), server.url("/two") }));
    // The four addresses are there although two of the images are not, just as after a failed
    // fetch.
    EXPECT_EQ(stringsOf(*received, vellora::key::imageUrls),
        (List { server.url("/big0.png"), server.url("/big1.png"), server.url("/big2.png"),
            server.url("/small.png") }));
    // Compared in place: the images are large.
    const PlistValue::Array* webImages = received->arrayForKey(vellora::key::webImages);
    ASSERT_TRUE(webImages);
    ASSERT_EQ(webImages->size(), 2u);
    for (std::size_t i = 0; i < webImages->size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        const foundation::SharedBytes* data = (*webImages)[i].data();
        ASSERT_TRUE(data);
        // Fatal, so that memcmp below does not read past the end of the shorter buffer.
        ASSERT_EQ(data->size(), served[i].size());
        // Compares to a single number, so a failure prints that and not 50 MiB of bytes.
        EXPECT_EQ(std::memcmp(data->data(), served[i].data(), data->size()), 0);
    }
}

// The text counts against the bound as the images do: beside 40 MiB of text only one of two
// 45 MiB images fits, and the text arrives whole.
TEST_F(Capture, TheTextLeavesLessRoomForWebImages)
{
    LoopbackHttpServer server;
    for (int i = 0; i < 2; ++i)
        server.serve("/big" + std::to_string(i) + ".png",
            { 200, "image/png", std::string(std::size_t(45) << 20, char('a' + i)) });
    // 40 Mi characters of plain ASCII, one byte each in UTF-8. With one image that makes 40 + 45 =
    // 85 MiB; a second would make 130, over the 128. Without the text both images, 90 MiB, would
    // fit.
    const std::u16string text(std::size_t(40) << 20, u'x');
    auto responder = pasting({ item({ { uikit::kUTTypeUTF8PlainText, NSString(text) },
        { uikit::kWebArchivePboardType,
            webArchive(server.url("/page.html"), R"(<img src="/big0.png"><img src="/big1.png">)") } }) });
    auto received = receivedInSecondProcess([&] { capture(responder, vellora::service::notes); });
    device::DeviceRoot::setCurrent(s_device->root());
    ASSERT_TRUE(received);
    const NSString* sentText = received->stringForKey(vellora::key::text);
    ASSERT_TRUE(sentText);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both texts.
    EXPECT_TRUE(sentText->units() == text);
    EXPECT_EQ(stringsOf(*received, vellora::key::imageUrls),
        (List { server.url("/big0.png"), server.url("/big1.png") }));
    const PlistValue::Array* webImages = received->arrayForKey(vellora::key::webImages);
    ASSERT_TRUE(webImages);
    ASSERT_EQ(webImages->size(), 1u);
    const foundation::SharedBytes* data = webImages->front().data();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), std::size_t(45) << 20);
    // The number of "a" bytes equals the size, so the image is the first one and no byte of it was
    // changed.
    EXPECT_EQ(std::count(data->begin(), data->end(), std::uint8_t('a')), std::ptrdiff_t(data->size()));
}

} // namespace

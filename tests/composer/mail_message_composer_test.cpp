// The mail and message branches of the composer service, run in the loaded
// VelloraComposer: the bodies built from their templates (with the mail's markup escaped),
// the attachments and their names, the availability answers, and how sending or
// cancelling closes the window, on the virtual clock.

#include "platform/messageui/MFMailComposeViewController.h"
#include "platform/messageui/MFMessageComposeViewController.h"
#include "shared/Names.h"
#include "tests/composer/ComposerHarness.h"
#include "tools/common/ComposerTaps.h"
#include "tools/common/ScreenDescription.h"

#include <string>

namespace composer_test {
namespace {

using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using foundation::RunLoop;
using messageui::MFAttachment;
using messageui::MFMailComposeViewController;
using messageui::MFMessageComposeViewController;

// The first two differ in their last byte alone, so attaching one twice or swapping them fails the
// comparison of the data.
const Bytes kFirst = { 0x89, 'P', 'N', 'G', 1 };
const Bytes kSecond = { 0x89, 'P', 'N', 'G', 2 };
const Bytes kThird = { 'G', 'I', 'F', '8', '9', 'a', 3 }; // no PNG at all: attached as it is

// An attachment in plain types, so that the expected lists can be written as literals and compared
// as a whole.
struct Attached {
    std::string fileName;
    std::string type;
    Bytes data;
    friend bool operator==(const Attached&, const Attached&) = default;
    // Prints the size and not the bytes, so two attachments that differ in content alone look the
    // same in a failure message.
    friend std::ostream& operator<<(std::ostream& out, const Attached& a)
    {
        return out << "{" << a.fileName << ", " << a.type << ", " << a.data.size() << " bytes}";
    }
};

// Keeps the order, which matters because the names are numbered by position.
std::vector<Attached> attached(const std::vector<MFAttachment>& attachments)
{
    std::vector<Attached> list;
    for (const auto& a : attachments)
        list.push_back({ a.fileName.UTF8String(), a.type.UTF8String(), a.data });
    return list;
}

class MailMessageComposerTest : public ServiceTest {
protected:
    void SetUp() override
    {
        // All three answers start as available for each test; the availability test changes them
        // and relies on this to undo it.
        ServiceTest::SetUp();
        setFact("canSendMail", "true");
        setFact("canSendText", "true");
        setFact("canSendAttachments", "true");
    }

    // Null when no mail composer is open. It reads the slot afresh, so the result belongs to the
    // latest request.
    static Ref<MFMailComposeViewController> mail()
    {
        return std::dynamic_pointer_cast<MFMailComposeViewController>(state().mailComposer);
    }
    static Ref<MFMessageComposeViewController> message()
    {
        return std::dynamic_pointer_cast<MFMessageComposeViewController>(state().messageComposer);
    }

    // The mail body for `request` (service "Mail" added).
    static std::string mailBodyFor(PlistValue::Dictionary request)
    {
        // A composer left open by the previous case would cause the request to be dropped.
        closeEverything();
        request[u"service"] = u"Mail";
        send(std::move(request));
        auto open = mail();
        if (!open) {
            // Recorded here because the empty string returned would not say by itself that no
            // composer was opened.
            ADD_FAILURE() << "no mail composer";
            return {};
        }
        // Without the HTML flag the recipient would see the tags as text.
        EXPECT_TRUE(open->isHTML());
        return open->messageBody().UTF8String();
    }

    // The composer stays open after the return, as with mailBodyFor; the attachment test reads its
    // attachments afterwards.
    static std::string messageBodyFor(PlistValue::Dictionary request)
    {
        closeEverything();
        request[u"service"] = u"Message";
        send(std::move(request));
        auto open = message();
        if (!open) {
            // An empty body is a valid result for a message, so the missing composer is reported
            // separately.
            ADD_FAILURE() << "no message composer";
            return {};
        }
        return open->body().UTF8String();
    }
};

TEST_F(MailMessageComposerTest, MailBodiesFollowTheirTemplates)
{
    struct Case {
        const char* name;
        PlistValue::Dictionary request;
        std::string body;
    };
    // Each part brings its own spacing. A text is followed by two empty paragraphs and preceded by
    // one, links are followed by two, and images by none; this holds even when the text or the
    // list is empty. A link appears twice, as the target and as the visible text, and is escaped
    // in both places. An ampersand must not be escaped after the other characters, or "<" would
    // end as "&amp;lt;" and not "&lt;".
    const std::vector<Case> cases = {
        { "a text, two links and one image address",
            { { u"text", u"Hello" },
                { u"urls", PlistValue::Array { u"https://a.example/", u"https://b.example/" } },
                { u"imageUrls", PlistValue::Array { u"https://i.example/c.png" } } },
            "<html><body><p></p><p>Hello</p><p></p><p></p>"
            "<p><a href=\"https://a.example/\">https://a.example/</a></p>"
            "<p><a href=\"https://b.example/\">https://b.example/</a></p><p></p><p></p>"
            "<p><img src=\"https://i.example/c.png\"></p></body></html>" },
        { "no keys but the service", {}, "<html><body></body></html>" },
        { "an empty list of links", { { u"urls", PlistValue::Array {} } },
            "<html><body><p></p><p></p></body></html>" },
        { "an empty text", { { u"text", u"" } }, "<html><body><p></p><p></p><p></p><p></p></body></html>" },
        { "two image addresses, nothing after the last",
            { { u"imageUrls", PlistValue::Array { u"https://i.example/1", u"https://i.example/2" } } },
            "<html><body><p><img src=\"https://i.example/1\"></p><p><img src=\"https://i.example/2\"></p>"
            "</body></html>" },
        { "markup characters in the text, a link and an image address",
            { { u"text", u"a < b & c > \"d\"" },
                { u"urls", PlistValue::Array { u"https://a.example/?x=1&y=\"2\"><script>" } },
                { u"imageUrls", PlistValue::Array { u"https://i.example/\" onerror=\"alert(1)" } } },
            "<html><body><p></p><p>a &lt; b &amp; c &gt; &quot;d&quot;</p><p></p><p></p>"
            "<p><a href=\"https://a.example/?x=1&amp;y=&quot;2&quot;&gt;&lt;script&gt;\">"
            "https://a.example/?x=1&amp;y=&quot;2&quot;&gt;&lt;script&gt;</a></p><p></p><p></p>"
            "<p><img src=\"https://i.example/&quot; onerror=&quot;alert(1)\"></p></body></html>" },
        { "a value of the wrong type counts as absent", { { u"text", PlistValue(std::int64_t(3)) } },
            "<html><body></body></html>" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Non-fatal, so one wrong template does not hide the results of the others.
        EXPECT_EQ(mailBodyFor(c.request), c.body);
    }
}

TEST_F(MailMessageComposerTest, MessageBodiesFollowTheirTemplates)
{
    struct Case {
        const char* name;
        PlistValue::Dictionary request;
        std::string body;
    };
    // A list of links adds two spaces even when it is empty, and each link then adds one before
    // itself, so three spaces separate the text from the first link. An absent list adds nothing.
    // The body is plain text, so markup is not escaped.
    const std::vector<Case> cases = {
        { "a text and two links",
            { { u"text", u"text" },
                { u"urls", PlistValue::Array { u"https://a.example/", u"https://b.example/" } } },
            "text   https://a.example/ https://b.example/" },
        { "two links, no text",
            { { u"urls", PlistValue::Array { u"https://a.example/", u"https://b.example/" } } },
            "   https://a.example/ https://b.example/" },
        { "an empty list of links", { { u"text", u"text" }, { u"urls", PlistValue::Array {} } }, "text  " },
        { "an empty text", { { u"text", u"" } }, "" },
        { "no keys but the service", {}, "" },
        { "markup stays as it is", { { u"text", u"a < b & c" } }, "a < b & c" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageBodyFor(c.request), c.body);
    }
}

TEST_F(MailMessageComposerTest, AttachmentNamesCountAcrossImagesAndWebImages)
{
    struct Case {
        const char* name;
        PlistValue::Dictionary request;
        std::vector<Attached> mail;
        std::vector<Attached> message;
    };
    // Images are numbered from 1 and web images go on from there: after two images the web image
    // is image3.png. An entry that is no data takes no number. Mail attaches `images` alone and
    // gives a MIME type; messages attach both lists and give a uniform type identifier. The name
    // ends in .png whatever the bytes are.
    const std::vector<Case> cases = {
        { "two images and one web image",
            { { u"images", PlistValue::Array { kFirst, kSecond } },
                { u"webImages", PlistValue::Array { kThird } } },
            { { "image1.png", "image/png", kFirst }, { "image2.png", "image/png", kSecond } },
            { { "image1.png", "public.png", kFirst }, { "image2.png", "public.png", kSecond },
                { "image3.png", "public.png", kThird } } },
        { "two web images only", { { u"webImages", PlistValue::Array { kSecond, kThird } } }, {},
            { { "image1.png", "public.png", kSecond }, { "image2.png", "public.png", kThird } } },
        { "an entry that is no data is skipped",
            { { u"images", PlistValue::Array { PlistValue(u"not data"), kFirst } } },
            { { "image1.png", "image/png", kFirst } }, { { "image1.png", "public.png", kFirst } } },
        { "no images", { { u"imageUrls", PlistValue::Array { u"https://i.example/a.png" } } }, {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = c.request;
        // Called for the composer it opens; the body it returns is not needed.
        mailBodyFor(request);
        // Fatal, because the next line reads through the pointer.
        ASSERT_NE(mail(), nullptr);
        EXPECT_EQ(attached(mail()->attachments()), c.mail);
        // Closes the mail composer before opening the message, so the mail's attachments must have
        // been read by now.
        messageBodyFor(request);
        ASSERT_NE(message(), nullptr);
        EXPECT_EQ(attached(message()->attachments()), c.message);
    }
}

TEST_F(MailMessageComposerTest, AvailabilityDecidesWhetherAComposerOpensAndWhatItHolds)
{
    // Carries a text and an image, so each kind of content can be seen to be left out when it is
    // not available.
    const PlistValue::Dictionary full = { { u"text", u"hi" }, { u"images", PlistValue::Array { kFirst } } };
    struct Case {
        const char* name;
        const char* service;
        bool mail, text, attachments;
        bool opens;
        std::string body;
        std::size_t attachmentCount;
    };
    // Mail needs its single answer. A message opens when it can carry text or attachments, and
    // what it cannot carry is left out: with attachments only, the body is empty and the image is
    // still attached.
    const std::vector<Case> cases = {
        { "mail that cannot be sent", "Mail", false, true, true, false, "", 0 },
        { "messages that can carry neither", "Message", true, false, false, false, "", 0 },
        { "messages with attachments only", "Message", true, false, true, true, "", 1 },
        { "messages with text only", "Message", true, true, false, true, "hi", 0 },
        { "messages with both", "Message", true, true, true, true, "hi", 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before the facts change, so the previous case's composer is closed under the
        // answers it was opened with.
        closeEverything();
        setFact("canSendMail", c.mail ? "true" : "false");
        setFact("canSendText", c.text ? "true" : "false");
        setFact("canSendAttachments", c.attachments ? "true" : "false");
        auto request = full;
        request[u"service"] = NSString::fromUTF8(c.service);
        send(request);
        EXPECT_EQ(composer().composerOpen(), c.opens);
        // A refused request must not leave an empty window over the screen.
        EXPECT_EQ(state().composeWindow != nullptr, c.opens);
        // Skipped where nothing opened. Content is checked for messages alone, as the one mail
        // case does not open.
        if (auto open = message()) {
            EXPECT_EQ(open->body().UTF8String(), c.body);
            EXPECT_EQ(open->attachments().size(), c.attachmentCount);
        }
    }
    // The last case left all three answers true, so turning one off shows that mail and messages
    // are answered separately.
    setFact("canSendMail", "false");
    EXPECT_FALSE(objc::msgSend<bool()>(MFMailComposeViewController::staticClass(), sel("canSendMail")));
    EXPECT_TRUE(objc::msgSend<bool()>(MFMessageComposeViewController::staticClass(), sel("canSendText")));
    EXPECT_TRUE(
        objc::msgSend<bool()>(MFMessageComposeViewController::staticClass(), sel("canSendAttachments")));
}

TEST_F(MailMessageComposerTest, SendingAndCancellingCloseTheComposerHalfASecondLater)
{
    for (const char* service : { "Mail", "Message" }) {
        for (const char* tap : { "send", "cancel" }) {
            SCOPED_TRACE(std::string(service) + " " + tap);
            closeEverything();
            send({ { u"service", NSString::fromUTF8(service) }, { u"text", u"hi" } });
            // One slot is filled, depending on the service; the rest of the loop treats both kinds
            // alike.
            id opened = state().mailComposer ? state().mailComposer : state().messageComposer;
            ASSERT_NE(opened, nullptr);
            // The window and the root controller are held here because the service clears its own
            // references on removal, and both are examined after that.
            auto window = state().composeWindow;
            auto root = state().rootController;
            ASSERT_EQ(root->presentedViewController(), opened);

            // "post" is no action of these composers. It must fail and leave the composer usable,
            // which the next tap proves.
            EXPECT_FALSE(springboard::tapComposer({ "post" }).ok);
            auto reply = springboard::tapComposer({ tap });
            EXPECT_TRUE(reply.ok) << reply.error;
            // The composer is still on the screen at this point but has finished, so a second tap
            // cannot send twice.
            EXPECT_FALSE(springboard::tapComposer({ tap }).ok) << "finished once only";

            // The composer stays on the screen for half a second, its slot still set.
            EXPECT_TRUE(composer().composerOpen());
            EXPECT_EQ(root->presentedViewController(), opened);
            // The key role is given up at once, while the window itself stays visible until the
            // removal.
            EXPECT_FALSE(window->isKeyWindow());
            advance(0.49);
            EXPECT_EQ(root->presentedViewController(), opened);
            EXPECT_FALSE(window->isHidden());
            // Goes from 0.49 to 0.51 seconds and so passes the removal at 0.5.
            advance(0.02);
            EXPECT_EQ(root->presentedViewController(), nullptr);
            EXPECT_TRUE(window->isHidden());
            EXPECT_FALSE(composer().composerOpen());
            EXPECT_EQ(state().composeWindow, nullptr);
            opened.reset();
        }
    }
}

// A delegate that records what the composers tell it.
std::vector<std::int32_t> s_mailResults;
// Global because the recorders are plain functions used as method implementations and have no
// access to the fixture.
std::vector<std::int32_t> s_messageResults;

// The first two parameters are the object and the selector that each method implementation
// receives; the composer, the result and the error follow.
void recordMailResult(const id&, objc::SEL, id, std::int32_t result, id error)
{
    EXPECT_EQ(error, nullptr);
    s_mailResults.push_back(result);
}

// Has no error parameter, so its type string in the registration is one character shorter than the
// mail one.
void recordMessageResult(const id&, objc::SEL, id, std::int32_t result)
{
    s_messageResults.push_back(result);
}

TEST_F(MailMessageComposerTest, TheComposersTellTheirDelegateTheResultOnce)
{
    // The class is made at run time and its methods are added by selector, since the composers
    // call their delegate through message sends.
    objc::Class* cls
        = foundation::defineClass("RecordingComposeDelegate", foundation::NSObject::staticClass());
    // The template arguments and the type string describe the same signature and must be changed
    // together: void, object, selector, composer, 32-bit result, error.
    objc::class_addMethod<void, id, std::int32_t, id>(
        cls, sel("mailComposeController:didFinishWithResult:error:"), &recordMailResult, "v@:@i@");
    objc::class_addMethod<void, id, std::int32_t>(
        cls, sel("messageComposeViewController:didFinishWithResult:"), &recordMessageResult, "v@:@i");
    auto delegate = objc::alloc<foundation::NSObject>(cls);

    for (auto result : { messageui::MFMailComposeResultSent, messageui::MFMailComposeResultCancelled }) {
        auto composer = MFMailComposeViewController::create();
        composer->setMailComposeDelegate(delegate);
        EXPECT_TRUE(composer->finish(result));
        // The second call reports that it did nothing, and the list at the end shows that the
        // delegate was not told again.
        EXPECT_FALSE(composer->finish(result));
    }
    for (auto result : { messageui::MessageComposeResultSent, messageui::MessageComposeResultCancelled }) {
        auto composer = MFMessageComposeViewController::create();
        // Set through the selector here, where the mail composer's delegate was set through its
        // C++ method.
        objc::msgSend<void(id)>(composer, sel("setMessageComposeDelegate:"), id(delegate));
        EXPECT_TRUE(composer->finish(result));
    }
    // Two entries for four calls to finish: sent is 2 and cancelled is 0. For messages, sent is 1.
    EXPECT_EQ(s_mailResults, (std::vector<std::int32_t> { 2, 0 }));
    EXPECT_EQ(s_messageResults, (std::vector<std::int32_t> { 1, 0 }));

    // Without a delegate, finishing tells no one and does not crash.
    EXPECT_TRUE(MFMailComposeViewController::create()->finish(messageui::MFMailComposeResultSent));
}

TEST_F(MailMessageComposerTest, DescriptionsShowEverythingTheComposersHold)
{
    // Created directly, without the service or a window, so the description depends on nothing but
    // what is set here.
    auto composer = MFMailComposeViewController::create();
    composer->setMessageBody(u"<html><body></body></html>", true);
    composer->addAttachmentData({ 'a', 'b', 'c' }, u"image/png", u"image1.png");
    PlistValue description = springboard::describeController(*composer);
    EXPECT_EQ(*description.stringForKey(u"kind"), NSString(u"mail"));
    EXPECT_EQ(*description.stringForKey(u"htmlBody"), NSString(u"<html><body></body></html>"));
    const auto& attachment = description.arrayForKey(u"attachments")->at(0);
    EXPECT_EQ(*attachment.stringForKey(u"fileName"), NSString(u"image1.png"));
    EXPECT_EQ(*attachment.stringForKey(u"type"), NSString(u"image/png"));
    // The description gives the number of bytes and a digest, not the data itself.
    EXPECT_EQ(*attachment.objectForKey(u"bytes")->integer(), 3);
    // Taken over the three data bytes alone; the name and the type do not enter into it.
    EXPECT_EQ(attachment.stringForKey(u"sha256")->UTF8String(),
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    auto sms = MFMessageComposeViewController::create();
    sms->setBody(u"hi  https://a.example/");
    PlistValue smsDescription = springboard::describeController(*sms);
    EXPECT_EQ(*smsDescription.stringForKey(u"kind"), NSString(u"message"));
    EXPECT_EQ(*smsDescription.stringForKey(u"body"), NSString(u"hi  https://a.example/"));
    // The key is present with an empty list when nothing is attached, so a reader of the
    // description need not treat that case separately.
    EXPECT_TRUE(smsDescription.arrayForKey(u"attachments")->empty());
}

} // namespace
} // namespace composer_test

// The request handler: routing by the exact service name, requests of any shape from any
// app read with their types checked, and the real composers opening, closing and reusing
// the compose window.

#include "platform/messageui/MFMailComposeViewController.h"
#include "platform/messageui/MFMessageComposeViewController.h"
#include "platform/social/SLComposeViewController.h"
#include "platform/uikit/UIWindow.h"
#include "shared/Names.h"
#include "tests/composer/ComposerHarness.h"
#include "tools/common/ScreenDescription.h"

namespace composer_test {
namespace {

using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using foundation::RunLoop;
using vellora::composer::ShareRequest;

// Serves both as a well-typed element, inside the images list, and as a wrong value, where a key
// expects text or a list.
const Bytes kSomeBytes = { 0x89, 'P', 'N', 'G', 1, 2, 3 };

// The tests send a request and then read the service's own state, so what they check is what the
// composer holds and not a return value. Both helpers only look and change nothing.
class RequestDispatchTest : public ServiceTest {
protected:
    // "social <type>", "mail", "message", or "" when no composer is open.
    static std::string openComposer()
    {
        // The service holds the social sheet weakly, so lock() gives null once the last owner lets
        // it go and the checks below take over. The mail and message composers are plain
        // references that count as open until the service clears them.
        if (auto sheet
            = std::dynamic_pointer_cast<social::SLComposeViewController>(state().socialComposer.lock()))
            return "social " + sheet->serviceType().UTF8String();
        if (state().mailComposer)
            return "mail";
        if (state().messageComposer)
            return "message";
        return "";
    }

    // Both halves matter: a window that exists but is hidden does not count as shown.
    static bool composeWindowShown() { return state().composeWindow && !state().composeWindow->isHidden(); }
};

TEST_F(RequestDispatchTest, TheServiceNameRoutesByExactComparison)
{
    struct Case {
        const char* name;
        std::optional<PlistValue> service;
        std::string opens;
    };
    // The cases around the six names that open a composer each break a looser match: "twitter" a
    // case-insensitive one, " Message" a trimming one, "Twit" a prefix one, and the list and the
    // data one that converts other types to text.
    const std::vector<Case> cases = {
        { "Twitter", PlistValue(u"Twitter"), "social com.apple.social.twitter" },
        { "Facebook", PlistValue(u"Facebook"), "social com.apple.social.facebook" },
        { "SinaWeibo", PlistValue(u"SinaWeibo"), "social com.apple.social.sinaweibo" },
        { "TencentWeibo", PlistValue(u"TencentWeibo"), "social com.apple.social.tencentweibo" },
        { "Mail", PlistValue(u"Mail"), "mail" },
        { "Message", PlistValue(u"Message"), "message" },
        { "Notes opens no window", PlistValue(u"Notes"), "" },
        { "Reminders opens no window", PlistValue(u"Reminders"), "" },
        { "lower case", PlistValue(u"twitter"), "" },
        { "upper case", PlistValue(u"MAIL"), "" },
        { "mixed case", PlistValue(u"sinaweibo"), "" },
        { "leading space", PlistValue(u" Message"), "" },
        { "a prefix", PlistValue(u"Twit"), "" },
        { "empty", PlistValue(u""), "" },
        { "none of the eight", PlistValue(u"Instagram"), "" },
        { "a number", PlistValue(42), "" },
        { "a list holding a name", PlistValue(PlistValue::Array { PlistValue(u"Mail") }), "" },
        { "data", PlistValue(Bytes { 'M', 'a', 'i', 'l' }), "" },
        { "no service", std::nullopt, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A request that arrives while a composer is open closes it and opens nothing, so a
        // composer left from the previous case would make this one fail.
        closeEverything();
        PlistValue request;
        request.setObjectForKey(vellora::key::text, PlistValue(u"shared"));
        // With nullopt the key is left out altogether, which is a different input from the empty
        // name tested above.
        if (c.service)
            request.setObjectForKey(vellora::key::service, *c.service);
        send(request);
        EXPECT_EQ(openComposer(), c.opens);
        // The window must be shown exactly when a composer is expected, so a refused name may not
        // leave an empty window behind.
        EXPECT_EQ(composeWindowShown(), !c.opens.empty());
    }
}

TEST_F(RequestDispatchTest, AUserInfoThatIsNoDictionaryDoesNothing)
{
    // The first value is a valid service name sent as the whole userInfo; it must not be taken for
    // the service.
    for (const PlistValue& userInfo :
        { PlistValue(u"Mail"), PlistValue(PlistValue::Array {}), PlistValue(7) }) {
        send(userInfo);
        EXPECT_EQ(openComposer(), "");
    }
}

TEST_F(RequestDispatchTest, ValuesOfTheWrongTypeReadAsAbsentAndListElementsOfTheWrongTypeAreSkipped)
{
    PlistValue request;
    request.setObjectForKey(vellora::key::service, PlistValue(u"Mail"));
    request.setObjectForKey(vellora::key::text, PlistValue(42));
    request.setObjectForKey(vellora::key::urls,
        PlistValue(PlistValue::Array { PlistValue(u"https://a.example/"), PlistValue(7),
            PlistValue(kSomeBytes), PlistValue(u"https://b.example/") }));
    request.setObjectForKey(vellora::key::images,
        PlistValue(PlistValue::Array { PlistValue(u"not data"), PlistValue(kSomeBytes), PlistValue(true) }));
    // A bare string and, below, bare data stand where lists belong. They read as absent and are
    // not wrapped into lists of one element.
    request.setObjectForKey(vellora::key::imageUrls, PlistValue(u"https://a.example/one.png"));
    request.setObjectForKey(vellora::key::webImages, PlistValue(kSomeBytes));

    ShareRequest read = composer().readShareRequest(request);
    ASSERT_TRUE(read.service);
    EXPECT_EQ(*read.service, NSString(u"Mail"));
    EXPECT_FALSE(read.text);
    // Of the four elements the number and the data are dropped; the two strings stay in their
    // order.
    EXPECT_EQ(read.urls, (std::vector<NSString> { u"https://a.example/", u"https://b.example/" }));
    EXPECT_EQ(read.images, (std::vector<foundation::SharedBytes> { kSomeBytes }));
    EXPECT_FALSE(read.imageUrls);
    EXPECT_FALSE(read.webImages);

    // A list whose every element is of the wrong type is present and empty, as an empty list is.
    PlistValue allWrong;
    allWrong.setObjectForKey(
        vellora::key::urls, PlistValue(PlistValue::Array { PlistValue(1), PlistValue(2) }));
    // An absent optional equals no vector, so this fails both when urls is missing and when a
    // wrong element gets through.
    EXPECT_EQ(composer().readShareRequest(allWrong).urls, std::vector<NSString> {});
    EXPECT_FALSE(composer().readShareRequest(PlistValue(u"no dictionary")).service);

    // The composer opens as for the request without the wrong values.
    send(request);
    ASSERT_EQ(openComposer(), "mail");
    // Described before closing, because the composer is gone afterwards; closing is needed so that
    // the next request opens a composer instead of ending this one.
    PlistValue withWrongValues = springboard::describeController(
        *std::dynamic_pointer_cast<uikit::UIViewController>(state().mailComposer));
    closeEverything();

    PlistValue clean;
    clean.setObjectForKey(vellora::key::service, PlistValue(u"Mail"));
    clean.setObjectForKey(vellora::key::urls,
        PlistValue(
            PlistValue::Array { PlistValue(u"https://a.example/"), PlistValue(u"https://b.example/") }));
    clean.setObjectForKey(vellora::key::images, PlistValue(PlistValue::Array { PlistValue(kSomeBytes) }));
    send(clean);
    ASSERT_EQ(openComposer(), "mail");
    EXPECT_EQ(withWrongValues,
        springboard::describeController(
            *std::dynamic_pointer_cast<uikit::UIViewController>(state().mailComposer)));
}

TEST_F(RequestDispatchTest, WrongTypesUnderEveryKeyNeverCrashAnyBranch)
{
    // Some values suit some keys, such as the string under text. With five services and seven
    // values, 35 requests are sent, each with one value under all five keys. Nothing is asserted
    // about the result: the test passes if every send returns.
    const std::vector<PlistValue> wrongValues = { PlistValue(3), PlistValue(u"text"), PlistValue(kSomeBytes),
        PlistValue(PlistValue::Array { PlistValue(1), PlistValue(PlistValue::Dictionary {}) }),
        PlistValue(PlistValue::Dictionary {}), PlistValue(2.5), PlistValue(false) };
    for (const NSString& service : { vellora::service::twitter, vellora::service::mail,
             vellora::service::message, vellora::service::notes, vellora::service::reminders }) {
        for (const PlistValue& wrong : wrongValues) {
            SCOPED_TRACE(service.UTF8String());
            // Without this, a request following one that opened a composer would only close it,
            // and its values would never reach the branch under test.
            closeEverything();
            PlistValue request;
            request.setObjectForKey(vellora::key::service, PlistValue(service));
            for (const NSString& key : { vellora::key::text, vellora::key::urls, vellora::key::images,
                     vellora::key::imageUrls, vellora::key::webImages })
                request.setObjectForKey(key, wrong);
            send(request);
        }
    }
}

TEST_F(RequestDispatchTest, ARequestWhileAMailIsComposedClosesItAndOpensNothing)
{
    send(PlistValue(PlistValue::Dictionary { { vellora::key::service, PlistValue(u"Mail") } }));
    ASSERT_EQ(openComposer(), "mail");
    // A strong reference, so the comparison after the second request is against an object that is
    // still alive.
    id mail = state().mailComposer;

    send(PlistValue(PlistValue::Dictionary { { vellora::key::service, PlistValue(u"Twitter") } }));
    // Closing is not immediate: right after the second request the same mail composer and its
    // window are still there, and both are gone once half a second has passed. The Twitter request
    // is dropped, not queued, since nothing is open at the end.
    EXPECT_EQ(state().mailComposer, mail);
    EXPECT_TRUE(state().socialComposer.expired());
    EXPECT_TRUE(composeWindowShown());
    advance(0.5);
    EXPECT_EQ(openComposer(), "");
    EXPECT_EQ(state().composeWindow, nullptr);
}

TEST_F(RequestDispatchTest, AComposerRequestSoonAfterAPostReusesTheWindow)
{
    send(PlistValue(PlistValue::Dictionary { { vellora::key::service, PlistValue(u"Twitter") } }));
    auto sheet = std::dynamic_pointer_cast<social::SLComposeViewController>(state().socialComposer.lock());
    ASSERT_NE(sheet, nullptr);
    // Held weakly so that the test does not itself keep the old root alive; the raw window pointer
    // below is only compared, never dereferenced.
    objc::WeakRef<uikit::UIViewController> firstRoot = state().rootController;
    uikit::UIWindow* window = state().composeWindow.get();

    ASSERT_TRUE(sheet->finish(social::SLComposeViewControllerResultDone));
    objc::WeakRef<social::SLComposeViewController> finishedSheet = sheet;
    // The test's own strong reference must go first, or the social sheet would still count as open
    // and could not expire.
    sheet.reset();
    EXPECT_EQ(openComposer(), "");
    // Shorter than the half second after which the previous test finds the window gone, so the
    // next request arrives while the old window still exists.
    advance(0.4);

    send(PlistValue(PlistValue::Dictionary { { vellora::key::service, PlistValue(u"Message") } }));
    EXPECT_EQ(openComposer(), "message");
    EXPECT_EQ(state().composeWindow.get(), window);
    EXPECT_TRUE(firstRoot.expired());
    EXPECT_TRUE(finishedSheet.expired());
    // Long enough for a removal left pending by the first composer to fall due; it must not take
    // down the message composer that now uses the window.
    advance(1);
    EXPECT_EQ(openComposer(), "message");
    EXPECT_TRUE(composeWindowShown());
}

} // namespace
} // namespace composer_test

// The social post branch of the composer service, run in the loaded VelloraComposer: what
// the post sheet is given and in which order, how the text is fitted to what the sheet
// takes, and how posting or cancelling closes the window, on the virtual clock.

#include "platform/social/SLComposeViewController.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIImage.h"
#include "shared/Names.h"
#include "tests/composer/ComposerHarness.h"
#include "tests/support/ImageFixtures.h"
#include "tools/common/ComposerTaps.h"
#include "tools/common/ScreenDescription.h"

#include <algorithm>
#include <string>

namespace composer_test {
namespace {

using foundation::Bytes;
using foundation::NSString;
using foundation::PlistValue;
using foundation::RunLoop;
using social::SLComposeViewController;
using vellora::test::blankPNG;
using vellora::test::damagedScreenSizedImages;
using vellora::test::kScreenHeight;
using vellora::test::kScreenWidth;
using vellora::test::peakMemory;
using vellora::test::resetPeakMemory;
using vellora::test::withSpoiledDataChunk;

// Every setInitialText: the sheet was asked, with what it held of images and links then.
struct Offer {
    // The four members are read in two steps. Text and the two counts are taken before the sheet
    // answers, and `accepted` is filled in afterwards, so a refused offer stays in the record with
    // false.
    std::u16string text;
    bool accepted = false;
    std::size_t imagesHeld = 0;
    std::size_t urlsHeld = 0;
};
// Shared by the whole suite, because the replacement method is a free function without access to a
// fixture. SetUp empties it for each test, and tests that send several requests empty it again per
// request. Otherwise `front()` and `size()` would speak of an earlier request.
std::vector<Offer> s_offers;
// The sheet's own setInitialText:, as handed back when the method was replaced. The recorder
// forwards to it, so it must be set before a text is offered. Being non-null also tells
// SetUpTestSuite that the replacement is done.
objc::TypedIMP<bool, NSString> s_setInitialText = nullptr;

// Takes the place of the sheet's method and passes its answer through unchanged, so the service
// meets the same accepting or refusing sheet as without the recorder.
bool recordingSetInitialText(const id& self, objc::SEL cmd, NSString text)
{
    const auto& sheet = static_cast<const SLComposeViewController&>(*self);
    // Counted before the call is forwarded: these sizes are the evidence for what the sheet
    // already held when the text arrived.
    Offer offer { text.units(), false, sheet.images().size(), sheet.urls().size() };
    offer.accepted = s_setInitialText(self, cmd, text);
    s_offers.push_back(offer);
    return offer.accepted;
}

// A PNG of `width` x 1 pixels: the width tells the images apart once decoded.
Bytes pngOfWidth(std::uint32_t width)
{
    // Four bytes of RGBA per pixel and one row, so width 3 needs 12 bytes. All have the same
    // value, which leaves the width as the only difference between two images.
    auto image = uikit::UIImage::imageWithRGBA({ width, 1 }, std::vector<std::uint8_t>(width * 4, 0x80));
    return *uikit::UIImagePNGRepresentation(image);
}

// Walks the units once and pairs each high surrogate with the unit after it. For D83D DE00 the
// pair is stepped over and the answer is false. For the prefix D83D alone there is no next unit,
// so the answer is true: a cut through a character shows up this way.
bool hasLoneSurrogate(const std::u16string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        bool nextLow = i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        if (high && !nextLow)
            return true;
        // Skips the low half of a complete pair. Without this the next round would meet it by
        // itself and report it as lone.
        if (high)
            ++i;
        else if (low)
            return true;
    }
    return false;
}

// Tests send a request through the service and then look at three places: the open sheet, the
// window state and the recorded offers. The few that build or query a sheet directly use the same
// device facts, which SetUp puts in place.
class SocialComposerTest : public ServiceTest {
public:
    // Every offer of a text is recorded from the first sheet on.
    static void SetUpTestSuite()
    {
        // Replaces the method once per process. If the suite were set up a second time, a new
        // replacement would return the recorder as the previous method, and the recorder would
        // then call itself without end.
        if (!s_setInitialText)
            s_setInitialText
                = objc::class_replaceMethod<bool, NSString>(SLComposeViewController::staticClass(),
                    sel("setInitialText:"), &recordingSetInitialText, "c@:@");
        ServiceTest::SetUpTestSuite();
    }

protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // Set anew for each test, since several tests change the limit or the account list and
        // leave the changed value behind.
        setFact("composerTextLimit.Twitter", "140");
        setFact("socialAccounts", "Twitter,Facebook,SinaWeibo,TencentWeibo");
        s_offers.clear();
    }

    // Null when no social composer is open, because the state holds it weakly. The result is a
    // strong reference, so a test that checks whether the sheet has gone must not keep it.
    static Ref<SLComposeViewController> sheet()
    {
        return std::dynamic_pointer_cast<SLComposeViewController>(state().socialComposer.lock());
    }

    // Gives an empty string for a missing sheet as well as for a sheet without text. Where that
    // difference matters, a test has to look at `sheet()` itself.
    static std::u16string initialText()
    {
        auto open = sheet();
        return open && open->initialText() ? open->initialText()->units() : std::u16string();
    }
};

TEST_F(SocialComposerTest, EachServiceNameOpensASheetOfItsServiceTypeWithAClearBackground)
{
    const std::vector<std::pair<NSString, NSString>> services = {
        { u"Twitter", social::SLServiceTypeTwitter },
        { u"Facebook", social::SLServiceTypeFacebook },
        { u"SinaWeibo", social::SLServiceTypeSinaWeibo },
        { u"TencentWeibo", social::SLServiceTypeTencentWeibo },
    };
    for (const auto& [name, type] : services) {
        SCOPED_TRACE(name.UTF8String());
        // The previous sheet goes first, so the one examined below can only come from this round's
        // request.
        closeEverything();
        send({ { u"service", name } });
        auto open = sheet();
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->serviceType(), type);
        // A view without a background colour would be a different state from one with a clear
        // colour, so the colour must exist before its alpha is read.
        ASSERT_NE(open->view()->backgroundColor(), nullptr);
        EXPECT_EQ(open->view()->backgroundColor()->alpha(), 0);
        EXPECT_EQ(state().rootController->presentedViewController(), open);
        EXPECT_TRUE(open->wasPresentedAnimated());
        EXPECT_TRUE(open->images().empty());
        EXPECT_TRUE(open->urls().empty());
        EXPECT_FALSE(open->initialText());
    }
}

// The request names the text before the links and the images, yet the sheet must get them in the
// order of the title. Widths 1 and 2 come from `images` and 3 from `webImages`. The text has 12
// units, well within 140, so exactly one offer is expected.
TEST_F(SocialComposerTest, ImagesThenWebImagesThenLinksThenTextAndNeverTheImageAddresses)
{
    send({
        { u"service", u"Twitter" },
        { u"text", u"Look at this" },
        { u"urls", PlistValue::Array { u"https://a.example/", u"https://b.example/x?y=1" } },
        { u"images", PlistValue::Array { pngOfWidth(1), pngOfWidth(2) } },
        { u"webImages", PlistValue::Array { pngOfWidth(3) } },
        { u"imageUrls", PlistValue::Array { u"https://img.example/c.png" } },
    });
    auto open = sheet();
    ASSERT_NE(open, nullptr);

    std::vector<std::uint32_t> widths;
    for (const auto& image : open->images())
        widths.push_back(image->size().width);
    EXPECT_EQ(widths, (std::vector<std::uint32_t> { 1, 2, 3 }));

    std::vector<std::string> links;
    for (const auto& url : open->urls())
        links.push_back(url->absoluteString().UTF8String());
    // Comparing the whole list also shows that the address under `imageUrls` was not added as a
    // link.
    EXPECT_EQ(links, (std::vector<std::string> { "https://a.example/", "https://b.example/x?y=1" }));

    // The text came last: every image and link was in the sheet when it was offered.
    ASSERT_EQ(s_offers.size(), 1u);
    EXPECT_EQ(s_offers[0].imagesHeld, 3u);
    EXPECT_EQ(s_offers[0].urlsHeld, 2u);
    EXPECT_EQ(initialText(), u"Look at this");
}

// One good entry stands behind a bad one in each list. Finding it at index 0 shows that a failure
// drops that entry alone, neither ending the list nor leaving a gap.
TEST_F(SocialComposerTest, WhatDoesNotDecodeOrParseIsLeftOutAndTheSheetStillOpens)
{
    send({
        { u"service", u"Facebook" },
        { u"images", PlistValue::Array { Bytes { 'n', 'o', 't' }, pngOfWidth(4) } },
        { u"urls", PlistValue::Array { u"", u"https://ok.example/" } },
    });
    auto open = sheet();
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open->images().size(), 1u);
    EXPECT_EQ(open->images()[0]->size().width, 4u);
    ASSERT_EQ(open->urls().size(), 1u);
    EXPECT_EQ(state().rootController->presentedViewController(), open);
}

// One image of this size holds 16384 x 6103 = 99,991,552 pixels. At four bytes each, six of them
// would need about 2.4 GB if all were decoded and kept.
TEST_F(SocialComposerTest, TheImagesOfASheetShareThePixelsOfOneLargestImage)
{
    // 12 KB: a real PNG of 16384 x 6103 black pixels (just under the pixel limit), as
    // densely packed as PNG goes. Each decodes to 400 MB; the sheet keeps what it is given.
    const Bytes screenSized = blankPNG(kScreenWidth, kScreenHeight);
    PlistValue::Array images(6, PlistValue(screenSized));
    send({ { u"service", u"Twitter" }, { u"images", images },
        { u"webImages", PlistValue::Array { pngOfWidth(4) } } });
    auto open = sheet();
    ASSERT_NE(open, nullptr);
    // The first image takes nearly all of the budget; the other five do not fit, the small
    // image after them still does.
    ASSERT_EQ(open->images().size(), 2u);
    // The small image arrives through `webImages`, so both lists draw on one budget, and an image
    // that does not fit does not end the search for one that does.
    EXPECT_EQ(open->images()[0]->size().width, kScreenWidth);
    EXPECT_EQ(open->images()[1]->size().width, 4u);
}

// Pixels are charged by the stated size, whether or not decoding succeeds. Here 60,000,000 are
// charged for the damaged image and 49,995,776 more are asked for by the next, which together
// exceed the budget.
TEST_F(SocialComposerTest, ADamagedImageTakesThePixelsItStatesFromTheSheet)
{
    // 6 x 10^7 pixels stated, failing in its second data chunk; then a real image of
    // 5 x 10^7 pixels, which no longer fits, and a small one, which does.
    send({ { u"service", u"Twitter" },
        { u"images",
            PlistValue::Array { withSpoiledDataChunk(blankPNG(10000, 6000, 1024), 1), blankPNG(8192, 6103),
                pngOfWidth(4) } } });
    auto open = sheet();
    ASSERT_NE(open, nullptr);
    // If the failed image gave its pixels back, the 8192 x 6103 image would fit and the sheet
    // would hold two.
    ASSERT_EQ(open->images().size(), 1u);
    EXPECT_EQ(open->images()[0]->size().width, 4u);
}

// Refusal has to be cheap as well as correct: the check is on the highest memory use during the
// request, not on what is still held at its end.
TEST_F(SocialComposerTest, AHundredDamagedScreenSizedImagesAreRefusedWithoutTheirMemory)
{
    PlistValue::Array images;
    for (Bytes& damaged : damagedScreenSizedImages(100))
        images.emplace_back(std::move(damaged));
    // Reset after the damaged images are built, so that making them does not count. It can fail,
    // and then only the memory check is left out; the checks on the sheet still run.
    const bool measured = resetPeakMemory();
    const std::size_t before = peakMemory();
    send({ { u"service", u"Twitter" }, { u"images", images },
        { u"webImages", PlistValue::Array { pngOfWidth(4) } } });
    auto open = sheet();
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open->images().size(), 1u);
    EXPECT_EQ(open->images()[0]->size().width, 4u);
    // One of them decoded would take 400 MB.
    if (measured) {
        // 64 << 20 is 67,108,864 bytes, far below one decoded image, so a single full decode would
        // show.
        EXPECT_LT(peakMemory() - before, std::size_t(64) << 20);
    }
}

// Each case checks both the result and the way to it: the whole text is offered first, each offer
// is a non-empty prefix without a split pair, and the longest accepted one is what the sheet ends
// up with.
TEST_F(SocialComposerTest, TheTextIsFittedToTheLongestWholeCharacterPrefixTheSheetTakes)
{
    const std::u16string emoji = u"\U0001F600"; // two code units
    // With 139 letters in front, the emoji takes the 140th and 141st unit. A limit of 140 would
    // split it, so 139 units remain; a limit of 141 takes it whole. In the emoji-only case a limit
    // of 5 likewise leaves two emoji, 4 units.
    const std::u16string letters139(139, u'a');
    struct Case {
        const char* name;
        std::string limit;
        std::u16string text;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        { "at the limit, taken at the first offer", "140", std::u16string(140, u'a'),
            std::u16string(140, u'a') },
        { "one over the limit", "140", std::u16string(141, u'b'), std::u16string(140, u'b') },
        { "far over the limit", "140", std::u16string(10000, u'c'), std::u16string(140, u'c') },
        { "an emoji across the cut", "140", letters139 + emoji + u"zz", letters139 },
        { "an emoji ending at the cut", "141", letters139 + emoji + u"zz", letters139 + emoji },
        { "emoji only", "5", emoji + emoji + emoji + emoji, emoji + emoji },
        { "one emoji, one unit allowed", "1", emoji, u"" },
        { "refused entirely", "0", u"anything at all", u"" },
        { "no limit", "none", std::u16string(5000, u'd'), std::u16string(5000, u'd') },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        closeEverything();
        s_offers.clear();
        setFact("composerTextLimit.Twitter", c.limit);
        send({ { u"service", u"Twitter" }, { u"text", NSString(c.text) } });
        ASSERT_NE(sheet(), nullptr);
        EXPECT_EQ(NSString(initialText()).UTF8String(), NSString(c.expected).UTF8String());

        ASSERT_FALSE(s_offers.empty());
        EXPECT_EQ(s_offers.front().text, c.text); // the whole text first
        // Rules out shortening by one unit at a time, which would take 9861 offers to get from
        // 10000 units to 140. Halving the range needs about 14 steps for that length.
        EXPECT_LE(s_offers.size(), 20u);
        // Stays 0 when each offer is refused, which matches the cases that expect no text.
        std::size_t longestAccepted = 0;
        for (const auto& offer : s_offers) {
            EXPECT_FALSE(offer.text.empty());
            EXPECT_FALSE(hasLoneSurrogate(offer.text)) << offer.text.size() << " units offered";
            EXPECT_TRUE(c.text.starts_with(offer.text));
            // The maximum is taken, not the last offer, because a search may end on a refusal or
            // on a shorter prefix.
            if (offer.accepted)
                longestAccepted = std::max(longestAccepted, offer.text.size());
        }
        // The sheet kept the longest prefix it took.
        EXPECT_EQ(longestAccepted, c.expected.size());
    }
}

// The text has 16 units, five pairs among them, and limits 0 to 16 are tried, so the limit falls
// inside each pair once and at each character boundary.
TEST_F(SocialComposerTest, FittingAgreesWithTheLongestAcceptedPrefixForEveryLimit)
{
    // Letters and characters outside the BMP mixed, so that every kind of cut comes up.
    const std::u16string text = u"a\U0001F600bc\U0001F4A9\U0001F4A9d\U00010348ef\U0001F600";
    for (std::size_t limit = 0; limit <= text.size(); ++limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        // The reference answer is found by trying each length up to the limit and keeping the last
        // one that splits no pair. Limit 2 cuts the first emoji and gives 1; limit 3 gives 3;
        // limit 0 skips the loop and gives 0.
        std::size_t expected = 0;
        for (std::size_t length = 1; length <= std::min(limit, text.size()); ++length)
            if (!hasLoneSurrogate(text.substr(0, length)))
                expected = length;
        closeEverything();
        s_offers.clear();
        setFact("composerTextLimit.Twitter", std::to_string(limit));
        send({ { u"service", u"Twitter" }, { u"text", NSString(text) } });
        EXPECT_EQ(initialText(), text.substr(0, expected));
        for (const auto& offer : s_offers)
            EXPECT_FALSE(hasLoneSurrogate(offer.text));
    }
}

// A number under `text` counts as no text and is not turned into "7".
TEST_F(SocialComposerTest, NoTextOrAnEmptyTextIsNeverOffered)
{
    const std::vector<PlistValue::Dictionary> requests = {
        { { u"service", u"Twitter" } },
        { { u"service", u"Twitter" }, { u"text", u"" } },
        { { u"service", u"Twitter" }, { u"text", PlistValue(std::int64_t(7)) } },
    };
    for (const auto& request : requests) {
        closeEverything();
        s_offers.clear();
        send(request);
        ASSERT_NE(sheet(), nullptr);
        // The missing text alone would not prove this, since a refused offer leaves the sheet
        // without text too.
        EXPECT_TRUE(s_offers.empty());
        EXPECT_FALSE(sheet()->initialText());
    }
}

TEST_F(SocialComposerTest, PostingAndCancellingCloseTheSheetAndTheWindowHalfASecondLater)
{
    for (const char* tap : { "post", "cancel" }) {
        SCOPED_TRACE(tap);
        closeEverything();
        send({ { u"service", u"SinaWeibo" }, { u"text", u"hi" } });
        // Held weakly, so that the test itself does not keep the sheet alive past the tap and
        // spoil the expiry check below.
        objc::WeakRef<SLComposeViewController> open = sheet();
        ASSERT_NE(open.lock(), nullptr);
        // Held strongly, because the state lets go of the window when it closes and `isHidden` is
        // still asked after that.
        auto window = state().composeWindow;
        ASSERT_NE(window, nullptr);

        auto reply = springboard::tapComposer({ tap });
        EXPECT_TRUE(reply.ok) << reply.error;

        // The completion action took the sheet off at once; the window waits.
        EXPECT_TRUE(state().socialComposer.expired());
        // The composer counts as closed as soon as its sheet is gone, although the window is still
        // on screen for the delay.
        EXPECT_FALSE(composer().composerOpen());
        EXPECT_EQ(state().rootController->presentedViewController(), nullptr);
        EXPECT_TRUE(open.expired()); // nothing of the service kept it
        EXPECT_FALSE(window->isHidden());
        EXPECT_FALSE(window->isKeyWindow());

        // The two steps stand on either side of the half second: still visible at 0.49, hidden at
        // 0.51.
        advance(0.49);
        EXPECT_FALSE(window->isHidden());
        advance(0.02);
        EXPECT_TRUE(window->isHidden());
        EXPECT_EQ(state().composeWindow, nullptr);
        EXPECT_EQ(state().rootController, nullptr);
    }
}

TEST_F(SocialComposerTest, TapsThatDoNotFitTheSheetAreRefused)
{
    EXPECT_FALSE(springboard::tapComposer({ "post" }).ok); // nothing open
    send({ { u"service", u"TencentWeibo" } });
    // This local hides the fixture's `send()` for the rest of the test, so the request that opens
    // the sheet has to come before it. The word itself is one the tap verb knows, but a social
    // sheet does not take it.
    auto send = springboard::tapComposer({ "send" });
    EXPECT_FALSE(send.ok);
    EXPECT_NE(send.error.find("post or cancel"), std::string::npos) << send.error;
    EXPECT_FALSE(springboard::tapComposer({ "like" }).ok);
    EXPECT_FALSE(springboard::tapComposer({}).ok);
    // None of the refused taps closed the sheet.
    EXPECT_TRUE(composer().composerOpen());
}

// The account list is read at the time of the question: the answer for Facebook changes from true
// to false within the test once the fact is changed.
TEST_F(SocialComposerTest, AvailabilityFollowsTheDeviceAccounts)
{
    setFact("socialAccounts", "Facebook,TencentWeibo");
    EXPECT_FALSE(SLComposeViewController::isAvailableForServiceType(social::SLServiceTypeTwitter));
    EXPECT_TRUE(SLComposeViewController::isAvailableForServiceType(social::SLServiceTypeFacebook));
    EXPECT_FALSE(SLComposeViewController::isAvailableForServiceType(social::SLServiceTypeSinaWeibo));
    // Asks through message dispatch instead of a direct call, so the selector must be registered
    // on the class too.
    EXPECT_TRUE(objc::msgSend<bool(const NSString&)>(SLComposeViewController::staticClass(),
        sel("isAvailableForServiceType:"), social::SLServiceTypeTencentWeibo));
    EXPECT_FALSE(SLComposeViewController::isAvailableForServiceType(u"Twitter")); // a name, no type
    setFact("socialAccounts", "none");
    EXPECT_FALSE(SLComposeViewController::isAvailableForServiceType(social::SLServiceTypeFacebook));
}

// Works on a sheet made directly, without the service, to pin down the rules the service relies
// on: a refused text leaves the earlier one in place, and content is only taken before
// presentation.
TEST_F(SocialComposerTest, ASheetTakesNoContentOnceShownAndRefusedTextChangesNothing)
{
    auto composer
        = SLComposeViewController::composeViewControllerForServiceType(social::SLServiceTypeTwitter);
    ASSERT_NE(composer, nullptr);
    EXPECT_EQ(SLComposeViewController::composeViewControllerForServiceType(u"com.example.other"), nullptr);
    EXPECT_TRUE(composer->setInitialText(u"short"));
    // One unit over the limit of 140 from SetUp.
    EXPECT_FALSE(composer->setInitialText(NSString(std::u16string(141, u'x'))));
    EXPECT_EQ(composer->initialText(), NSString(u"short"));
    EXPECT_FALSE(composer->addImage(nullptr));
    EXPECT_FALSE(composer->addURL(nullptr));

    auto presenter = objc::alloc<uikit::UIViewController>(uikit::UIViewController::staticClass());
    presenter->presentViewController(composer, false, {});
    // Five units would fit the limit, so this refusal can only come from the sheet having been
    // presented.
    EXPECT_FALSE(composer->setInitialText(u"later"));
    EXPECT_FALSE(composer->addURL(foundation::NSURL::URLWithString(u"https://a.example/")));
    EXPECT_TRUE(composer->urls().empty());

    std::vector<social::SLComposeViewControllerResult> results;
    composer->setCompletionHandler([&](auto result) { results.push_back(result); });
    // The first finish wins. The second returns false and does not call the handler again, hence
    // the single entry, 1, in the results.
    EXPECT_TRUE(composer->finish(social::SLComposeViewControllerResultDone));
    EXPECT_FALSE(composer->finish(social::SLComposeViewControllerResultCancelled));
    EXPECT_EQ(results, (std::vector<social::SLComposeViewControllerResult> { 1 }));

    // The description is still available after the sheet has finished, and it gives the service by
    // its plain name, not by the type constant used to create the sheet.
    PlistValue description = springboard::describeController(*composer);
    EXPECT_EQ(*description.stringForKey(u"kind"), NSString(u"social"));
    EXPECT_EQ(*description.stringForKey(u"serviceType"), NSString(u"Twitter"));
    EXPECT_EQ(*description.stringForKey(u"initialText"), NSString(u"short"));
    EXPECT_TRUE(description.arrayForKey(u"images")->empty());
    EXPECT_TRUE(description.arrayForKey(u"urls")->empty());
}

} // namespace
} // namespace composer_test

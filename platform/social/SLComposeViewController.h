#pragma once

// SLComposeViewController: the Social framework's post sheet for one service. It holds the
// post's initial text, images and links until the person posts or cancels; then it runs its
// completion handler with the matching result (without one, it takes itself off the screen).
//
// Which services have an account is the device fact socialAccounts; how long an initial
// text may be is composerTextLimit.<service>, in UTF-16 code units. Like the phone's, the
// sheet takes no more content once it is on the screen. Main thread only.

#include "platform/foundation/NSURL.h"
#include "platform/uikit/UIImage.h"
#include "platform/uikit/UIViewController.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace social {

using foundation::Class;
using objc::id;
using foundation::NSString;
using foundation::Ref;
using foundation::SEL;

inline const NSString SLServiceTypeTwitter = u"com.apple.social.twitter";
inline const NSString SLServiceTypeFacebook = u"com.apple.social.facebook";
inline const NSString SLServiceTypeSinaWeibo = u"com.apple.social.sinaweibo";
inline const NSString SLServiceTypeTencentWeibo = u"com.apple.social.tencentweibo";

using SLComposeViewControllerResult = std::int64_t;
inline constexpr SLComposeViewControllerResult SLComposeViewControllerResultCancelled = 0;
inline constexpr SLComposeViewControllerResult SLComposeViewControllerResultDone = 1;

using SLComposeViewControllerCompletionHandler = std::function<void(SLComposeViewControllerResult result)>;

class SLComposeViewController : public uikit::UIViewController {
public:
    static Class* staticClass();

    // A new sheet for one of the four service types; null for any other.
    static Ref<SLComposeViewController> composeViewControllerForServiceType(const NSString& serviceType);
    // Whether the device has an account for the service (device fact socialAccounts).
    static bool isAvailableForServiceType(const NSString& serviceType);
    // The service's name among the device facts ("Twitter" for SLServiceTypeTwitter ...), or
    // nullopt for an unknown service type.
    static std::optional<std::string> accountNameForServiceType(const NSString& serviceType);

    const NSString& serviceType() const { return m_serviceType; }

    // YES when the sheet takes `text` as its initial text: not yet on the screen and no
    // longer than the service's limit. A refused text leaves the sheet as it was.
    bool setInitialText(const NSString& text);
    // YES when the image was added: not null, sheet not yet on the screen, within what is
    // left of the sheet's pixels, and its data decodes. The sheet keeps its images decoded,
    // and a request can come from any app, where a few bytes can state a screen-sized
    // picture: so its images share the pixels of one largest image. An image stating more
    // than is left is refused before it decodes; every image tried takes the pixels its
    // header states, decoded or not, so damaged images cannot claim the same pixels over
    // and over.
    bool addImage(const Ref<uikit::UIImage>& image);
    // YES when the link was added: not null, sheet not yet on the screen.
    bool addURL(const Ref<foundation::NSURL>& url);
    // The sheet keeps its own copy and calls it once, when the person posts or cancels.
    void setCompletionHandler(SLComposeViewControllerCompletionHandler handler);

    const std::optional<NSString>& initialText() const { return m_initialText; }
    const std::vector<Ref<uikit::UIImage>>& images() const { return m_images; }
    const std::vector<Ref<foundation::NSURL>>& urls() const { return m_urls; }
    // How many times setInitialText was called, accepted or not.
    std::size_t initialTextOfferCount() const { return m_initialTextOffers; }
    // The pixels images may still state.
    std::uint64_t imagePixelsLeft() const { return m_imagePixelsLeft; }

    // The person's side: post (Done) or cancel (Cancelled). Runs the completion handler
    // with `result`; a sheet without one dismisses itself. NO when the sheet was finished
    // before, which then changes nothing.
    bool finish(SLComposeViewControllerResult result);
    bool isFinished() const { return m_finished; }

    void viewDidAppear(bool animated) override { m_wasPresented = true; }

private:
    NSString m_serviceType;
    std::optional<NSString> m_initialText;
    std::vector<Ref<uikit::UIImage>> m_images;
    std::vector<Ref<foundation::NSURL>> m_urls;
    SLComposeViewControllerCompletionHandler m_completionHandler;
    std::size_t m_initialTextOffers = 0;
    std::uint64_t m_imagePixelsLeft = 0;
    bool m_wasPresented = false;
    bool m_finished = false;
};

// Selectors of SLComposeViewController, reachable by message send:
//   composeViewControllerForServiceType: (class)   id(NSString)
//   isAvailableForServiceType: (class)             bool(const NSString&)
//   serviceType                                    NSString()
//   setInitialText:                                bool(NSString)
//   addImage:                                      bool(id)
//   addURL:                                        bool(id)
//   setCompletionHandler:                          void(SLComposeViewControllerCompletionHandler)

} // namespace social

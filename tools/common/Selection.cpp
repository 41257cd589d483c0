/*
 * Parses selection words into items, then builds a view from each item and hands back one
 * responder that can be copied. The first pass ties a page address and charset to the web page
 * just before them; the second reads and checks each file and makes its view. A single view is
 * returned as itself, while several go into a Selection, which keeps them in order and joins their
 * pasteboard items when copied. Problems travel back as Error values, and the first one ends the
 * work.
 */
#include "tools/common/Selection.h"

#include "platform/foundation/Charset.h"
#include "platform/webkit/WebArchive.h"

#include <fstream>
#include <optional>
#include <unicode/utf8.h>

namespace device {

namespace {

using device::Error;
using device::ErrorOr;
using foundation::Bytes;
using foundation::NSString;
using foundation::Ref;

// The shift gives 268,435,456 bytes. A file of exactly that size is still accepted, as the test
// below is a plain greater-than.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t(256) << 20;
const char* const kUsage
    = "--text STR | --web FILE.html --page-url URL [--charset NAME] | --webarchive FILE | "
      "--image FILE | --url URL, one or more, and --no-copy for a view that cannot copy";

// Loads a whole file into memory. Its size is asked first, so that one over the limit is refused
// before a buffer is allocated for it.
ErrorOr<Bytes> readFile(const std::string& path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error)
        return Error { "cannot read " + path + ": " + error.message() };
    if (size > kMaxFileBytes)
        return Error { "cannot read " + path + ": larger than 256 MiB" };
    std::ifstream file(path, std::ios::binary);
    Bytes bytes(static_cast<std::size_t>(size));
    // read() fails when fewer bytes arrive than were asked for, so a file that shrank after it was
    // measured gives an error instead of a buffer ending in zeros. An empty file asks for no bytes
    // and succeeds.
    if (!file || !file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
        return Error { "cannot read " + path };
    return bytes;
}

// Whether `bytes` decode in `encoding` as the device's strings decode them. UTF-8 pages,
// the usual ones, are checked where they lie (the same well-formedness the decoder asks
// for); other charsets go through the decoder, whose text is dropped at once.
bool decodesIn(std::span<const std::uint8_t> bytes, foundation::NSStringEncoding encoding)
{
    // U8_NEXT counts with int32_t, so a page too long for that takes the decoder's path even when
    // it is UTF-8.
    if (encoding != foundation::NSUTF8StringEncoding || bytes.size() > std::size_t(INT32_MAX))
        return foundation::stringWithDataEncoding(bytes, encoding).has_value();
    const std::uint8_t* source = bytes.data();
    const auto length = int32_t(bytes.size());
    for (int32_t at = 0; at < length;) {
        // An ASCII byte is a whole character by itself, so the loop steps over it without
        // decoding.
        if (source[at] < 0x80) {
            ++at;
            continue;
        }
        UChar32 c;
        // Moves `at` past one sequence and makes c negative if it is ill-formed or cut off by the
        // end: C3 A9 gives U+00E9, but a lone C3 as the last byte makes the page fail.
        U8_NEXT(source, at, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

// One item of the selection as the words give it, before its file is read.
struct Item {
    // Spelled with its dashes, since makeView() and the parsing loop compare it with the option
    // words.
    std::string kind; // the option that made it
    std::string value;
    // Filled in only for --web, where responderFromArguments() insists on it before the view is
    // made.
    std::optional<std::string> pageURL;
    std::optional<std::string> charset;
};

// Builds the view for one item. Whatever kind is not matched on the way down is treated as --web,
// so a new kind needs its own branch above that part.
ErrorOr<Selection::View> makeView(const Item& item)
{
    if (item.kind == "--text")
        return Selection::View(uikit::UITextView::textViewWithSelectedText(NSString::fromUTF8(item.value)));
    if (item.kind == "--url") {
        auto url = foundation::NSURL::URLWithString(NSString::fromUTF8(item.value));
        // A word such as page.html has no scheme, so it is refused even if it parses as a relative
        // address.
        if (!url || url->scheme().isEmpty())
            return Error { "--url " + item.value
                + ": not an absolute address (an RFC 3986 URI such as https://example.com/)" };
        return Selection::View(uikit::UITextView::textViewWithSelectedLink(url));
    }
    // From here on the value is a path; --text and --url have already returned without touching a
    // file.
    auto bytes = readFile(item.value);
    if (!bytes)
        return Error { item.kind + " " + item.value + ": " + bytes.error().message };
    if (item.kind == "--image") {
        auto image = uikit::UIImage::imageWithData(*bytes);
        if (!image || image->rgba().empty())
            return Error { "--image " + item.value
                + ": not a PNG, JPEG or GIF image that decodes (at most 16384 pixels a side, and no more"
                  " pixels than its bytes can hold)" };
        return Selection::View(uikit::UIImageView::imageViewWithImage(image));
    }
    if (item.kind == "--webarchive") {
        auto archive = webkit::WebArchive::initWithData(*bytes);
        if (!archive)
            return Error { "--webarchive " + item.value
                + ": not a web archive (a property list with a WebMainResource, as Safari saves it)" };
        // As for --web: a page that does not decode in the charset it names is refused
        // rather than shown (and copied) as no text.
        const webkit::WebResource& page = archive->mainResource();
        // Only an HTML main resource that names its charset is tested. A name that maps to no
        // encoding is let through here, whereas an unknown --charset below is an error.
        if (page.MIMEType == u"text/html" && page.textEncodingName) {
            auto encoding = foundation::CFStringConvertIANACharSetNameToEncoding(*page.textEncodingName);
            if (encoding != foundation::kCFStringEncodingInvalidId
                && !decodesIn(page.data, foundation::CFStringConvertEncodingToNSStringEncoding(encoding)))
                return Error { "--webarchive " + item.value + ": its page is not "
                    + page.textEncodingName->UTF8String() + " text, as the archive says it is" };
        }
        // The archive was parsed for the checks alone: the view gets the file's own bytes, moved
        // only after the last check.
        return Selection::View(uikit::UIWebView::webViewWithArchiveData(std::move(*bytes)));
    }
    // A page the device could not show is refused here rather than copied as nothing.
    const std::string charset = item.charset.value_or("UTF-8");
    auto encoding = foundation::CFStringConvertIANACharSetNameToEncoding(NSString::fromUTF8(charset));
    if (encoding == foundation::kCFStringEncodingInvalidId)
        return Error { "--charset " + charset
            + ": not a character set the device knows (an IANA name such as UTF-8, ISO-8859-1, Shift_JIS)" };
    if (!decodesIn(*bytes, foundation::CFStringConvertEncodingToNSStringEncoding(encoding)))
        return Error { "--web " + item.value + ": not " + charset
            + " text; give the page's own --charset NAME" };
    // pageURL is dereferenced without a test, so a caller must have made sure that it is set.
    return Selection::View(uikit::UIWebView::webViewWithHTML(
        std::move(*bytes), NSString::fromUTF8(*item.pageURL), NSString::fromUTF8(charset)));
}

void setCanCopy(const Selection::View& view, bool canCopy)
{
    // The generic lambda is compiled for every alternative of View, so a type added there must
    // offer setCanCopy(), and itemsForCopy() for the visit further down.
    std::visit([canCopy](const auto& v) { v->setCanCopy(canCopy); }, view);
}

} // namespace

foundation::Class* Selection::staticClass()
{
    static foundation::Class* cls
        = foundation::defineClass("DeviceSelection", uikit::UIResponder::staticClass());
    return cls;
}

const char* Selection::usage()
{
    return kUsage;
}

ErrorOr<Ref<uikit::UIResponder>> Selection::responderFromArguments(const std::vector<std::string>& words)
{
    std::vector<Item> items;
    // One flag for the whole selection: the views are made after all words are read, so --no-copy
    // counts wherever it stands.
    bool canCopy = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--no-copy") {
            canCopy = false;
            continue;
        }
        bool known = word == "--text" || word == "--web" || word == "--webarchive" || word == "--image"
            || word == "--url" || word == "--page-url" || word == "--charset";
        if (!known)
            return Error { "unknown selection option '" + word + "'; a selection is " + kUsage };
        if (i + 1 >= words.size())
            return Error { word + " needs a value; a selection is " + kUsage };
        // The next word is the value whatever it looks like: `--text --no-copy` selects the text
        // "--no-copy" and leaves copying on.
        const std::string& value = words[++i];
        if (word == "--page-url" || word == "--charset") {
            // Only the latest item can take these two, so `--web a.html --text x --charset UTF-8`
            // is refused: the last item is then the text.
            if (items.empty() || items.back().kind != "--web")
                return Error { word + " belongs after --web FILE.html" };
            auto& slot = word == "--page-url" ? items.back().pageURL : items.back().charset;
            if (slot)
                return Error { word + " given twice for --web " + items.back().value };
            slot = value;
            continue;
        }
        items.push_back({ word, value, std::nullopt, std::nullopt });
    }
    // Also reached by --no-copy alone, which makes no item.
    if (items.empty())
        return Error { "a selection is needed: " + std::string(kUsage) };

    std::vector<View> views;
    for (const Item& item : items) {
        // This can be judged only after the loop, because the address follows its --web word.
        if (item.kind == "--web" && !item.pageURL)
            return Error { "--web " + item.value
                + " needs --page-url URL (the address the page was loaded from)" };
        auto view = makeView(item);
        if (!view)
            return view.error();
        setCanCopy(*view, canCopy);
        views.push_back(std::move(*view));
    }
    // std::visit needs one return type for all alternatives, hence the explicit conversion to the
    // base class reference.
    if (views.size() == 1)
        return std::visit([](const auto& v) { return Ref<uikit::UIResponder>(v); }, views.front());
    return Ref<uikit::UIResponder>(selectionWithViews(std::move(views), canCopy));
}

Ref<Selection> Selection::selectionWithViews(std::vector<View> views, bool canCopy)
{
    auto selection = objc::alloc<Selection>(staticClass());
    selection->m_views = std::move(views);
    selection->m_canCopy = canCopy;
    return selection;
}

// Each view may add any number of items; those of the first view come first.
std::vector<uikit::PasteboardItem> Selection::itemsForCopy() const
{
    std::vector<uikit::PasteboardItem> items;
    for (const View& view : m_views) {
        auto viewItems = std::visit([](const auto& v) { return v->itemsForCopy(); }, view);
        items.insert(items.end(), viewItems.begin(), viewItems.end());
    }
    return items;
}

void Selection::copy(const objc::id&)
{
    // The joined list goes over in a single setItems() call. When copying is off, the pasteboard
    // is left as it was.
    if (m_canCopy)
        uikit::UIPasteboard::generalPasteboard()->setItems(itemsForCopy());
}

bool Selection::canPerformAction(foundation::SEL action, const objc::id& sender) const
{
    // Answers from the same flag that copy() tests, so what is offered and what is done agree.
    if (action == objc::sel_registerName("copy:"))
        return m_canCopy;
    return UIResponder::canPerformAction(action, sender);
}

} // namespace device

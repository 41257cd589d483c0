#include "platform/foundation/NSURL.h"

#include "platform/foundation/internal/LazyLibrary.h"

#include <cctype>
#include <optional>
#include <string>
#include <uriparser/Uri.h>
#include <utility>

namespace foundation {

namespace {

// liburiparser is opened on the first address a process parses: one that parses none (an
// app showing text, the vellora command) does not map it. Without it no address parses.
struct UriParserFunctions {
    decltype(&::uriParseSingleUriExA) parseSingleUriEx = nullptr;
    decltype(&::uriFreeUriMembersA) freeUriMembers = nullptr;
    decltype(&::uriAddBaseUriExA) addBaseUriEx = nullptr;
    decltype(&::uriToStringCharsRequiredA) toStringCharsRequired = nullptr;
    decltype(&::uriToStringA) toString = nullptr;
    bool loaded = false;
};

const UriParserFunctions& uriparser()
{
    static const UriParserFunctions s_functions = [] {
        static LazyLibrary s_library("liburiparser.so.1");
        UriParserFunctions functions;
        bool loaded = true;
        loaded &= s_library.resolve(functions.parseSingleUriEx, "uriParseSingleUriExA");
        loaded &= s_library.resolve(functions.freeUriMembers, "uriFreeUriMembersA");
        loaded &= s_library.resolve(functions.addBaseUriEx, "uriAddBaseUriExA");
        loaded &= s_library.resolve(functions.toStringCharsRequired, "uriToStringCharsRequiredA");
        loaded &= s_library.resolve(functions.toString, "uriToStringA");
        functions.loaded = loaded;
        return functions;
    }();
    return s_functions;
}

// A parsed URI that frees itself. It keeps the text: the parse points into it.
class ParsedUri {
public:
    explicit ParsedUri(std::string text)
        : m_text(std::move(text))
    {
        if (!uriparser().loaded)
            return;
        const char* errorPos = nullptr;
        m_ok = uriparser().parseSingleUriEx(&m_uri, m_text.data(), m_text.data() + m_text.size(), &errorPos)
            == URI_SUCCESS;
    }
    ~ParsedUri()
    {
        if (uriparser().loaded)
            uriparser().freeUriMembers(&m_uri);
    }
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;

    bool ok() const { return m_ok; }
    UriUriA* get() { return &m_uri; }

private:
    std::string m_text;
    UriUriA m_uri {};
    bool m_ok = false;
};

std::string rangeText(const UriTextRangeA& range)
{
    if (!range.first || !range.afterLast)
        return {};
    return std::string(range.first, range.afterLast);
}

// The text of `uri`, its host as it was written. The library writes an IPv6 host from its
// parsed bytes, in full ("[2001:0db8:0000:…]"); handing it the host's own text as an
// address literal of unknown form instead makes it write that text between the brackets.
std::optional<std::string> uriToString(UriUriA* uri)
{
    UriIp6* ip6 = std::exchange(uri->hostData.ip6, nullptr);
    const UriTextRangeA ipFuture = uri->hostData.ipFuture;
    if (ip6)
        uri->hostData.ipFuture = uri->hostText;
    std::optional<std::string> result;
    int charsRequired = 0;
    if (uriparser().toStringCharsRequired(uri, &charsRequired) == URI_SUCCESS) {
        std::string text(std::size_t(charsRequired) + 1, '\0');
        if (uriparser().toString(text.data(), uri, charsRequired + 1, nullptr) == URI_SUCCESS) {
            text.resize(std::size_t(charsRequired));
            result = std::move(text);
        }
    }
    uri->hostData.ip6 = ip6; // the URI's owner frees it
    uri->hostData.ipFuture = ipFuture;
    return result;
}

// RFC 3986 section 5.2 resolution; none when the base has no scheme.
std::optional<std::string> resolve(const std::string& reference, const std::string& base)
{
    ParsedUri parsedReference(reference);
    ParsedUri parsedBase(base);
    if (!parsedReference.ok() || !parsedBase.ok())
        return std::nullopt;
    UriUriA resolved {};
    std::optional<std::string> result;
    if (uriparser().addBaseUriEx(&resolved, parsedReference.get(), parsedBase.get(), URI_RESOLVE_STRICTLY)
        == URI_SUCCESS)
        result = uriToString(&resolved);
    uriparser().freeUriMembers(&resolved);
    return result;
}

bool equalsIgnoringASCIICase(const std::string& a, const char* b)
{
    std::string_view other(b);
    if (a.size() != other.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i]))
            != std::tolower(static_cast<unsigned char>(other[i])))
            return false;
    }
    return true;
}

} // namespace

Class* NSURL::staticClass()
{
    static Class* cls = defineClass("NSURL", NSObject::staticClass());
    return cls;
}

NSURL::NSURL(NSString string, Ref<NSURL> baseURL, NSString absolute)
    : m_string(std::move(string))
    , m_baseURL(std::move(baseURL))
    , m_absoluteString(std::move(absolute))
{
}

Ref<NSURL> NSURL::URLWithString(const NSString& string)
{
    if (string.isEmpty())
        return nullptr;
    if (!ParsedUri(string.UTF8String()).ok())
        return nullptr;
    return objc::alloc<NSURL>(staticClass(), string, nullptr, string);
}

Ref<NSURL> NSURL::URLWithStringRelativeToURL(const NSString& string, const Ref<NSURL>& baseURL)
{
    if (!baseURL)
        return URLWithString(string);
    std::string reference = string.UTF8String();
    if (!ParsedUri(reference).ok())
        return nullptr;
    // A base that is not absolute leaves the reference as its own absolute form.
    auto resolved = resolve(reference, baseURL->absoluteString().UTF8String());
    NSString absolute = resolved ? NSString::fromUTF8(*resolved) : string;
    return objc::alloc<NSURL>(staticClass(), string, baseURL, absolute);
}

Ref<NSURL> NSURL::absoluteURL() const
{
    return objc::alloc<NSURL>(staticClass(), m_absoluteString, nullptr, m_absoluteString);
}

NSString NSURL::absoluteString() const
{
    return m_absoluteString;
}

NSString NSURL::scheme() const
{
    ParsedUri uri(m_absoluteString.UTF8String());
    if (!uri.ok())
        return {};
    return NSString::fromUTF8(rangeText(uri.get()->scheme));
}

bool NSURL::isFileURL() const
{
    return equalsIgnoringASCIICase(scheme().UTF8String(), "file");
}

bool NSURL::isFileReferenceURL() const
{
    if (!isFileURL())
        return false;
    ParsedUri uri(m_absoluteString.UTF8String());
    if (!uri.ok())
        return false;
    UriUriA* parsed = uri.get();
    std::string path;
    if (parsed->absolutePath || parsed->hostText.first)
        path = "/";
    for (UriPathSegmentA* segment = parsed->pathHead; segment; segment = segment->next) {
        path += rangeText(segment->text);
        if (segment->next)
            path += "/";
    }
    return path.starts_with("/.file/id=");
}

} // namespace foundation

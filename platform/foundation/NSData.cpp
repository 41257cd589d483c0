#include "platform/foundation/NSData.h"

#include "platform/foundation/NSURLError.h"
#include "platform/foundation/internal/FetchSettings.h"
#include "platform/foundation/internal/HTTPFetch.h"
#include "platform/foundation/internal/LazyLibrary.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>

namespace foundation {

namespace {

constexpr double kDefaultTimeoutSeconds = 60;
constexpr std::size_t kDefaultMaximumResponseLength = std::size_t(256) << 20;

std::atomic<double> s_timeoutSeconds { kDefaultTimeoutSeconds };
std::atomic<std::size_t> s_maximumResponseLength { kDefaultMaximumResponseLength };
std::function<void(const FetchReport&)> s_fetchObserver;

struct FetchEntry {
    HTTPFetchFunction* function = nullptr;
    std::string error;
};

const FetchEntry& fetchEntry()
{
    // The transfer object is loaded on the first fetch and stays for the life of the process.
    static const FetchEntry s_entry = [] {
        static LazyLibrary s_object(LazyLibrary::besidePlatform("libplatform-fetch.so"));
        FetchEntry entry;
        if (!s_object.resolve(entry.function, kHTTPFetchEntryPoint))
            entry.error = "cannot start a fetch: " + s_object.error();
        return entry;
    }();
    return s_entry;
}

bool isHTTPScheme(const NSString& scheme)
{
    std::string text = scheme.UTF8String();
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char can hold.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text == "http" || text == "https";
}

struct Fetched {
    std::optional<Bytes> body;
    std::string error;
    long code = 0;
    bool timedOut = false;
};

Fetched fetchBounded(const NSURL& url, std::size_t maximumLength)
{
    Ref<NSURL> absolute = url.absoluteURL();
    if (!isHTTPScheme(absolute->scheme()))
        return { std::nullopt, "unsupported URL: " + absolute->absoluteString().UTF8String(),
            NSURLErrorUnsupportedURL };
    const FetchEntry& entry = fetchEntry();
    if (!entry.function)
        return { std::nullopt, entry.error, NSURLErrorUnknown };

    HTTPFetchRequest request;
    request.address = absolute->absoluteString().UTF8String();
    request.maximumLength = std::min(maximumLength, FetchSettings::maximumResponseLength());
    request.timeoutMilliseconds = long(FetchSettings::timeoutInterval() * 1000);
    HTTPFetchResponse response;
    entry.function(request, response);
    if (response.error.empty())
        return { std::move(response.body), {}, 0, false };
    long code = response.tooLong ? NSURLErrorDataLengthExceedsMaximum
        : response.timedOut      ? NSURLErrorTimedOut
                                 : NSURLErrorBadServerResponse;
    return { std::nullopt, std::move(response.error), code, response.timedOut };
}

// The fetch, told to the observer as it starts and as it ends when one listens.
Fetched observedFetch(const NSURL& url, std::size_t maximumLength)
{
    if (!s_fetchObserver)
        return fetchBounded(url, maximumLength);
    FetchReport report;
    report.address = url.absoluteURL()->absoluteString().UTF8String();
    s_fetchObserver(report);
    Fetched fetched = fetchBounded(url, maximumLength);
    report.done = true;
    report.bytes = fetched.body ? fetched.body->size() : 0;
    report.error = fetched.error;
    report.timedOut = fetched.timedOut;
    s_fetchObserver(report);
    return fetched;
}

} // namespace

double FetchSettings::timeoutInterval()
{
    return s_timeoutSeconds.load();
}

void FetchSettings::setTimeoutInterval(double seconds)
{
    s_timeoutSeconds = seconds > 0 ? seconds : kDefaultTimeoutSeconds;
}

std::size_t FetchSettings::maximumResponseLength()
{
    return s_maximumResponseLength.load();
}

void FetchSettings::setMaximumResponseLength(std::size_t bytes)
{
    s_maximumResponseLength = bytes > 0 ? bytes : kDefaultMaximumResponseLength;
}

void FetchSettings::setObserver(std::function<void(const FetchReport&)> observer)
{
    s_fetchObserver = std::move(observer);
}

std::optional<Bytes> NSData::dataWithContentsOfURL(
    const NSURL& url, NSDataReadingOptions options, Ref<NSError>* error)
{
    return dataWithContentsOfURL(url, options, FetchSettings::maximumResponseLength(), error);
}

std::optional<Bytes> NSData::dataWithContentsOfURL(
    const NSURL& url, NSDataReadingOptions, std::size_t maximumLength, Ref<NSError>* error)
{
    Fetched fetched = observedFetch(url, maximumLength);
    if (!fetched.body && error)
        *error = NSError::errorWithDescription(NSString::fromUTF8(fetched.error), fetched.code);
    return std::move(fetched.body);
}

} // namespace foundation

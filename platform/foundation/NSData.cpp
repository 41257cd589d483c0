#include "platform/foundation/NSData.h"

#include "platform/foundation/HTTPFetch.h"
#include "platform/foundation/LazyLibrary.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

namespace foundation {

namespace {

constexpr double kDefaultTimeoutSeconds = 60;
constexpr std::size_t kDefaultMaximumResponseLength = std::size_t(256) << 20;

std::atomic<double> s_timeoutSeconds { kDefaultTimeoutSeconds };
std::atomic<std::size_t> s_maximumResponseLength { kDefaultMaximumResponseLength };
std::function<void(const NSData::FetchReport&)> s_fetchObserver;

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
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text == "http" || text == "https";
}

} // namespace

double NSData::defaultTimeoutInterval()
{
    return s_timeoutSeconds.load();
}

void NSData::setDefaultTimeoutIntervalForTesting(double seconds)
{
    s_timeoutSeconds = seconds > 0 ? seconds : kDefaultTimeoutSeconds;
}

std::size_t NSData::maximumResponseLength()
{
    return s_maximumResponseLength.load();
}

void NSData::setMaximumResponseLengthForTesting(std::size_t bytes)
{
    s_maximumResponseLength = bytes > 0 ? bytes : kDefaultMaximumResponseLength;
}

ErrorOr<Bytes> NSData::dataWithContentsOfURL(const NSURL& url, NSDataReadingOptions options)
{
    return dataWithContentsOfURL(url, options, maximumResponseLength()).body;
}

void NSData::setFetchObserver(std::function<void(const FetchReport&)> observer)
{
    s_fetchObserver = std::move(observer);
}

namespace {

NSData::BoundedFetch fetchBounded(const NSURL& url, std::size_t maximumLength, bool& timedOut);

} // namespace

NSData::BoundedFetch NSData::dataWithContentsOfURL(
    const NSURL& url, NSDataReadingOptions, std::size_t maximumLength)
{
    bool timedOut = false;
    if (!s_fetchObserver)
        return fetchBounded(url, maximumLength, timedOut);
    FetchReport report;
    report.address = url.absoluteURL()->absoluteString().UTF8String();
    s_fetchObserver(report);
    BoundedFetch fetch = fetchBounded(url, maximumLength, timedOut);
    report.done = true;
    report.bytes = fetch.body ? fetch.body->size() : 0;
    report.error = fetch.body ? std::string() : fetch.body.error().message;
    report.timedOut = timedOut;
    s_fetchObserver(report);
    return fetch;
}

namespace {

NSData::BoundedFetch fetchBounded(const NSURL& url, std::size_t maximumLength, bool& timedOut)
{
    Ref<NSURL> absolute = url.absoluteURL();
    if (!isHTTPScheme(absolute->scheme()))
        return { Error { "unsupported URL: " + absolute->absoluteString().UTF8String() } };
    const FetchEntry& entry = fetchEntry();
    if (!entry.function)
        return { Error { entry.error } };

    HTTPFetchRequest request;
    request.address = absolute->absoluteString().UTF8String();
    request.maximumLength = std::min(maximumLength, NSData::maximumResponseLength());
    request.timeoutMilliseconds = long(NSData::defaultTimeoutInterval() * 1000);
    HTTPFetchResponse response;
    entry.function(request, response);
    timedOut = response.timedOut;
    if (!response.error.empty())
        return { Error { std::move(response.error) }, response.tooLong };
    return { std::move(response.body) };
}

} // namespace

} // namespace foundation

#include "platform/foundation/NSData.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <curl/curl.h>
#include <memory>
#include <string>

namespace foundation {

namespace {

constexpr double kDefaultTimeoutSeconds = 60;
constexpr std::size_t kDefaultMaximumResponseLength = std::size_t(256) << 20;
constexpr long kMaximumRedirects = 10;

std::atomic<double> s_timeoutSeconds { kDefaultTimeoutSeconds };
std::atomic<std::size_t> s_maximumResponseLength { kDefaultMaximumResponseLength };
std::function<void(const NSData::FetchReport&)> s_fetchObserver;

void initializeCurlOnce()
{
    static const bool s_initialized = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)s_initialized;
}

struct EasyHandleCloser {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListFreer {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One handle per thread: it keeps the thread's open connections between fetches.
CURL* threadHandle()
{
    thread_local std::unique_ptr<CURL, EasyHandleCloser> t_handle;
    if (!t_handle) {
        initializeCurlOnce();
        t_handle.reset(curl_easy_init());
    } else {
        curl_easy_reset(t_handle.get()); // options only: the connection cache stays
    }
    return t_handle.get();
}

struct Body {
    CURL* handle = nullptr;
    Bytes bytes;
    std::size_t limit = 0;
    bool tooLong = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* context)
{
    auto* body = static_cast<Body*>(context);
    std::size_t length = size * count;
    if (length > body->limit - body->bytes.size()) {
        body->tooLong = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    try {
        // A body of announced length is held in one buffer of that length, not in one that
        // doubled its way up to as much again.
        curl_off_t announced = -1;
        if (body->bytes.empty()
            && curl_easy_getinfo(body->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK
            && announced > 0 && std::uint64_t(announced) <= body->limit)
            body->bytes.reserve(std::size_t(announced));
        body->bytes.insert(body->bytes.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return length;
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
    CURL* handle = threadHandle();
    if (!handle)
        return { Error { "cannot start a fetch" } };

    std::string address = absolute->absoluteString().UTF8String();
    Body body;
    body.handle = handle;
    body.limit = std::min(maximumLength, NSData::maximumResponseLength());
    char errorText[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, HeaderListFreer> headers(
        curl_slist_append(nullptr, "Cache-Control: no-cache"));
    if (!headers || !curl_slist_append(headers.get(), "Pragma: no-cache"))
        return { Error { "cannot start a fetch" } };

    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaximumRedirects);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The whole fetch, not only its idle spells, ends at the time-out: a server that
    // trickles bytes cannot hold the caller longer.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(NSData::defaultTimeoutInterval() * 1000));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(body.limit));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Vellora-Device/1.0");

    CURLcode result = curl_easy_perform(handle);
    timedOut = result == CURLE_OPERATION_TIMEDOUT;
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    if (body.tooLong || result == CURLE_FILESIZE_EXCEEDED)
        return { Error { address + ": response longer than " + std::to_string(body.limit) + " bytes" }, true };
    if (result != CURLE_OK)
        return { Error { address + ": "
            + (errorText[0] ? std::string(errorText) : curl_easy_strerror(result)) } };
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400)
        return { Error { address + ": HTTP status " + std::to_string(status) } };
    return { std::move(body.bytes) };
}

} // namespace

} // namespace foundation

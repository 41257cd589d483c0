#include "platform/foundation/internal/HTTPFetch.h"

#include <cstdint>
#include <curl/curl.h>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace foundation {

namespace {

constexpr long kMaximumRedirects = 10;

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
    std::vector<std::uint8_t>& bytes;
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

void fetch(const HTTPFetchRequest& request, HTTPFetchResponse& response)
{
    CURL* handle = threadHandle();
    if (!handle) {
        response.error = "cannot start a fetch";
        return;
    }
    Body body { handle, response.body, request.maximumLength };
    char errorText[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, HeaderListFreer> headers(
        curl_slist_append(nullptr, "Cache-Control: no-cache"));
    if (!headers || !curl_slist_append(headers.get(), "Pragma: no-cache")) {
        response.error = "cannot start a fetch";
        return;
    }

    curl_easy_setopt(handle, CURLOPT_URL, request.address.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaximumRedirects);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The whole fetch, not only its idle spells, ends at the time-out: a server that
    // trickles bytes cannot hold the caller longer.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, request.timeoutMilliseconds);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(body.limit));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Vellora-Device/1.0");

    CURLcode result = curl_easy_perform(handle);
    response.timedOut = result == CURLE_OPERATION_TIMEDOUT;
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    if (body.tooLong || result == CURLE_FILESIZE_EXCEEDED) {
        response.tooLong = true;
        response.error = request.address + ": response longer than " + std::to_string(body.limit) + " bytes";
        return;
    }
    if (result != CURLE_OK) {
        response.error
            = request.address + ": " + (errorText[0] ? std::string(errorText) : curl_easy_strerror(result));
        return;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400)
        response.error = request.address + ": HTTP status " + std::to_string(status);
}

} // namespace

} // namespace foundation

// The one symbol the object exports; checked against the type NSData calls it by.
extern "C" __attribute__((visibility("default"))) void foundationHTTPFetch(
    const foundation::HTTPFetchRequest& request, foundation::HTTPFetchResponse& response)
{
    foundation::fetch(request, response);
}
static_assert(std::is_same_v<decltype(foundationHTTPFetch), foundation::HTTPFetchFunction>);

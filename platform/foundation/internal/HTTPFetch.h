#pragma once

// The transfer behind NSData's fetch. It lives in a shared object of its own
// (libplatform-fetch.so, beside the platform library) that alone links libcurl, so a
// process maps libcurl and the many libraries it needs only when it first fetches;
// NSData loads it on that first fetch and calls its one entry point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace foundation {

struct HTTPFetchRequest {
    std::string address; // absolute, http or https
    std::size_t maximumLength = 0; // the longest body taken
    long timeoutMilliseconds = 0; // the whole transfer
};

struct HTTPFetchResponse {
    std::vector<std::uint8_t> body;
    std::string error; // empty when the body arrived
    bool tooLong = false;
    bool timedOut = false;
};

// The entry point's name and type, as NSData finds it in the loaded object.
inline constexpr const char* kHTTPFetchEntryPoint = "foundationHTTPFetch";
using HTTPFetchFunction = void(const HTTPFetchRequest& request, HTTPFetchResponse& response);

} // namespace foundation

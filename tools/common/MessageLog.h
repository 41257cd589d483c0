#pragma once

// The device's message log: every message a messaging center of the device delivered,
// one JSON line each: {"center": ..., "name": ..., "userInfo": {...}}. Byte blobs are
// shown as {"bytes": N, "sha256": "..."}, never inline. `vellora log` prints it. A
// process writes it once it observes its messaging centers' deliveries.

#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/foundation/PlistValue.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

namespace appsupport {

class MessageLog {
public:
    // Digests the caller has already (or has under way) for blobs of the value; the log
    // takes the others itself.
    using KnownDigest = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;

    // From now on, every message a center of this process delivers is appended once its
    // target has handled it; the digests of its blobs are taken beside the handler.
    static void observeDeliveries();
    // The observer that does it, for a process that watches deliveries for more than the log.
    static appsupport::CPDistributedMessagingCenter::DeliveryObserver deliveryObserver();

    // Appends one line with a single write, so lines of several processes never mix.
    static void append(const foundation::NSString& center, const foundation::NSString& name,
        const foundation::PlistValue& userInfo, const KnownDigest& known = {});
    // Every line of the log in order; a line that does not read as an entry is skipped.
    static std::vector<nlohmann::json> entries();

    static nlohmann::json jsonForValue(const foundation::PlistValue& value, const KnownDigest& known = {});

    // The blobs of `value`, in the order the log shows them.
    static std::vector<std::span<const std::uint8_t>> blobsOf(const foundation::PlistValue& value);
};

} // namespace appsupport

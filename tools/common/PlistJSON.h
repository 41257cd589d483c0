#pragma once

// Property lists shown to people and scripts as JSON (vellora's --json output, the
// message log, the screen). A byte blob is never shown inline: it becomes
// {"bytes": N, "sha256": "…"}. A date becomes {"date": seconds since 2001-01-01}.

#include "platform/foundation/PlistValue.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

namespace foundation {

// The lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

// A digest the caller already has for a blob (taken elsewhere), or nullopt to compute it.
using KnownDigest = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;

nlohmann::json jsonFromPlist(const PlistValue& value, const KnownDigest& known = {});

} // namespace foundation

#pragma once

// Property lists to and from their stored forms (XML and binary).

#include "platform/foundation/PlistValue.h"

#include <optional>
#include <span>
#include <string>

namespace foundation {

enum NSPropertyListFormat {
    NSPropertyListXMLFormat_v1_0,
    NSPropertyListBinaryFormat_v1_0,
};

class NSPropertyListSerialization {
public:
    // propertyListWithData:options:format:error: the property list in `data`, in either
    // form, told apart by the bytes; `format`, when given, is set to it. None for bytes
    // that are no property list (empty, truncated, nested deeper than 32, holding more
    // than 4 MiB of strings and data once read), with the reason in `error` when given.
    static std::optional<PlistValue> propertyListWithData(std::span<const std::uint8_t> data,
        NSPropertyListFormat* format = nullptr, std::string* error = nullptr);

    // dataWithPropertyList:format:options:error: `plist` in the form `format`; empty when
    // it cannot be written.
    static Bytes dataWithPropertyList(const PlistValue& plist, NSPropertyListFormat format);
};

} // namespace foundation

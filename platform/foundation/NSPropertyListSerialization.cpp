#include "platform/foundation/NSPropertyListSerialization.h"

#include "platform/foundation/internal/PlistIO.h"

namespace foundation {

namespace {

// The property lists that apps hand the framework are small; deeper or larger ones are
// refused before they take the memory they would unfold to.
constexpr PlistLimits kSerializationLimits { 32, std::size_t(4) << 20 };

} // namespace

std::optional<PlistValue> NSPropertyListSerialization::propertyListWithData(
    std::span<const std::uint8_t> data, NSPropertyListFormat* format, std::string* error)
{
    PlistFormat read = PlistFormat::Binary;
    auto plist = plistFromBytes(data, kSerializationLimits, &read);
    if (!plist) {
        if (error)
            *error = plist.error().message;
        return std::nullopt;
    }
    if (format)
        *format = read == PlistFormat::XML ? NSPropertyListXMLFormat_v1_0 : NSPropertyListBinaryFormat_v1_0;
    return std::move(plist).value();
}

Bytes NSPropertyListSerialization::dataWithPropertyList(const PlistValue& plist, NSPropertyListFormat format)
{
    return plistToBytes(plist, format == NSPropertyListXMLFormat_v1_0 ? PlistFormat::XML : PlistFormat::Binary);
}

} // namespace foundation

/*
 * Describes an attachment as a property list with its names, its size and a SHA-256 digest in
 * place of the bytes, so that contents can be compared without carrying them.
 */
#include "platform/messageui/MFAttachment.h"

#include "platform/foundation/PlistJSON.h"

#include <cstdint>
#include <string>

namespace messageui {

foundation::PlistValue MFAttachment::describe() const
{
    foundation::PlistValue description;
    description.setObjectForKey(u"fileName", fileName);
    description.setObjectForKey(u"type", type);
    description.setObjectForKey(u"bytes", static_cast<std::int64_t>(data.size()));
    description.setObjectForKey(u"sha256", NSString::fromUTF8(foundation::sha256Hex(data)));
    return description;
}

} // namespace messageui

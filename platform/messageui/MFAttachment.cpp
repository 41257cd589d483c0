#include "platform/messageui/MFAttachment.h"

#include <cstdint>
#include <openssl/evp.h>
#include <string>

namespace messageui {

namespace {

std::string sha256Hex(const Bytes& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

} // namespace

foundation::PlistValue MFAttachment::describe() const
{
    foundation::PlistValue description;
    description.setObjectForKey(u"fileName", fileName);
    description.setObjectForKey(u"type", type);
    description.setObjectForKey(u"bytes", static_cast<std::int64_t>(data.size()));
    description.setObjectForKey(u"sha256", NSString::fromUTF8(sha256Hex(data)));
    return description;
}

} // namespace messageui

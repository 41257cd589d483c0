/*
 * Turns the delivered dictionary into a ShareRequest with one optional field for each key.
 * fromUserInfo passes every key to the helper for its kind: a single string, a list of strings or
 * a list of data.
 */
#include "composer/ShareRequest.h"

#include "shared/Names.h"

namespace vellora::composer {

namespace {

std::optional<NSString> stringUnder(const PlistValue& userInfo, const NSString& key)
{
    if (const NSString* value = userInfo.stringForKey(key))
        return *value;
    return std::nullopt;
}

std::optional<std::vector<NSString>> stringsUnder(const PlistValue& userInfo, const NSString& key)
{
    const PlistValue::Array* list = userInfo.arrayForKey(key);
    // A missing list stays distinct from an empty one, since the mail, message and note bodies
    // write their separators for a list that is present, even with no entries.
    if (!list)
        return std::nullopt;
    std::vector<NSString> strings;
    // Skipped elements leave no gap: a string, a number and a string give two strings, and numbers
    // alone give an empty list that is present.
    for (const PlistValue& element : *list)
        if (const NSString* string = element.string())
            strings.push_back(*string);
    return strings;
}

std::optional<std::vector<SharedBytes>> blobsUnder(const PlistValue& userInfo, const NSString& key)
{
    const PlistValue::Array* list = userInfo.arrayForKey(key);
    if (!list)
        return std::nullopt;
    std::vector<SharedBytes> blobs;
    for (const PlistValue& element : *list)
        if (const SharedBytes* data = element.data())
            blobs.push_back(*data);
    return blobs;
}

} // namespace

ShareRequest ShareRequest::fromUserInfo(const PlistValue& userInfo)
{
    ShareRequest request;
    request.service = stringUnder(userInfo, key::service);
    request.text = stringUnder(userInfo, key::text);
    request.urls = stringsUnder(userInfo, key::urls);
    request.images = blobsUnder(userInfo, key::images);
    request.imageUrls = stringsUnder(userInfo, key::imageUrls);
    request.webImages = blobsUnder(userInfo, key::webImages);
    return request;
}

} // namespace vellora::composer

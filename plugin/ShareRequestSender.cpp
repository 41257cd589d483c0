#include "plugin/ShareRequestSender.h"

#include "platform/appsupport/RocketBootstrap.h"
#include "platform/objc/Runtime.h"
#include "shared/Names.h"

#include <algorithm>

namespace vellora::plugin {

namespace {

// The messaging-center class of the private AppSupport framework, looked up by name on
// first use and kept once found; while it is missing, each request looks again.
objc::Class* messagingCenterClass()
{
    static objc::Class* s_centerClass = nullptr;
    if (!s_centerClass)
        s_centerClass = objc::objc_getClass("CPDistributedMessagingCenter");
    return s_centerClass;
}

} // namespace

void sendShareRequest(foundation::PlistValue::Dictionary request)
{
    objc::Class* centerClass = messagingCenterClass();
    if (!centerClass)
        return;
    objc::id center
        = objc::msgSend<objc::id(NSString)>(centerClass, objc::sel_registerName("centerNamed:"), kCenterName);
    appsupport::rocketbootstrap_distributedmessagingcenter_apply(center);
    // One way: whether the service took it is never asked.
    objc::msgSend<bool(NSString, foundation::PlistValue)>(center,
        objc::sel_registerName("sendMessageName:userInfo:"), kPostMessageName,
        foundation::PlistValue(std::move(request)));
}

namespace {

// Marker with a length of up to eight bytes, offset and reference: what one object of a
// binary property list costs beyond its content, at most.
constexpr std::uint64_t kObjectOverhead = 1 + 9 + 8 + 8;
// "bplist00" and the trailer.
constexpr std::uint64_t kPlistFrame = 8 + 32;

// ASCII text is written a byte a character, any other as UTF-16.
std::uint64_t contentBytes(const foundation::NSString& string)
{
    const auto& units = string.units();
    bool ascii = std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit < 0x80; });
    return ascii ? units.size() : 2 * std::uint64_t(units.size());
}

std::uint64_t stringBytes(const foundation::NSString& string)
{
    return kObjectOverhead + contentBytes(string);
}

} // namespace

ShareRequestSize::ShareRequestSize(const foundation::NSString& service)
    : m_bytes(kPostMessageName.UTF8String().size() + kPlistFrame + kObjectOverhead)
{
    addEntry(key::service, service);
}

void ShareRequestSize::addEntry(const foundation::NSString& key)
{
    m_bytes += stringBytes(key) + kObjectOverhead;
}

void ShareRequestSize::addEntry(const foundation::NSString& key, const foundation::NSString& value)
{
    m_bytes += stringBytes(key) + stringBytes(value);
}

void ShareRequestSize::addString(const foundation::NSString& string)
{
    m_bytes += stringBytes(string);
}

void ShareRequestSize::addData(std::size_t length)
{
    m_bytes += kObjectOverhead + length;
}

bool ShareRequestSize::fitsString(const foundation::NSString& string) const
{
    return stringBytes(string) <= kMaxShareRequestBytes - std::min(m_bytes, kMaxShareRequestBytes);
}

std::uint64_t ShareRequestSize::roomForData() const
{
    const std::uint64_t left = kMaxShareRequestBytes - std::min(m_bytes, kMaxShareRequestBytes);
    return left > kObjectOverhead ? left - kObjectOverhead : 0;
}

} // namespace vellora::plugin

/*
 * Turns charset names into encoding numbers and decodes bytes to UTF-16 through ICU. A name is
 * reduced to ICU's canonical converter name, which takes a slot in a registry shared by the whole
 * process; the slot plus a fixed base is the CFStringEncoding, and a flag bit on top makes the
 * NSStringEncoding. Decoding strips the flag and looks the slot up again. Numbers follow the order
 * in which names are first asked for, so they hold only within one process; UTF-8 has its own
 * constants and takes no slot.
 */
#include "platform/foundation/CFStringEncoding.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unicode/ucnv.h>
#include <vector>

namespace foundation {

namespace {

// Encodings other than UTF-8 are numbered from here, one per ICU converter asked for.
constexpr CFStringEncoding kFirstRegisteredEncoding = 0x7E000000u;
// Shares no bit with the registered range, so it can be masked off again: slot 2 is 0x7E000002,
// flagged 0xFE000002.
constexpr NSStringEncoding kNSFromCFEncodingFlag = 0x80000000u;

struct Registry {
    std::mutex mutex;
    // Append only: removing or reordering entries would change the meaning of numbers already
    // handed out.
    std::vector<std::string> converterNames; // index = encoding - kFirstRegisteredEncoding
};

Registry& registry()
{
    // Never destroyed, so code running during exit can still use it.
    static Registry* s_registry = new Registry;
    return *s_registry;
}

std::optional<std::string> canonicalConverterName(const std::string& name)
{
    for (const char* standard : { "IANA", "MIME" }) {
        UErrorCode status = U_ZERO_ERROR;
        const char* canonical = ucnv_getCanonicalName(name.c_str(), standard, &status);
        if (U_SUCCESS(status) && canonical)
            return std::string(canonical);
    }
    return std::nullopt;
}

std::optional<std::string> converterNameOf(CFStringEncoding encoding)
{
    if (encoding == kCFStringEncodingUTF8)
        return std::string("UTF-8");
    if (encoding < kFirstRegisteredEncoding)
        return std::nullopt;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::size_t index = encoding - kFirstRegisteredEncoding;
    if (index >= r.converterNames.size())
        return std::nullopt;
    // A copy, since another thread's push_back may move the strings once the lock is released.
    return r.converterNames[index];
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

} // namespace

CFStringEncoding CFStringConvertIANACharSetNameToEncoding(const NSString& name)
{
    std::string text = name.UTF8String();
    // An embedded NUL would end the name early at c_str(), letting its prefix match a converter.
    if (text.empty() || text.find('\0') != std::string::npos)
        return kCFStringEncodingInvalidId;
    auto canonical = canonicalConverterName(text);
    if (!canonical)
        return kCFStringEncodingInvalidId;
    if (*canonical == "UTF-8")
        return kCFStringEncodingUTF8;
    Registry& r = registry();
    // Held over search and append, so two threads asking for one new charset get the same number.
    std::lock_guard lock(r.mutex);
    for (std::size_t i = 0; i < r.converterNames.size(); ++i) {
        if (r.converterNames[i] == *canonical)
            return kFirstRegisteredEncoding + CFStringEncoding(i);
    }
    r.converterNames.push_back(*canonical);
    return kFirstRegisteredEncoding + CFStringEncoding(r.converterNames.size() - 1);
}

NSStringEncoding CFStringConvertEncodingToNSStringEncoding(CFStringEncoding encoding)
{
    if (encoding == kCFStringEncodingUTF8)
        return NSUTF8StringEncoding;
    if (!converterNameOf(encoding))
        return 0;
    return kNSFromCFEncodingFlag | encoding;
}

std::optional<NSString> stringWithDataEncoding(std::span<const std::uint8_t> bytes, NSStringEncoding encoding)
{
    std::optional<std::string> converterName;
    if (encoding == NSUTF8StringEncoding)
        converterName = "UTF-8";
    else if ((encoding & kNSFromCFEncodingFlag) && encoding <= 0xFFFFFFFFu)
        converterName = converterNameOf(CFStringEncoding(encoding & ~kNSFromCFEncodingFlag));
    if (!converterName)
        return std::nullopt;
    if (bytes.size() > std::size_t(INT32_MAX))
        return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(converterName->c_str(), &status));
    if (U_FAILURE(status) || !converter)
        return std::nullopt;
    // Stop at the first sequence that does not decode instead of substituting it.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;

    std::u16string units(bytes.size() + 16, u'\0');
    const char* source = reinterpret_cast<const char*>(bytes.data());
    const char* sourceLimit = source + bytes.size();
    std::size_t written = 0;
    for (;;) {
        // Recomputed on each pass because resize may move the buffer; source and the converter's
        // state carry on where ICU stopped.
        UChar* targetStart = reinterpret_cast<UChar*>(units.data()) + written;
        UChar* target = targetStart;
        UChar* targetLimit = reinterpret_cast<UChar*>(units.data()) + units.size();
        status = U_ZERO_ERROR;
        // The flush argument is true, so a sequence cut off at the end of the input is an error
        // and gives nullopt.
        ucnv_toUnicode(converter.get(), &target, targetLimit, &source, sourceLimit, nullptr, true, &status);
        written += std::size_t(target - targetStart);
        if (status != U_BUFFER_OVERFLOW_ERROR)
            break;
        units.resize(units.size() * 2);
    }
    if (U_FAILURE(status))
        return std::nullopt;
    units.resize(written);
    return NSString(std::move(units));
}

} // namespace foundation

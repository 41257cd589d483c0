#include "platform/foundation/Charset.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <utility>

namespace foundation {

namespace {

struct Encoding {
    CFStringEncoding cf;
    const char* icuName; // the ICU converter that decodes it
    NSStringEncoding classicNS; // 0 when it has no classic NSStringEncoding value
};

// The encodings the platform decodes. Where several share one ICU converter, the first
// row is the one a name resolves to.
constexpr Encoding s_encodings[] = {
    { kCFStringEncodingUTF8, "UTF-8", NSUTF8StringEncoding },
    { kCFStringEncodingASCII, "US-ASCII", NSASCIIStringEncoding },
    { kCFStringEncodingISOLatin1, "ISO-8859-1", NSISOLatin1StringEncoding },
    { 0x0202, "ISO-8859-2", 9 },
    { 0x0203, "ISO-8859-3", 0 },
    { 0x0204, "ISO-8859-4", 0 },
    { 0x0205, "ISO-8859-5", 0 },
    { 0x0206, "ISO-8859-6", 0 },
    { 0x0207, "ISO-8859-7", 0 },
    { 0x0208, "ISO-8859-8", 0 },
    { 0x0209, "ISO-8859-9", 0 },
    { 0x020A, "ISO-8859-10", 0 },
    { 0x020B, "ISO-8859-11", 0 },
    { 0x020D, "ISO-8859-13", 0 },
    { 0x020E, "ISO-8859-14", 0 },
    { 0x020F, "ISO-8859-15", 0 },
    { 0x0210, "ISO-8859-16", 0 },
    { kCFStringEncodingWindowsLatin1, "windows-1252", NSWindowsCP1252StringEncoding },
    { 0x0501, "windows-1250", 15 },
    { 0x0502, "windows-1251", 11 },
    { 0x0503, "windows-1253", 13 },
    { 0x0504, "windows-1254", 14 },
    { 0x0505, "windows-1255", 0 },
    { 0x0506, "windows-1256", 0 },
    { 0x0507, "windows-1257", 0 },
    { 0x0508, "windows-1258", 0 },
    { kCFStringEncodingMacRoman, "macintosh", NSMacOSRomanStringEncoding },
    { kCFStringEncodingShiftJIS, "Shift_JIS", 0 },
    { 0x0420, "windows-31j", NSShiftJISStringEncoding },
    { 0x0920, "EUC-JP", NSJapaneseEUCStringEncoding },
    { 0x0820, "ISO-2022-JP", 21 },
    { 0x0930, "GB2312", 0 },
    { 0x0631, "GBK", 0 },
    { 0x0632, "GB18030", 0 },
    { 0x0A05, "HZ-GB-2312", 0 },
    { 0x0A03, "Big5", 0 },
    { 0x0A06, "Big5-HKSCS", 0 },
    { 0x0940, "EUC-KR", 0 },
    { 0x0422, "windows-949", 0 },
    { 0x0840, "ISO-2022-KR", 0 },
    { 0x0A02, "KOI8-R", 0 },
    { 0x0A08, "KOI8-U", 0 },
    { 0x041D, "windows-874", 0 },
    { 0x0400, "IBM437", 0 },
    { 0x0410, "IBM850", 0 },
    { 0x041B, "IBM866", 0 },
    { kCFStringEncodingUnicode, "UTF-16", NSUnicodeStringEncoding },
    { 0x10000100, "UTF-16BE", NSUTF16BigEndianStringEncoding },
    { 0x14000100, "UTF-16LE", NSUTF16LittleEndianStringEncoding },
    { 0x0C000100, "UTF-32", 0x8C000100 },
    { 0x18000100, "UTF-32BE", 0x98000100 },
    { 0x1C000100, "UTF-32LE", 0x9C000100 },
    { 0x04000100, "UTF-7", 0 },
};

// Names CoreFoundation answers to that no standard of ICU's alias table registers.
constexpr std::pair<std::string_view, CFStringEncoding> s_extraNames[] = {
    { "x-mac-roman", kCFStringEncodingMacRoman },
};

constexpr NSStringEncoding s_nsEncodingFromCFBit = 0x80000000u;

// The encoding of each ICU converter, by ICU's canonical converter name.
const std::map<std::string, CFStringEncoding>& encodingsByConverter()
{
    static const auto table = [] {
        std::map<std::string, CFStringEncoding> byConverter;
        for (auto& encoding : s_encodings) {
            UErrorCode status = U_ZERO_ERROR;
            const char* canonical = ucnv_getAlias(encoding.icuName, 0, &status);
            if (U_SUCCESS(status) && canonical)
                byConverter.emplace(canonical, encoding.cf);
        }
        return byConverter;
    }();
    return table;
}

const Encoding* encodingWithCF(CFStringEncoding cf)
{
    for (auto& encoding : s_encodings) {
        if (encoding.cf == cf)
            return &encoding;
    }
    return nullptr;
}

const Encoding* encodingWithNS(NSStringEncoding ns)
{
    for (auto& encoding : s_encodings) {
        if (encoding.classicNS ? encoding.classicNS == ns : (encoding.cf | s_nsEncodingFromCFBit) == ns)
            return &encoding;
    }
    return nullptr;
}

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

} // namespace

CFStringEncoding CFStringConvertIANACharSetNameToEncoding(const NSString& name)
{
    std::string ascii = name.UTF8String();
    if (ascii.empty() || ascii.find('\0') != std::string::npos)
        return kCFStringEncodingInvalidId;
    for (unsigned char c : ascii) {
        if (c >= 0x80)
            return kCFStringEncodingInvalidId;
    }
    // Only names some standard registers count: IANA first, then the MIME and Windows
    // names the web uses ("x-mac-roman" ...), never ICU's internal converter names.
    for (const char* standard : { "IANA", "MIME", "WINDOWS" }) {
        UErrorCode status = U_ZERO_ERROR;
        const char* canonical = ucnv_getCanonicalName(ascii.c_str(), standard, &status);
        if (U_FAILURE(status) || !canonical)
            continue;
        auto& table = encodingsByConverter();
        if (auto found = table.find(canonical); found != table.end())
            return found->second;
    }
    for (auto& [extraName, encoding] : s_extraNames) {
        if (std::equal(ascii.begin(), ascii.end(), extraName.begin(), extraName.end(),
                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return encoding;
    }
    return kCFStringEncodingInvalidId;
}

NSStringEncoding CFStringConvertEncodingToNSStringEncoding(CFStringEncoding encoding)
{
    if (encoding == kCFStringEncodingInvalidId)
        return kCFStringEncodingInvalidId;
    if (auto* known = encodingWithCF(encoding); known && known->classicNS)
        return known->classicNS;
    return encoding | s_nsEncodingFromCFBit;
}

std::optional<NSString> stringWithDataEncoding(std::span<const std::uint8_t> bytes, NSStringEncoding encoding)
{
    const Encoding* known = encodingWithNS(encoding);
    if (!known || bytes.size() > std::size_t(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(known->icuName, &status));
    if (U_FAILURE(status))
        return std::nullopt;
    // Stop at the first byte sequence that does not decode instead of substituting it.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;

    auto source = reinterpret_cast<const char*>(bytes.data());
    auto length = int32_t(bytes.size());
    int32_t needed = ucnv_toUChars(converter.get(), nullptr, 0, source, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::nullopt;
    std::u16string units(std::size_t(needed), u'\0');
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(converter.get());
    ucnv_toUChars(converter.get(), units.data(), needed, source, length, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return NSString(std::move(units));
}

} // namespace foundation

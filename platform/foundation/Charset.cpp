#include "platform/foundation/Charset.h"

#include "platform/foundation/internal/MappedBytes.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The decoded text in a buffer sized for the worst case, cut to its length. A text that
// fills less than three quarters of it (a page mostly outside ASCII) moves once into a
// buffer of its own size; any other keeps its buffer and is never copied.
std::u16string cutToLength(std::u16string units, std::size_t length)
{
    units.resize(length);
    if (length < units.capacity() - units.capacity() / 4)
        units.shrink_to_fit();
    return units;
}

// UTF-8 in one pass. Each byte gives at most one UTF-16 unit, so a buffer of one unit a
// byte always holds the text; it is sized a block at a time, just ahead of the decoding, so
// that its pages come into memory only as the text reaches them. Runs of ASCII are widened
// sixteen bytes a step where the processor has SSE2; every other character is read by
// ICU's strict UTF-8 reader, and the first ill-formed sequence (an overlong form, an
// encoded surrogate, a cut character) fails the whole text as the converter does. Where
// the bytes are a file's mapping (`mapped`), what has been decoded leaves memory as the
// text grows.
std::optional<std::u16string> decodedUTF8(std::span<const std::uint8_t> bytes, const SharedBytes* mapped)
{
    constexpr int32_t kBlockBytes = 16 * 1024;
    constexpr int32_t kReleaseBytes = 1 << 20;
    const std::uint8_t* source = bytes.data();
    const auto length = int32_t(bytes.size());
    // A block's last character may run three bytes past it: the text never outgrows this.
    std::u16string units;
    units.reserve(bytes.size() + 3);
    int32_t in = 0, released = 0;
    while (in < length) {
        const int32_t blockEnd = in + std::min(kBlockBytes, length - in);
        const std::size_t base = units.size();
        units.resize(base + std::size_t(blockEnd - in) + 3);
        char16_t* out = units.data() + base;
        std::size_t written = 0;
        while (in < blockEnd) {
#if defined(__SSE2__)
            // Sixteen units stored for at most sixteen bytes read, all within the block.
            while (blockEnd - in >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + in));
                const unsigned outside = unsigned(_mm_movemask_epi8(v));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
                const int32_t ascii = outside ? __builtin_ctz(outside) : 16;
                in += ascii;
                written += std::size_t(ascii);
                if (outside)
                    break;
            }
            if (in == blockEnd)
                break;
#endif
            if (source[in] < 0x80) {
                out[written++] = char16_t(source[in++]);
                continue;
            }
            UChar32 c;
            U8_NEXT(source, in, length, c);
            if (c < 0)
                return std::nullopt;
            U16_APPEND_UNSAFE(out, written, c);
        }
        units.resize(base + written);
        if (mapped && in - released >= kReleaseBytes) {
            releaseReadPages(*mapped, std::size_t(in));
            released = in;
        }
    }
    const std::size_t decodedLength = units.size();
    return cutToLength(std::move(units), decodedLength);
}

// Any other encoding through ICU's converter, in one pass: the buffer starts at the most
// units the bytes can give in the usual case and grows when a converter gives more.
std::optional<std::u16string> decodedWithConverter(std::span<const std::uint8_t> bytes, const char* icuName)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(icuName, &status));
    if (U_FAILURE(status))
        return std::nullopt;
    // Stop at the first byte sequence that does not decode instead of substituting it.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;

    std::u16string units(bytes.size() / std::size_t(ucnv_getMinCharSize(converter.get())) + 2, u'\0');
    auto source = reinterpret_cast<const char*>(bytes.data());
    const auto sourceLimit = source + bytes.size();
    std::size_t written = 0;
    while (true) {
        UChar* target = reinterpret_cast<UChar*>(units.data()) + written;
        status = U_ZERO_ERROR;
        ucnv_toUnicode(converter.get(), &target, reinterpret_cast<UChar*>(units.data()) + units.size(), &source,
            sourceLimit, nullptr, true, &status);
        written = std::size_t(target - reinterpret_cast<UChar*>(units.data()));
        if (status != U_BUFFER_OVERFLOW_ERROR)
            break;
        units.resize(2 * units.size());
    }
    if (U_FAILURE(status))
        return std::nullopt;
    return cutToLength(std::move(units), written);
}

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

namespace {

std::optional<NSString> decoded(std::span<const std::uint8_t> bytes, NSStringEncoding encoding, const SharedBytes* mapped)
{
    const Encoding* known = encodingWithNS(encoding);
    if (!known || bytes.size() > std::size_t(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    std::optional<std::u16string> units = known->cf == kCFStringEncodingUTF8
        ? decodedUTF8(bytes, mapped)
        : decodedWithConverter(bytes, known->icuName);
    if (!units)
        return std::nullopt;
    return NSString(std::move(*units));
}

} // namespace

std::optional<NSString> stringWithDataEncoding(std::span<const std::uint8_t> bytes, NSStringEncoding encoding)
{
    return decoded(bytes, encoding, nullptr);
}

std::optional<NSString> stringWithDataEncoding(const SharedBytes& data, NSStringEncoding encoding)
{
    return decoded(data, encoding, &data);
}

std::optional<NSString> stringWithDataEncoding(const Bytes& bytes, NSStringEncoding encoding)
{
    return decoded(bytes, encoding, nullptr);
}

} // namespace foundation

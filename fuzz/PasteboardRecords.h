#pragma once

// The input of the capture's fuzz target: what the pasteboard holds before the action is
// picked, and what the responder's copy: puts on it, as a list of records. The corpus
// maker writes seeds in the same form.
//
//   input   := limits:u8 service:u8 record*
//   record  := tag:u8 length:u16le bytes[length]   (a short last record takes what is left)
//
// Records build items one after another; a kNewItem record starts the next item, and the
// kCopy record ends the pasteboard as it was: the records after it are the copy's items.
// kWebPage bytes := charsetLength:u8 charset urlLength:u8 url mime:u8 html... and become a
// web archive through the platform's own writer, so the HTML, the charset and the page
// address are fuzzed beneath a well-formed archive; kWebArchive bytes are the archive blob
// itself. kOddValue bytes := typeLength:u8 type kind:u8 value..., a value of any kind
// under any type identifier.

#include "fuzz/Unfolding.h"
#include "platform/foundation/NSString.h"
#include "platform/foundation/PlistValue.h"
#include "platform/uikit/UIPasteboard.h"
#include "platform/webkit/WebArchive.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace vellora::fuzz {

enum RecordTag : std::uint8_t {
    kNewItem,
    kPlainText,
    kText,
    kURL,
    kPNG,
    kJPEG,
    kGIF,
    kWebArchive,
    kWebPage,
    kOddValue,
    kCopy,
    kRecordTagCount,
};

// The limits a first byte picks: its low half the image limit, its high half the link limit.
inline std::int32_t limitOfNibble(std::uint8_t nibble)
{
    static constexpr std::array<std::int32_t, 16> kLimits
        = { -1, 0, 1, 2, 3, 5, -1, 1, 2, -7, 0, 4, 10, -1, 1, 2147483647 };
    return kLimits[nibble & 15];
}

inline const std::array<foundation::NSString, 9>& fuzzServices()
{
    static const std::array<foundation::NSString, 9> kServices = { u"Twitter", u"Facebook", u"SinaWeibo",
        u"TencentWeibo", u"Mail", u"Message", u"Notes", u"Reminders", u"Tumblr" };
    return kServices;
}

struct CaptureInput {
    std::int32_t imageLimit = -1;
    std::int32_t linkLimit = -1;
    foundation::NSString service;
    std::vector<uikit::PasteboardItem> before;
    std::vector<uikit::PasteboardItem> copied;
    bool unfoldsAtLength = false; // a web archive that does (Unfolding.h)
};

// ---- Writing records (the corpus maker) ----

inline void appendRecord(foundation::Bytes& out, RecordTag tag, std::span<const std::uint8_t> bytes)
{
    std::size_t length = std::min<std::size_t>(bytes.size(), 0xFFFF);
    out.push_back(tag);
    out.push_back(std::uint8_t(length));
    out.push_back(std::uint8_t(length >> 8));
    out.insert(out.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
}

inline void appendRecord(foundation::Bytes& out, RecordTag tag, std::string_view text)
{
    appendRecord(out, tag, { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() });
}

inline foundation::Bytes webPageRecordBytes(
    std::string_view charset, std::string_view url, bool html, std::string_view page)
{
    foundation::Bytes bytes;
    bytes.push_back(std::uint8_t(charset.size()));
    bytes.insert(bytes.end(), charset.begin(), charset.end());
    bytes.push_back(std::uint8_t(url.size()));
    bytes.insert(bytes.end(), url.begin(), url.end());
    bytes.push_back(html ? 0 : 1);
    bytes.insert(bytes.end(), page.begin(), page.end());
    return bytes;
}

// ---- Reading records (the fuzz target) ----

class RecordReader {
public:
    explicit RecordReader(std::span<const std::uint8_t> bytes)
        : m_bytes(bytes)
    {
    }

    bool atEnd() const { return m_at >= m_bytes.size(); }
    std::uint8_t byte() { return atEnd() ? 0 : m_bytes[m_at++]; }
    std::span<const std::uint8_t> take(std::size_t count)
    {
        count = std::min(count, m_bytes.size() - m_at);
        auto part = m_bytes.subspan(m_at, count);
        m_at += count;
        return part;
    }
    std::span<const std::uint8_t> rest() { return take(m_bytes.size() - m_at); }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

inline foundation::NSString textOf(std::span<const std::uint8_t> bytes)
{
    return foundation::NSString::fromUTF8({ reinterpret_cast<const char*>(bytes.data()), bytes.size() });
}

inline foundation::Bytes bytesOf(std::span<const std::uint8_t> bytes)
{
    return foundation::Bytes(bytes.begin(), bytes.end());
}

inline foundation::Bytes webArchiveOfPage(std::span<const std::uint8_t> bytes)
{
    RecordReader reader(bytes);
    std::size_t charsetLength = reader.byte();
    auto charset = reader.take(charsetLength);
    std::size_t urlLength = reader.byte();
    auto url = reader.take(urlLength);
    std::uint8_t mime = reader.byte();
    webkit::WebResource page;
    page.URLString = textOf(url);
    page.MIMEType = mime % 4 == 1 ? u"text/plain" : mime % 4 == 2 ? u"TEXT/HTML" : u"text/html";
    if (mime % 8 != 7) // now and then no encoding name at all
        page.textEncodingName = textOf(charset);
    page.data = bytesOf(reader.rest());
    return webkit::WebArchive::initWithMainResource(std::move(page))->data();
}

// A value of the kind the first byte picks, made from the rest. Reals and dates are kept
// finite: a NaN is never equal to itself, and the check of the restored pasteboard compares.
inline foundation::PlistValue oddValueOf(std::span<const std::uint8_t> bytes)
{
    using foundation::PlistValue;
    RecordReader reader(bytes);
    std::uint8_t kind = reader.byte();
    auto rest = reader.rest();
    std::uint64_t number = 0;
    std::memcpy(&number, rest.data(), std::min<std::size_t>(rest.size(), 8));
    double real = double(std::int64_t(number)) / 1024.0;
    switch (kind % 8) {
    case 0:
        return PlistValue(std::int64_t(number));
    case 1:
        return PlistValue(real);
    case 2:
        return PlistValue(bool(number & 1));
    case 3:
        return PlistValue(foundation::PlistDate { std::fmod(real, 1e10) });
    case 4:
        return PlistValue(PlistValue::Array { PlistValue(textOf(rest)), PlistValue(bytesOf(rest)) });
    case 5:
        return PlistValue(PlistValue::Dictionary { { textOf(rest), PlistValue(std::int64_t(kind)) } });
    case 6:
        return PlistValue(bytesOf(rest));
    default:
        return PlistValue(textOf(rest));
    }
}

inline foundation::NSString typeOfOddValue(std::span<const std::uint8_t> type)
{
    static const std::array<foundation::NSString, 8> kKnown
        = { uikit::kUTTypeUTF8PlainText, uikit::kUTTypeText, uikit::kUTTypeURL, uikit::kUTTypePNG,
              uikit::kUTTypeJPEG, uikit::kUTTypeGIF, uikit::kWebArchivePboardType, u"public.html" };
    // A one-byte type names a known identifier, so that wrong kinds under them are common.
    if (type.size() == 1)
        return kKnown[type[0] % kKnown.size()];
    return textOf(type);
}

inline CaptureInput readCaptureInput(std::span<const std::uint8_t> bytes)
{
    CaptureInput input;
    RecordReader reader(bytes);
    std::uint8_t limits = reader.byte();
    input.imageLimit = limitOfNibble(limits & 15);
    input.linkLimit = limitOfNibble(limits >> 4);
    input.service = fuzzServices()[reader.byte() % fuzzServices().size()];

    std::vector<uikit::PasteboardItem>* items = &input.copied;
    bool sawCopy = false;
    // Records before a kCopy record describe the pasteboard as it was; without one, every
    // record is the copy's.
    for (RecordReader scan(bytes.subspan(std::min<std::size_t>(2, bytes.size()))); !scan.atEnd();) {
        std::uint8_t tag = scan.byte() % kRecordTagCount;
        std::size_t length = scan.byte();
        length |= std::size_t(scan.byte()) << 8;
        scan.take(length);
        if (tag == kCopy)
            sawCopy = true;
    }
    if (sawCopy)
        items = &input.before;

    uikit::PasteboardItem item;
    auto flush = [&] {
        if (!item.empty())
            items->push_back(std::move(item));
        item.clear();
    };
    while (!reader.atEnd()) {
        std::uint8_t tag = reader.byte() % kRecordTagCount;
        std::size_t length = reader.byte();
        length |= std::size_t(reader.byte()) << 8;
        auto record = reader.take(length);
        switch (tag) {
        case kNewItem:
            flush();
            break;
        case kPlainText:
            item[uikit::kUTTypeUTF8PlainText] = textOf(record);
            break;
        case kText:
            item[uikit::kUTTypeText] = textOf(record);
            break;
        case kURL:
            item[uikit::kUTTypeURL] = textOf(record);
            break;
        case kPNG:
            item[uikit::kUTTypePNG] = bytesOf(record);
            break;
        case kJPEG:
            item[uikit::kUTTypeJPEG] = bytesOf(record);
            break;
        case kGIF:
            item[uikit::kUTTypeGIF] = bytesOf(record);
            break;
        case kWebArchive:
            item[uikit::kWebArchivePboardType] = bytesOf(record);
            input.unfoldsAtLength = input.unfoldsAtLength || vellora::fuzz::unfoldsAtLength(record);
            break;
        case kWebPage:
            item[uikit::kWebArchivePboardType] = webArchiveOfPage(record);
            break;
        case kOddValue: {
            RecordReader odd(record);
            std::size_t typeLength = odd.byte();
            auto type = odd.take(typeLength);
            item[typeOfOddValue(type)] = oddValueOf(odd.rest());
            break;
        }
        case kCopy:
            flush();
            items = &input.copied;
            break;
        }
    }
    flush();
    return input;
}

} // namespace vellora::fuzz

// make_fuzz_corpus OUTPUT: writes the seed corpus of every fuzz target into OUTPUT/<target>/
// from fixtures it makes itself: HTML pages of the shapes real pages have, web archives
// through the platform's own writer in several charsets, PNG, JPEG and GIF images through
// their libraries, settings files, specifier lists, share requests and framed messages.
// The same build always writes the same bytes.

#include "fuzz/PasteboardRecords.h"
#include "platform/appsupport/internal/CPDistributedMessagingCenter.h"
#include "platform/appsupport/internal/MessagePayload.h"
#include "platform/foundation/internal/PlistIO.h"
#include "platform/uikit/UIImage.h"
#include "platform/webkit/WebArchive.h"
#include "tests/support/ImageFixtures.h"

#include <cstdio>
#include <fstream>
#include <gif_lib.h>
#include <iostream>
#include <png.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using foundation::Bytes;
using foundation::NSString;
using foundation::PlistFormat;
using foundation::PlistValue;
using namespace vellora::fuzz;

// The root under which both write() overloads place their files. main() sets it before the first
// seed function runs; with the path still empty, the files would land in folders under the working
// directory.
fs::path s_output;

// Creates the target's folder on first use, and create_directories accepts one that already
// exists. Opening truncates, so a second seed with the same name replaces the first. Files left by
// an earlier run under names no longer in use stay where they are.
void write(const std::string& target, const std::string& name, const Bytes& bytes)
{
    fs::path folder = s_output / target;
    fs::create_directories(folder);
    // Binary mode keeps line-end bytes inside images and property lists untouched on platforms
    // that translate them. The stream is a temporary, so it is flushed and closed at the end of
    // this statement.
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Takes page text and std::string content. A view made from a plain char pointer ends at the first
// NUL, so content with zero bytes has to come as Bytes, or as a view with an explicit length.
void write(const std::string& target, const std::string& name, std::string_view text)
{
    write(target, name, Bytes(text.begin(), text.end()));
}

Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// ---- Pages ----

// A page with what the link scan meets on real pages: absolute, relative and
// protocol-relative links, escapes the page made, character references, an empty value,
// capitals, an unquoted value, attributes that contain the attribute's name, a message-load
// address, text outside ASCII, white space inside values.
const std::string kArticlePage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Lighthouses of the North Sea</title>
<link rel="stylesheet" href="/static/site.css"></head>
<body>
<nav><a href="">This page</a> <a href="/">Home</a> <a href="/wiki/Lighthouse">Lighthouses</a>
<A HREF="https://example.org/Men%27s_shoes">Shoes</A> <a class=x href=unquoted.html>Unquoted</a></nav>
<p>The <a href="/w/index.php?title=Main_Page&amp;oldid=1">tower</a> at <a href='//cdn.example.net/map?q=a://b'>Sule
Skerry</a> was lit in 1895. See <a data-href="ignored" href="https://example.org/caf&#233;?x=&#x2F;y">caf&eacute;</a>.</p>
<p><a href="x-apple-msg-load://something">message</a> <a href=" spaced value.html ">spaced</a>
<a href="https://example.org/%E2%82%AC/euro">euro</a> <a href="https://example.org/&#128512;">smile</a></p>
<img srcset="/img/small.jpg 1x" src="/img/Skerry,_1930.jpg" alt="">
<IMG SRC="https://upload.example.org/a/a4/Lighthouse%2C_1930.jpg"><img src=""><img src='/img/quote"d.png'>
<img src="data:image/png;base64,iVBORw0KGgo="> <img src="file:///etc/passwd">
</body></html>
)html";

// Other seed functions pick pages from here by index: 0, 2, 3 and 6 are used in the capture, web
// archive and pasteboard file seeds. The index also becomes the number in the small-N.html names,
// so new pages belong at the end. The last page holds references to NUL, to a surrogate, to
// 1114112 (0x110000, one past the last Unicode code point), to an unknown name, and one without
// its semicolon.
const std::string kSmallPages[] = {
    "<a href=\"https://a.example/\">a</a><a href=\"https://a.example/\">again</a>",
    "   \n\t  ",
    "<a href=\"\"\"https://b.example/\">b</a>",
    "<img src=\"one.png\"><img alt=\"no source\"><img src=\"two.png\">",
    "<a href='https://c.example/?q=\"quoted\"'>c</a>",
    "<a href=\"https://d.example/no-closing-quote",
    "<a\nhref\n=\n\"  https://e.example/trimmed\">e</a>",
    "<abbr title=\"x\">abbr</abbr><area href=\"https://f.example/area\">",
    "<a href=\"%zz%2%41%2f%2F%25\">escapes</a>",
    "<a href=\"&amp;&lt;&gt;&quot;&#0;&#xD800;&#1114112;&unknown;&amp\">refs</a>",
};

// A hex escape in a C++ literal swallows every hex digit after it, so the character following each
// \xE9 or \xE0 must not be a digit or a letter from a to f. Here a space, a dot, a "<" or a "t"
// ends the escape.
std::string latin1Page()
{
    // "Café à Paris" and a link with a Latin-1 letter, in ISO-8859-1 bytes.
    return "<p>Caf\xE9 \xE0 Paris</p><a href=\"/caf\xE9.html\">caf\xE9</a><img src=\"/\xE9t\xE9.png\">";
}

// The second character ends in byte 0x7B, which alone is an ASCII "{". A reader that goes byte by
// byte, without knowing the charset, takes half a character for punctuation inside the link's
// value.
std::string shiftJISPage()
{
    // "日本" (Nihon) in Shift_JIS around a link.
    return "<p>\x93\xFA\x96\x7B</p><a href=\"/\x93\xFA\x96\x7B.html\">\x93\xFA\x96\x7B</a>";
}

// Widens each byte to a code unit with a zero high byte, so "a" becomes 61 00. That is right for
// ASCII input alone: the bytes of a longer UTF-8 sequence would each turn into a separate
// character.
Bytes utf16LittleEndian(std::string_view ascii)
{
    // The byte order mark U+FEFF, low byte first.
    Bytes bytes = { 0xFF, 0xFE };
    for (char c : ascii) {
        bytes.push_back(std::uint8_t(c));
        bytes.push_back(0);
    }
    return bytes;
}

// ---- Images ----

std::vector<std::uint8_t> gradient(std::uint32_t width, std::uint32_t height, int channels)
{
    // The cast comes first so that the whole product is computed in std::size_t and not in 32
    // bits.
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * channels);
    // A fixed function of the index, which keeps the corpus the same on each run. Index 1 gives
    // 37, and index 7 gives 259 + 1 = 260, which wraps to 4 in a byte.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = std::uint8_t(i * 37 + i / 5);
    return pixels;
}

// A small PNG of the colour type, depth and layout given, its bytes a pattern (palette
// entries among the four of its palette).
Bytes encodePNG(std::uint32_t width, std::uint32_t height, int colorType, int bitDepth, bool interlaced)
{
    vellora::test::PNGLayout layout { colorType, bitDepth, interlaced, {}, {} };
    // Gray and palette images keep this value: one sample per pixel.
    int channels = 1;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        layout.palette = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 9, 9, 9 } };
        // Alpha for the first two palette entries, one transparent and one half transparent. In
        // PNG, entries beyond the end of this list are opaque, so the palette mixes the three
        // cases.
        layout.transparency = { 0, 128 };
    } else if (colorType == PNG_COLOR_TYPE_RGB) {
        channels = 3;
    } else if (colorType == PNG_COLOR_TYPE_RGBA) {
        channels = 4;
    } else if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        channels = 2;
    }
    // Rounds the row up to whole bytes, since PNG rows start on a byte boundary. Nine pixels of 2
    // bits are 18 bits and take (18 + 7) / 8 = 3 bytes; three gray-alpha pixels of 16 bits are 96
    // bits and take 12.
    std::size_t rowBytes = (std::size_t(width) * channels * bitDepth + 7) / 8;
    // Asks for one channel of rowBytes width, because the pattern fills packed bytes here and not
    // samples. The buffer is then exactly rowBytes * height long, which the row slices below rely
    // on.
    auto pixels = gradient(std::uint32_t(rowBytes), height, 1);
    // Palette indices have to stay below four. At 8 bits a pixel is a whole byte and the mask 3
    // leaves 0 to 3. At 2 bits the mask 0x55 keeps the low bit of each of the four packed pixels:
    // 0x25 becomes 0x05, the indices 0, 0, 1, 1.
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        for (auto& p : pixels)
            p &= bitDepth == 8 ? 3 : 0x55;
    std::vector<std::vector<std::uint8_t>> rows(height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y].assign(pixels.begin() + std::ptrdiff_t(y * rowBytes), pixels.begin() + std::ptrdiff_t((y + 1) * rowBytes));
    return vellora::test::writePNG(layout, width, height, std::move(rows));
}

// A small JPEG of a busy picture, as the tests make them.
Bytes encodeJPEG(std::uint32_t width, std::uint32_t height, bool gray, bool progressive)
{
    vellora::test::JPEGLayout layout;
    layout.progressive = progressive;
    layout.components = gray ? 1 : 3;
    return vellora::test::pictureJPEG(width, height, layout);
}

using vellora::test::withStatedSize;

// The output callback that giflib calls for each piece of the file. UserData is the pointer given
// to EGifOpen, here the Bytes being filled. giflib takes a count other than the one asked for as a
// write error, so the full length is returned.
int gifWrite(GifFileType* gif, const GifByteType* data, int length)
{
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// Builds the file in memory in the order the format demands: version, screen and colour map, then
// for each frame an optional control block, the image description and its lines. An encoder that
// cannot be opened gives empty bytes.
Bytes encodeGIF(int width, int height, bool transparent, bool interlaced, int frames)
{
    Bytes out;
    int error = 0;
    // The encoder keeps the address of the local buffer, which must stay in place until
    // EGifCloseFile has run.
    GifFileType* gif = EGifOpen(&out, gifWrite, &error);
    if (!gif)
        return {};
    // giflib makes colour maps only in sizes that are powers of two. Four entries match the 2-bit
    // colour resolution below and the "& 3" that picks a pixel's index.
    GifColorType colors[4] = { { 0, 0, 0 }, { 255, 0, 0 }, { 0, 255, 0 }, { 255, 255, 255 } };
    ColorMapObject* map = GifMakeMapObject(4, colors);
    // Selects GIF89a, which the graphics control extension belongs to. It has to come before
    // EGifPutScreenDesc, which writes the version at the head of the file.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, width, height, 2, 0, map);
    for (int frame = 0; frame < frames; ++frame) {
        if (transparent) {
            // No disposal method, no waiting for input, a delay of 10 hundredths of a second, and
            // colour index 3, the white entry, as the transparent one.
            GraphicsControlBlock control { 0, false, 10, 3 };
            GifByteType extension[4];
            EGifGCBToExtension(&control, extension);
            // A control block applies to the image that follows it, so it goes out before the
            // image description, once per frame.
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
        }
        // A null colour map makes the frame use the one from the screen description.
        EGifPutImageDesc(gif, 0, 0, width, height, interlaced, nullptr);
        std::vector<GifPixelType> line(width);
        for (int y = 0; y < height; ++y) {
            // Diagonal stripes through the four colours. Adding the frame number shifts them by
            // one, so two frames of one file differ: pixel (0, 0) is index 0 in the first and 1 in
            // the second.
            for (int x = 0; x < width; ++x)
                line[x] = GifPixelType((x + y + frame) & 3);
            EGifPutLine(gif, line.data(), width);
        }
    }
    // Closing writes the trailer through gifWrite, so the buffer is complete only after this call.
    // It also releases the encoder.
    EGifCloseFile(gif, &error);
    // EGifPutScreenDesc took a copy of the map, so this one still belongs to the function and is
    // freed here.
    GifFreeMapObject(map);
    return out;
}

// Goes through the platform's own image encoder, unlike encodePNG. The picture is 4 by 3 with four
// bytes per pixel, 48 bytes of pattern. Embedded as the image in archives, share requests and
// pasteboard seeds too, so changing it changes those files.
Bytes rgbaPNG()
{
    auto image = uikit::UIImage::imageWithRGBA({ 4, 3 }, gradient(4, 3, 4));
    return uikit::UIImagePNGRepresentation(image).value_or(Bytes {});
}

// ---- Web archives ----

Bytes webArchive(std::string_view html, std::string_view url, std::optional<std::string_view> charset,
    bool withSubresource = false)
{
    webkit::WebResource page;
    page.URLString = NSString::fromUTF8(url);
    page.MIMEType = u"text/html";
    // Without a charset the name is left unset, which is a different case for a reader than a name
    // it doesn't know.
    if (charset)
        page.textEncodingName = NSString::fromUTF8(*charset);
    page.data = bytesOf(html);
    std::vector<webkit::WebResource> subresources;
    if (withSubresource) {
        webkit::WebResource image;
        // This is the address that "/img/Skerry,_1930.jpg" in kArticlePage resolves to on
        // example.org, so the archive holds the picture its page shows. The data and the MIME type
        // are PNG although the address ends in .jpg.
        image.URLString = u"https://example.org/img/Skerry,_1930.jpg";
        image.MIMEType = u"image/png";
        image.data = rgbaPNG();
        subresources.push_back(std::move(image));
    }
    return webkit::WebArchive::initWithMainResource(std::move(page), std::move(subresources))->data();
}

// Parses the list and writes the same value again as XML. Input that doesn't parse gives empty
// bytes.
Bytes asXML(const Bytes& binaryPlist)
{
    auto value = foundation::plistFromBytes(binaryPlist);
    return value ? foundation::plistToBytes(*value, PlistFormat::XML) : Bytes {};
}

// ---- Shared objects ----

void appendBigEndian(Bytes& out, std::uint64_t value, int bytes)
{
    // Starts at the highest byte wanted and ends at shift 0: 0x0102 in two bytes gives 01, then
    // 02. Bytes of the value above the width asked for are dropped, so the caller picks a width
    // that fits.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(value >> shift));
}

// A binary property list of `depth` arrays, each holding the next one twice, the last an
// integer: 2^depth leaves from a few hundred bytes, for readers that expand what is shared.
Bytes doublingArrays(int depth)
{
    // Written by hand because the sharing must survive. Each array takes three bytes after the
    // 8-byte signature, so array i lies at offset 8 + 3i. For depth 24 the integer is at 80 and
    // the offset table at 82, and the whole file is 82 + 25 + 32 = 139 bytes, yet it expands to
    // 16,777,216 leaves.
    Bytes out = bytesOf("bplist00");
    std::vector<std::uint64_t> offsets;
    for (int i = 0; i < depth; ++i) {
        offsets.push_back(out.size());
        // 0xA2 marks an array of two elements, and both references name the next object. A
        // reference is one byte, so depth can be at most 255 before i + 1 wraps round to an
        // earlier object.
        out.insert(out.end(), { 0xA2, std::uint8_t(i + 1), std::uint8_t(i + 1) });
    }
    offsets.push_back(out.size());
    // The last object, an integer one byte wide with the value 1. The array before it refers to it
    // twice, like any other next object.
    out.insert(out.end(), { 0x10, 0x01 });
    const std::uint64_t table = out.size();
    // Every object lies before the table, so if the table's own offset fits in one byte, so do all
    // the entries. Depths 24 and 40 put the table at 82 and 130 and need one byte; from depth 82,
    // where it starts at 256, two are used.
    const int offsetSize = table > 0xFF ? 2 : 1;
    for (std::uint64_t offset : offsets)
        appendBigEndian(out, offset, offsetSize);
    // The trailer is 32 bytes long and is found by counting back from the end of the file: six
    // zero bytes, two sizes of one byte each and three numbers of eight. A change in length here
    // makes the readers look in the wrong place.
    out.insert(out.end(), 6, 0);
    out.push_back(std::uint8_t(offsetSize));
    out.push_back(1); // object reference size
    // The number of objects: the arrays and the one integer, depth + 1.
    appendBigEndian(out, offsets.size(), 8);
    appendBigEndian(out, 0, 8); // the top object
    appendBigEndian(out, table, 8);
    return out;
}

// The expanded-size inputs of every reader of property lists from outside.
const int kDoublingDepths[] = { 24, 40 };

// For targets that read a bare property list. Where the target expects bytes in front of the list,
// as in the capture and messaging seeds, those functions loop over kDoublingDepths themselves and
// add them.
void writeDoublingArrays(const std::string& target, const std::string& suffix = "bplist")
{
    for (int depth : kDoublingDepths)
        write(target, "doubling-arrays-" + std::to_string(depth) + "." + suffix, doublingArrays(depth));
}

// ---- Targets ----

void linkScanSeeds()
{
    // A leading byte tells the two forms of input apart: 0 before UTF-8 text, 1 before UTF-16 code
    // units. It goes in front of the page and isn't part of it.
    auto utf8 = [](std::string_view page) {
        Bytes bytes = { 0 };
        bytes.insert(bytes.end(), page.begin(), page.end());
        return bytes;
    };
    write("link_scan", "article.html", utf8(kArticlePage));
    int n = 0;
    for (const auto& page : kSmallPages)
        write("link_scan", "small-" + std::to_string(n++) + ".html", utf8(page));
    // The same page as UTF-16 code units, and one with a lone surrogate in a value.
    Bytes units = { 1 };
    // Goes through NSString to get real code units. The two pushes below store each one low byte
    // first, so "<" becomes 3C 00.
    const NSString page = NSString::fromUTF8(kSmallPages[0]);
    for (char16_t unit : page.units()) {
        units.push_back(std::uint8_t(unit));
        units.push_back(std::uint8_t(unit >> 8));
    }
    write("link_scan", "utf16.bin", units);
    Bytes lone = { 1 };
    const std::u16string loneSurrogate = std::u16string(u"<a href=\"x") + char16_t(0xD800) + u"y\">";
    for (char16_t unit : loneSurrogate) {
        lone.push_back(std::uint8_t(unit));
        lone.push_back(std::uint8_t(unit >> 8));
    }
    write("link_scan", "lone-surrogate.bin", lone);
}

void imageSeeds()
{
    write("image_decode", "rgba.png", rgbaPNG());
    // At 7 by 5 each of the seven interlacing passes still holds at least one pixel.
    write("image_decode", "rgb-interlaced.png", encodePNG(7, 5, PNG_COLOR_TYPE_RGB, 8, true));
    write("image_decode", "palette.png", encodePNG(5, 4, PNG_COLOR_TYPE_PALETTE, 8, false));
    // A row is 18 bits in three bytes, which leaves six bits of padding at the end. The 1-bit
    // image below also has six, with 10 bits in two bytes.
    write("image_decode", "palette-2bit.png", encodePNG(9, 3, PNG_COLOR_TYPE_PALETTE, 2, false));
    write("image_decode", "gray-1bit.png", encodePNG(10, 2, PNG_COLOR_TYPE_GRAY, 1, false));
    write("image_decode", "gray-alpha-16bit.png", encodePNG(3, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false));
    // Interlaced and only 2 by 2, so passes 2 to 5 are empty, as they start at column or row 2 or
    // 4. Only passes 1, 6 and 7 carry pixels.
    write("image_decode", "rgba-16bit.png", encodePNG(2, 2, PNG_COLOR_TYPE_RGBA, 16, true));
    write("image_decode", "color.jpg", encodeJPEG(16, 9, false, false));
    write("image_decode", "gray.jpg", encodeJPEG(8, 8, true, false));
    // Neither 17 nor 11 is a multiple of 8, so the picture ends inside its last blocks on both
    // sides, while the gray one above is exactly one block.
    write("image_decode", "progressive.jpg", encodeJPEG(17, 11, false, true));
    write("image_decode", "plain.gif", encodeGIF(6, 4, false, false, 1));
    // Nine rows give the first interlacing pass two rows, 0 and 8, and the other three passes one,
    // two and four.
    write("image_decode", "transparent-interlaced.gif", encodeGIF(9, 9, true, true, 1));
    write("image_decode", "two-frames.gif", encodeGIF(4, 4, true, false, 2));
    // Damaged files the decoder once filled out in full: the frame states 10^8 pixels over
    // a kilobyte of data, or the file is cut short.
    write("image_decode", "huge-frame-baseline.jpg",
        withStatedSize(encodeJPEG(17, 11, false, false), 16384, 6103));
    // The stated size is 99,991,552 pixels, just under 10^8, while the compressed data describes
    // 17 by 11. Using the same numbers as the baseline file leaves the coding mode as the only
    // difference.
    write("image_decode", "huge-frame-progressive.jpg",
        withStatedSize(encodeJPEG(17, 11, false, true), 16384, 6103));
    // Dropping the second half takes the end-of-image marker with it, so the data simply stops.
    Bytes cut = encodeJPEG(64, 48, false, false);
    cut.resize(cut.size() / 2);
    write("image_decode", "cut-short.jpg", cut);
}

// The ordinary settings, with one flag per service under keys such as AMPluginEnabled-VLTwitter.
// settingsSeeds() writes them as they are and then again with some values swapped for odd ones.
PlistValue allSettings()
{
    PlistValue settings;
    for (const char* service :
        { "Twitter", "Facebook", "SinaWeibo", "TencentWeibo", "Mail", "Messages", "Notes", "Reminders" })
        settings.setObjectForKey(
            NSString::fromUTF8(std::string("AMPluginEnabled-VL") + service), PlistValue(true));
    settings.setObjectForKey(u"VelloraImages", PlistValue(3));
    // A negative integer takes eight bytes in the binary format where the 3 above takes one, so
    // the two settings go through different widths.
    settings.setObjectForKey(u"VelloraURLs", PlistValue(-1));
    return settings;
}

void settingsSeeds()
{
    PlistValue settings = allSettings();
    write("settings_reader", "all-keys.xml", foundation::plistToBytes(settings, PlistFormat::XML));
    write("settings_reader", "all-keys.bplist", foundation::plistToBytes(settings, PlistFormat::Binary));

    // Starts from the ordinary settings, so the flags not overwritten below stay valid and one
    // file mixes good and odd values. The flags get text, a real zero and the integer 2 in place
    // of booleans.
    PlistValue odd = settings;
    odd.setObjectForKey(u"AMPluginEnabled-VLTwitter", PlistValue(NSString(u"NO")));
    odd.setObjectForKey(u"AMPluginEnabled-VLMail", PlistValue(0.0));
    odd.setObjectForKey(u"AMPluginEnabled-VLNotes", PlistValue(std::int64_t(2)));
    // 2^40 has no bits set in its low 32, so a reader that narrows it to 32 bits would see 0
    // rather than a large number.
    odd.setObjectForKey(u"VelloraImages", PlistValue(std::int64_t(1) << 40));
    odd.setObjectForKey(u"VelloraURLs", PlistValue(2.75));
    // A key outside the ordinary set, holding an array, a date and raw data, kinds that no other
    // entry of these settings has.
    odd.setObjectForKey(u"AMHostNested",
        PlistValue(PlistValue::Dictionary { { u"list", PlistValue(PlistValue::Array { 1, 2.5, true }) },
            { u"when", PlistValue(foundation::PlistDate { 4e8 }) },
            { u"blob", PlistValue(Bytes { 0, 1, 2 }) } }));
    write("settings_reader", "odd-types.xml", foundation::plistToBytes(odd, PlistFormat::XML));
    write("settings_reader", "odd-types.bplist", foundation::plistToBytes(odd, PlistFormat::Binary));
    write("settings_reader", "array-root.xml",
        foundation::plistToBytes(PlistValue(PlistValue::Array { 1, 2 }), PlistFormat::XML));
    write("settings_reader", "empty.bplist", foundation::plistToBytes(PlistValue(), PlistFormat::Binary));
    writeDoublingArrays("settings_reader");
}

void specifierSeeds()
{
    // The one seed taken from the source tree: the bundle's real list, found through the directory
    // compiled into the program.
    std::ifstream in(
        fs::path(VELLORA_SOURCE_DIR) / "resources/Vellora.bundle/Vellora.plist", std::ios::binary);
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration. A file that failed to open yields no characters, so the check for an empty
    // string covers a missing file as well as an empty one.
    std::string list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (list.empty()) {
        std::cerr << "make_fuzz_corpus: cannot read the bundle's specifier list\n";
        // Stops the whole program, so a failure here can't pass unnoticed as a smaller corpus.
        // Seeds written before this function ran stay on disk.
        std::exit(1);
    }
    write("specifier_loader", "Vellora.plist", list);
    // The same list in binary form. One that doesn't parse still leaves the raw file above as a
    // seed.
    auto parsed = foundation::plistFromBytes(bytesOf(list));
    if (parsed)
        write("specifier_loader", "Vellora.bplist", foundation::plistToBytes(*parsed, PlistFormat::Binary));

    // Breaks the list one entry at a time: a string where a dictionary belongs, a group with a
    // number for its footer, a number for the cell kind, and a text cell whose isNumeric is text
    // and whose default is an array.
    PlistValue odd;
    odd.setObjectForKey(u"items",
        PlistValue(PlistValue::Array { PlistValue(NSString(u"not a dictionary")),
            PlistValue(PlistValue::Dictionary { { u"cell", PlistValue(NSString(u"PSGroupCell")) },
                { u"id", PlistValue(NSString(u"VelloraGroup")) }, { u"footerText", PlistValue(3) } }),
            PlistValue(PlistValue::Dictionary { { u"cell", PlistValue(7) } }),
            PlistValue(PlistValue::Dictionary { { u"cell", PlistValue(NSString(u"PSEditTextCell")) },
                { u"key", PlistValue(NSString(u"VelloraURLs")) },
                { u"isNumeric", PlistValue(NSString(u"YES")) },
                { u"default", PlistValue(PlistValue::Array {}) } }) }));
    write("specifier_loader", "odd-entries.xml", foundation::plistToBytes(odd, PlistFormat::XML));
    writeDoublingArrays("specifier_loader");
}

void captureSeeds()
{
    // Two bytes open each capture seed, and the records follow in the order they were appended. A
    // seed therefore starts from header() before any appendRecord() call.
    auto header = [](std::uint8_t limits, std::uint8_t service) { return Bytes { limits, service }; };

    Bytes text = header(0x00, 0);
    // Blanks at both ends and a line break in the middle, so trimming and the handling of several
    // lines both come into play.
    appendRecord(text, kPlainText, "  Shared words\nover two lines  ");
    write("capture_pasteboard", "text.rec", text);

    Bytes link = header(0x00, 4);
    appendRecord(link, kURL, "https://example.org/a%20b?c=d#e");
    appendRecord(link, kPlainText, "https://example.org/a%20b?c=d#e");
    // Carries no bytes of its own and only marks where the next item begins. The address and its
    // text form belong to the first item, the message-load address to the second.
    appendRecord(link, kNewItem, "");
    appendRecord(link, kURL, "x-apple-msg-load://hidden");
    write("capture_pasteboard", "links.rec", link);

    // One image per item, in the three formats, each from a different encoder.
    Bytes images = header(0x21, 5);
    appendRecord(images, kPNG, rgbaPNG());
    appendRecord(images, kNewItem, "");
    appendRecord(images, kJPEG, encodeJPEG(8, 8, false, false));
    appendRecord(images, kNewItem, "");
    appendRecord(images, kGIF, encodeGIF(4, 4, true, false, 1));
    write("capture_pasteboard", "images.rec", images);

    // The html member owns its text because several rows are built from temporaries, which would
    // be gone after the table's initialisation if only a view were kept.
    struct Page {
        const char* name;
        std::string html;
        const char* charset;
    };
    // Pairs bytes with the charset they claim. Bytes 0x80, 0x93 and 0x94 are a euro sign and curly
    // quotes in windows-1252 but control codes in ISO-8859-1, so those two rows tell the charsets
    // apart. 0xFF and 0xFE occur nowhere in valid UTF-8, which makes the last row a false claim.
    const Page pages[] = {
        { "utf-8", kArticlePage, "utf-8" },
        { "latin1", latin1Page(), "ISO-8859-1" },
        { "windows-1252", latin1Page() + "\x80\x93quoted\x94", "windows-1252" },
        { "shift-jis", shiftJISPage(), "Shift_JIS" },
        { "unknown-charset", kSmallPages[0], "x-no-such-charset" },
        { "bad-bytes", "<a href=\"/\xFF\xFE\">x</a>", "utf-8" },
    };
    for (const auto& page : pages) {
        Bytes record = header(0x00, 0);
        appendRecord(record, kPlainText, "Lighthouses of the North Sea");
        appendRecord(record, kWebPage,
            webPageRecordBytes(page.charset, "https://example.org/wiki/Lighthouse", true, page.html));
        write("capture_pasteboard", std::string("page-") + page.name + ".rec", record);
    }
    Bytes utf16 = header(0x00, 1);
    // Kept in a named variable because the view below only points into it. The view carries its
    // length explicitly, since every second byte of the text is zero and a plain C string would
    // end after three bytes.
    auto utf16Page = utf16LittleEndian(kSmallPages[3]);
    appendRecord(utf16, kWebPage,
        webPageRecordBytes("utf-16", "https://example.org/", true,
            std::string_view(reinterpret_cast<const char*>(utf16Page.data()), utf16Page.size())));
    write("capture_pasteboard", "page-utf-16.rec", utf16);

    // Whole archives as blobs: binary with a subresource, XML, and no encoding name.
    Bytes archives = header(0x33, 6);
    appendRecord(archives, kPlainText, "saved page");
    appendRecord(archives, kWebArchive, webArchive(kArticlePage, "https://example.org/", "UTF-8", true));
    appendRecord(archives, kNewItem, "");
    appendRecord(archives, kWebArchive, asXML(webArchive(kSmallPages[2], "/relative/page", "utf-8")));
    appendRecord(archives, kNewItem, "");
    appendRecord(archives, kWebArchive, webArchive(kSmallPages[0], "not a url", std::nullopt));
    write("capture_pasteboard", "archives.rec", archives);

    // The pasteboard as it was (an image and odd values), then the copy.
    Bytes restore = header(0x10, 7);
    appendRecord(restore, kPNG, rgbaPNG());
    appendRecord(restore, kOddValue, Bytes { 1, 0x42, 5, 1, 2, 3, 4, 5, 6, 7, 8 });
    appendRecord(restore, kNewItem, "");
    appendRecord(restore, kOddValue, Bytes { 10, 'c', 'o', 'm', '.', 'o', 't', 'h', 'e', 'r', 'x', 4, 'v' });
    appendRecord(restore, kCopy, "");
    appendRecord(restore, kPlainText, "copied");
    appendRecord(restore, kOddValue, Bytes { 1, 2, 0, 9, 9, 9 });
    write("capture_pasteboard", "restore.rec", restore);

    // An archive blob of shared objects, which the capture's archive reader expands.
    for (int depth : kDoublingDepths) {
        // The list is wrapped as an archive record after a plain text one, since this target reads
        // records and not a bare property list.
        Bytes doubling = header(0x00, 6);
        appendRecord(doubling, kPlainText, "shared objects");
        appendRecord(doubling, kWebArchive, doublingArrays(depth));
        write("capture_pasteboard", "archive-doubling-arrays-" + std::to_string(depth) + ".rec", doubling);
    }
}

// A complete, well-formed request with each list filled. The composer, messaging and payload seeds
// are built on it, so a change here alters the files of three targets.
PlistValue shareRequest(const NSString& service)
{
    PlistValue request;
    request.setObjectForKey(u"service", PlistValue(service));
    request.setObjectForKey(
        u"text", PlistValue(NSString(u"Lighthouses of the North Sea\nSule Skerry, 1895")));
    request.setObjectForKey(u"urls",
        PlistValue(PlistValue::Array { PlistValue(NSString(u"https://example.org/wiki/Lighthouse")),
            PlistValue(NSString(u"https://example.org/Men%27s_shoes")) }));
    request.setObjectForKey(u"images", PlistValue(PlistValue::Array { PlistValue(rgbaPNG()) }));
    request.setObjectForKey(u"imageUrls",
        PlistValue(PlistValue::Array { PlistValue(NSString(u"https://example.org/img/Skerry,_1930.jpg")) }));
    request.setObjectForKey(
        u"webImages", PlistValue(PlistValue::Array { PlistValue(encodeJPEG(8, 8, false, false)) }));
    return request;
}

void composerSeeds()
{
    for (const auto& service : fuzzServices()) {
        std::string name = service.UTF8String();
        PlistValue request = shareRequest(service);
        write("composer_request", name + ".bplist", foundation::plistToBytes(request, PlistFormat::Binary));
        write("composer_request", name + ".xml", foundation::plistToBytes(request, PlistFormat::XML));
        PlistValue plain;
        plain.setObjectForKey(u"service", PlistValue(service));
        // The text is 206 UTF-16 units but 205 characters, as the emoji at unit 200 takes two.
        // Counting units and counting characters give different lengths, and a cut after unit 201
        // would split the pair.
        plain.setObjectForKey(u"text", PlistValue(NSString(std::u16string(200, u'x') + u"\U0001F600 end")));
        write("composer_request", name + "-long-text.xml", foundation::plistToBytes(plain, PlistFormat::XML));
    }
    // Values of the wrong kind under every key, and lists with elements of the wrong kind.
    PlistValue odd;
    // The service stays an ordinary string here, while the other keys hold a number, a bare string
    // in place of a list, or lists with wrong elements. The images list ends with a real PNG after
    // the bad entry.
    odd.setObjectForKey(u"service", PlistValue(NSString(u"Mail")));
    odd.setObjectForKey(u"text", PlistValue(42));
    odd.setObjectForKey(u"urls", PlistValue(NSString(u"https://example.org/")));
    odd.setObjectForKey(
        u"images", PlistValue(PlistValue::Array { PlistValue(NSString(u"no data")), PlistValue(rgbaPNG()) }));
    odd.setObjectForKey(
        u"imageUrls", PlistValue(PlistValue::Array { PlistValue(1), PlistValue(PlistValue::Array {}) }));
    odd.setObjectForKey(u"webImages", PlistValue(Bytes { 1, 2, 3 }));
    write("composer_request", "odd-types.xml", foundation::plistToBytes(odd, PlistFormat::XML));
    // Reuses the value above: setting the two keys again replaces them and the other odd entries
    // remain. The text has markup, a character reference and Windows line ends, which matter where
    // notes are built as HTML.
    odd.setObjectForKey(u"service", PlistValue(NSString(u"Notes")));
    odd.setObjectForKey(u"text", PlistValue(NSString(u"<b>&amp;</b>\r\n\r\nline")));
    write("composer_request", "odd-notes.bplist", foundation::plistToBytes(odd, PlistFormat::Binary));
    write("composer_request", "not-a-dictionary.xml",
        foundation::plistToBytes(
            PlistValue(PlistValue::Array { PlistValue(NSString(u"Twitter")) }), PlistFormat::XML));
    writeDoublingArrays("composer_request");
}

// A dictionary with a value of every kind, and nesting.
PlistValue everyKindOfValue()
{
    // Both the messaging and the payload seeds start from this value. The first string has
    // characters outside ASCII and is stored as UTF-16 in the binary format, while the second
    // stays one byte per character, so both string forms occur.
    PlistValue kinds;
    kinds.setObjectForKey(u"string", PlistValue(NSString(u"caf\u00e9 \U0001F600")));
    kinds.setObjectForKey(u"ascii", PlistValue(NSString(u"plain")));
    kinds.setObjectForKey(u"data", PlistValue(Bytes { 0, 1, 2, 3 }));
    kinds.setObjectForKey(u"integer", PlistValue(std::int64_t(-5)));
    kinds.setObjectForKey(u"large", PlistValue(std::int64_t(1) << 40));
    kinds.setObjectForKey(u"real", PlistValue(2.5));
    kinds.setObjectForKey(u"true", PlistValue(true));
    kinds.setObjectForKey(u"date", PlistValue(foundation::PlistDate { 4.5e8 }));
    kinds.setObjectForKey(u"nested",
        PlistValue(
            PlistValue::Array { PlistValue(PlistValue::Array { PlistValue(PlistValue::Dictionary {}) }) }));
    return kinds;
}

// One message on the wire: the header, then the name, then the payload, with nothing between them.
// The header is computed from this name and this payload size, so changing either afterwards makes
// the message contradict itself.
Bytes framed(const std::string& name, const Bytes& payload)
{
    Bytes message = appsupport::CPDistributedMessagingCenter::encodeHeader(name, payload.size());
    message.insert(message.end(), name.begin(), name.end());
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

// The messaging center's seeds: a first byte 0 and the bytes on the wire, or a first byte 1
// and one message's payload, which the target frames itself.
void messagingSeeds()
{
    // Takes its bytes by value, so the insertion at the front works on a copy and the caller's
    // message can be used again. The same holds for payloadOnly below.
    auto wire = [](Bytes bytes) {
        bytes.insert(bytes.begin(), 0);
        return bytes;
    };
    auto payloadOnly = [](Bytes bytes) {
        bytes.insert(bytes.begin(), 1);
        return bytes;
    };
    const std::string post = "com.tarnwick.vellora2.post";
    Bytes request = foundation::plistToBytes(shareRequest(u"Twitter"), PlistFormat::Binary);
    write("messaging_center", "one-request.msg", wire(framed(post, request)));

    // Two messages back to back with no separator. The reader can find the start of the second
    // only from the sizes stated in the first.
    Bytes two = framed(post, request);
    Bytes second = framed(post, foundation::plistToBytes(shareRequest(u"Notes"), PlistFormat::Binary));
    two.insert(two.end(), second.begin(), second.end());
    write("messaging_center", "two-requests.msg", wire(two));

    // The message is well formed and carries a valid request; only its name differs from the one
    // used in the other seeds.
    write("messaging_center", "unregistered-name.msg", wire(framed("com.example.other", request)));
    write("messaging_center", "xml-payload.msg",
        wire(framed(post, foundation::plistToBytes(shareRequest(u"Mail"), PlistFormat::XML))));
    write("messaging_center", "array-payload.msg",
        wire(framed(
            post, foundation::plistToBytes(PlistValue(PlistValue::Array { 1 }), PlistFormat::Binary))));
    Bytes cut = framed(post, request);
    // Shortens the bytes but not the payload size that encodeHeader() worked out, so the message
    // promises more than arrives.
    cut.resize(cut.size() / 2);
    write("messaging_center", "cut-short.msg", wire(cut));
    Bytes badMagic = framed(post, request);
    // Changes the first byte of the header only; the sizes, name and payload stay right.
    badMagic[0] = 'X';
    write("messaging_center", "bad-magic.msg", wire(badMagic));

    // Payloads alone: the request as the platform's writer makes it, shared objects, every
    // kind of value, nesting.
    write("messaging_center", "payload-request.bplist", payloadOnly(request));
    PlistValue kinds = everyKindOfValue();
    write("messaging_center", "payload-kinds.bplist",
        payloadOnly(foundation::plistToBytes(kinds, PlistFormat::Binary)));
    // Stored one by one, 300 strings with their array, key and dictionary make 303 objects, more
    // than a one-byte reference can number. A writer that shares equal values instead stores the
    // text once and refers to it 300 times.
    PlistValue many;
    PlistValue::Array shared;
    for (int i = 0; i < 300; ++i)
        shared.push_back(PlistValue(NSString(u"same")));
    many.setObjectForKey(u"urls", PlistValue(shared));
    write("messaging_center", "payload-many-objects.bplist",
        payloadOnly(foundation::plistToBytes(many, PlistFormat::Binary)));
    for (int depth : kDoublingDepths)
        write("messaging_center", "payload-doubling-arrays-" + std::to_string(depth) + ".bplist",
            payloadOnly(doublingArrays(depth)));
}

// The user info as the center's own writer puts it on the wire.
Bytes wirePayload(const PlistValue& value)
{
    // A named object, so that it lives as long as the loop over its pieces. The pieces are joined
    // in the order given, and that joined run is the payload.
    appsupport::MessagePayload payload(value);
    Bytes bytes;
    for (auto piece : payload.pieces())
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

void requestPayloadSeeds()
{
    // These go in without a leading byte, unlike the messaging seeds, because here the payload is
    // the whole input.
    for (const NSString& service : { NSString(u"Twitter"), NSString(u"Notes") })
        write("request_payload", "request-" + service.UTF8String() + ".bplist", wirePayload(shareRequest(service)));
    PlistValue kinds = everyKindOfValue();
    // The shared value has only a true flag and data that isn't empty, so the opposite cases are
    // added here.
    kinds.setObjectForKey(u"false", PlistValue(false));
    kinds.setObjectForKey(u"empty", PlistValue(Bytes {}));
    write("request_payload", "kinds.bplist", wirePayload(kinds));
    // The same value through libplist's writer, which lays objects out its own way.
    write("request_payload", "kinds-libplist.bplist", foundation::plistToBytes(kinds, PlistFormat::Binary));
    writeDoublingArrays("request_payload");
}

void webArchiveSeeds()
{
    write("web_archive", "page.webarchive", webArchive(kArticlePage, "https://example.org/wiki/Lighthouse", "utf-8", true));
    write("web_archive", "page-xml.webarchive",
        asXML(webArchive(kSmallPages[0], "https://example.org/", "UTF-8")));
    write("web_archive", "no-charset.webarchive", webArchive(kSmallPages[3], "/relative/page", std::nullopt));
    write("web_archive", "latin1.webarchive", webArchive(latin1Page(), "https://example.org/caf", "ISO-8859-1"));
    write("web_archive", "shift-jis.webarchive", webArchive(shiftJISPage(), "https://example.jp/", "Shift_JIS"));
    // The page whose tag is spread over several lines. Its bytes start with a byte order mark
    // although the name "UTF-16LE" already fixes the order, so a reader meets the mark as part of
    // the text.
    auto utf16 = utf16LittleEndian(kSmallPages[6]);
    write("web_archive", "utf-16.webarchive",
        webArchive(std::string_view(reinterpret_cast<const char*>(utf16.data()), utf16.size()), "https://example.org/",
            "UTF-16LE"));

    // Keys of the wrong type, a subresource list with a stray entry, keys passed over.
    PlistValue resource;
    resource.setObjectForKey(u"WebResourceURL", PlistValue(NSString(u"https://example.org/")));
    resource.setObjectForKey(u"WebResourceMIMEType", PlistValue(NSString(u"text/html")));
    // A number where the encoding's name belongs. The address, MIME type and data around it are
    // valid, so this is the one wrong value among the keys that describe the page.
    resource.setObjectForKey(u"WebResourceTextEncodingName", PlistValue(std::int64_t(4)));
    resource.setObjectForKey(u"WebResourceData", PlistValue(bytesOf("<a href=\"/x\">x</a>")));
    resource.setObjectForKey(u"WebResourceFrameName", PlistValue(NSString(u"")));
    resource.setObjectForKey(u"WebResourceResponse", PlistValue(Bytes { 0x62, 0x70 }));
    PlistValue odd;
    odd.setObjectForKey(u"WebMainResource", resource);
    // The same resource serves as main resource and as subresource. The stray 1 stands first, so a
    // reader has to get past it to reach the good entry.
    odd.setObjectForKey(u"WebSubresources", PlistValue(PlistValue::Array { PlistValue(1), resource }));
    write("web_archive", "odd-types.webarchive", foundation::plistToBytes(odd, PlistFormat::Binary));
    writeDoublingArrays("web_archive");
}

void pasteboardFileSeeds()
{
    // Turns a list of items into the form the target reads, an array with one dictionary per item.
    // Binary is the default and one seed asks for XML.
    auto file = [](std::vector<uikit::PasteboardItem> items, PlistFormat format = PlistFormat::Binary) {
        return foundation::plistToBytes(PlistValue(PlistValue::Array(items.begin(), items.end())), format);
    };
    using uikit::PasteboardItem;
    PasteboardItem text { { uikit::kUTTypeUTF8PlainText, PlistValue(NSString(u"  Shared words\nover two lines "))} };
    PasteboardItem link { { uikit::kUTTypeURL, PlistValue(NSString(u"https://example.org/a%20b?c=d#e")) },
        { uikit::kUTTypeText, PlistValue(NSString(u"the link")) } };
    PasteboardItem image { { uikit::kUTTypePNG, PlistValue(rgbaPNG()) },
        { uikit::kUTTypeGIF, PlistValue(encodeGIF(2, 2, true, false, 1)) } };
    PasteboardItem archive { { uikit::kWebArchivePboardType,
                                 PlistValue(webArchive(kSmallPages[0], "https://example.org/", "utf-8")) },
        { uikit::kUTTypeUTF8PlainText, PlistValue(NSString(u"a")) } };
    // Each type is paired with a value of another kind: a number for an address, text for image
    // data and for an archive, a real for HTML.
    PasteboardItem odd { { uikit::kUTTypeURL, PlistValue(std::int64_t(3)) }, { uikit::kUTTypePNG, PlistValue(NSString(u"png")) },
        { uikit::kWebArchivePboardType, PlistValue(NSString(u"not data")) }, { u"public.html", PlistValue(2.5) } };
    write("pasteboard_file", "text.plist", file({ text }));
    write("pasteboard_file", "link.plist", file({ link, text }));
    write("pasteboard_file", "image.plist", file({ image }));
    // The same archive appears twice with plain text between, so the order of items and repeated
    // content are both covered.
    write("pasteboard_file", "archives.plist", file({ archive, text, archive }));
    write("pasteboard_file", "odd-values.plist", file({ odd, link }));
    write("pasteboard_file", "xml.plist", file({ link, archive }, PlistFormat::XML));
    write("pasteboard_file", "empty.plist", file({}));
    // A single item at the root with no array round it, though the item itself is valid.
    write("pasteboard_file", "not-an-array.plist", foundation::plistToBytes(PlistValue(text), PlistFormat::Binary));
    writeDoublingArrays("pasteboard_file");
}

void deviceFactsSeeds()
{
    PlistValue facts;
    facts.setObjectForKey(u"cfVersion", PlistValue(847.2));
    facts.setObjectForKey(u"screenScale", PlistValue(2.0));
    facts.setObjectForKey(u"idiom", PlistValue(NSString(u"phone")));
    facts.setObjectForKey(u"language", PlistValue(NSString(u"en")));
    facts.setObjectForKey(u"locale", PlistValue(NSString(u"en_US")));
    facts.setObjectForKey(u"clock", PlistValue(NSString(u"system")));
    facts.setObjectForKey(u"locked", PlistValue(false));
    facts.setObjectForKey(u"frontAppOrientation", PlistValue(std::int64_t(1)));
    facts.setObjectForKey(u"socialAccounts",
        PlistValue(PlistValue::Array { PlistValue(NSString(u"Twitter")), PlistValue(NSString(u"Facebook")) }));
    // Limits are kept one key per service, with the service's name after the dot. The value is
    // either a number or the word "none".
    facts.setObjectForKey(u"composerTextLimit.Twitter", PlistValue(std::int64_t(140)));
    facts.setObjectForKey(u"composerTextLimit.Facebook", PlistValue(NSString(u"none")));
    facts.setObjectForKey(u"canSendMail", PlistValue(true));
    facts.setObjectForKey(u"canSendText", PlistValue(true));
    facts.setObjectForKey(u"canSendAttachments", PlistValue(false));
    facts.setObjectForKey(u"remindersAccess", PlistValue(NSString(u"denied")));
    write("device_facts", "typical.xml", foundation::plistToBytes(facts, PlistFormat::XML));
    write("device_facts", "typical.bplist", foundation::plistToBytes(facts, PlistFormat::Binary));

    // Values as text where the setter stores numbers and flags, and out of range.
    PlistValue odd;
    // Here the number arrives as text; screenScale on the next line is an integer where the
    // typical file has a real.
    odd.setObjectForKey(u"cfVersion", PlistValue(NSString(u"1140.1")));
    odd.setObjectForKey(u"screenScale", PlistValue(std::int64_t(3)));
    odd.setObjectForKey(u"idiom", PlistValue(NSString(u"pad")));
    odd.setObjectForKey(u"clock", PlistValue(NSString(u"2014-05-01T12:00:00Z")));
    odd.setObjectForKey(u"locked", PlistValue(NSString(u"true")));
    odd.setObjectForKey(u"frontAppOrientation", PlistValue(std::int64_t(9)));
    odd.setObjectForKey(u"socialAccounts", PlistValue(PlistValue::Array { PlistValue(std::int64_t(1)) }));
    // Negative and fractional at once, so it fails as a count in two ways. The next limit is a
    // zero written as text.
    odd.setObjectForKey(u"composerTextLimit.Twitter", PlistValue(-1.5));
    odd.setObjectForKey(u"composerTextLimit.SinaWeibo", PlistValue(NSString(u"0")));
    odd.setObjectForKey(u"remindersAccess", PlistValue(NSString(u"granted")));
    odd.setObjectForKey(u"unknownFact", PlistValue(NSString(u"x")));
    write("device_facts", "odd-values.xml", foundation::plistToBytes(odd, PlistFormat::XML));
    // The typical facts, valid in themselves, one level too deep inside an array.
    write("device_facts", "array-root.bplist",
        foundation::plistToBytes(PlistValue(PlistValue::Array { facts }), PlistFormat::Binary));
    writeDoublingArrays("device_facts");
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument is accepted, and nothing is written otherwise. Status 2 means wrong
    // usage, while 1 comes from specifierSeeds() when the bundle's list can't be read.
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_corpus OUTPUT\n";
        return 2;
    }
    // Has to come before the calls below, which all write under this path. Each of them fills the
    // folder of a single target and uses nothing another one wrote, so their order is free, except
    // that specifierSeeds() may end the program and leave the later targets without seeds.
    s_output = argv[1];
    linkScanSeeds();
    imageSeeds();
    settingsSeeds();
    specifierSeeds();
    captureSeeds();
    composerSeeds();
    messagingSeeds();
    requestPayloadSeeds();
    webArchiveSeeds();
    pasteboardFileSeeds();
    deviceFactsSeeds();
    return 0;
}

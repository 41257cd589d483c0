/*
 * Builds a small web site in memory and can write its pages to disk. harbour() passes each body
 * through page(), which wraps it in a document and counts its links and images, then fills the
 * table of responses with the pages and three pictures. The pictures are painted pixel by pixel
 * from colour functions and encoded as PNG when the site is built. writePages() stores the same
 * HTML under the same paths, without the images.
 */
#include "tools/vellora/DemoSite.h"

#include "platform/uikit/UIImage.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>

namespace vellora::cli {

namespace {

using device::Error;

// Opaque: picture() adds an alpha of 255 to each pixel.
struct Colour {
    std::uint8_t r, g, b;
};

// A small picture as PNG bytes: `paint` gives the colour of each pixel.
std::string picture(
    std::uint32_t width, std::uint32_t height, const std::function<Colour(double, double)>& paint)
{
    std::vector<std::uint8_t> rgba;
    rgba.reserve(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The painter gets fractions from 0 up to but not including 1, with y growing
            // downwards: column 32 of 64 is x = 0.5. Shapes therefore keep their proportions at
            // another size.
            Colour c = paint(double(x) / width, double(y) / height);
            rgba.insert(rgba.end(), { c.r, c.g, c.b, 255 });
        }
    }
    auto png
        = uikit::UIImagePNGRepresentation(uikit::UIImage::imageWithRGBA({ width, height }, std::move(rgba)));
    // A failed encoding gives an empty string, not an error.
    return png ? std::string(png->begin(), png->end()) : std::string();
}

// Grows lighter downwards, from 120, 170, 235 at the top to 200, 230, 235 at the bottom. With y
// between 0 and 1 no channel passes 255.
Colour sky(double y)
{
    return { std::uint8_t(120 + 80 * y), std::uint8_t(170 + 60 * y), 235 };
}

Colour sea(double y)
{
    return { 20, std::uint8_t(70 + 40 * y), std::uint8_t(140 + 40 * y) };
}

// A gull: two arcs on the morning sky.
std::string gull()
{
    return picture(64, 48, [](double x, double y) {
        if (x > 0.2 && x < 0.8) {
            // t runs from 0 at a wing tip to 1 at the middle, on both sides. The sine is 0 at
            // either end and 1 halfway, so each wing starts at height 0.5, rises to 0.3 at x =
            // 0.35 or 0.65 and comes back to 0.5.
            double t = x < 0.5 ? (x - 0.2) / 0.3 : (0.8 - x) / 0.3;
            if (std::abs(y - (0.5 - 0.2 * std::sin(M_PI * t))) < 0.05)
                return Colour { 250, 250, 250 };
        }
        return sky(y);
    });
}

// A boat: a brown hull and a white sail on the sea.
std::string boat()
{
    return picture(64, 48, [](double x, double y) {
        // The hull narrows by the depth below 0.55: it spans 0.2 to 0.8 at its top edge and 0.35
        // to 0.65 at its foot.
        if (y > 0.55 && y < 0.7 && x > 0.2 + (y - 0.55) && x < 0.8 - (y - 0.55))
            return Colour { 120, 70, 30 };
        // The sail is a triangle with its upright edge at x = 0.5, from no width at y = 0.15 to
        // 0.24 at y = 0.55.
        if (y > 0.15 && y <= 0.55 && x > 0.5 && x < 0.5 + (y - 0.15) * 0.6)
            return Colour { 245, 245, 240 };
        // The water line at 0.62 lies within the hull's height, so the boat sits in the sea.
        return y > 0.62 ? sea(y) : sky(y);
    });
}

// A lighthouse: a red and white striped tower on a rock.
std::string lighthouse()
{
    return picture(48, 64, [](double x, double y) {
        if (y > 0.85)
            return Colour { 90, 90, 90 };
        // The tower widens towards its foot. It is tested before the lamp, whose colour would
        // otherwise run down its middle.
        double half = 0.08 + 0.1 * y;
        // Stripes are an eighth of the height each: y = 0.3 gives 2, white, and y = 0.4 gives 3,
        // red.
        if (std::abs(x - 0.5) < half && y > 0.15)
            return int(y * 8) % 2 ? Colour { 200, 30, 30 } : Colour { 250, 250, 250 };
        if (std::abs(x - 0.5) < 0.1 && y > 0.05)
            return Colour { 255, 220, 80 };
        return sky(y);
    });
}

// Counts plain occurrences of the text. The blank in "<a " keeps other tags that begin with an a
// out of the count.
int count(const std::string& html, const std::string& tag)
{
    int n = 0;
    for (std::size_t at = html.find(tag); at != std::string::npos; at = html.find(tag, at + 1))
        ++n;
    return n;
}

DemoSite::Page page(std::string path, std::string title, std::string body)
{
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title
        + "</title></head>\n<body>\n" + body + "</body></html>\n";
    // The html is copied, not moved, because the two counts read it afterwards. Title and path can
    // be moved, as the document is already built.
    return { std::move(path), std::move(title), html, count(html, "<a "), count(html, "<img ") };
}

} // namespace

DemoSite DemoSite::harbour()
{
    DemoSite site;
    site.pages = {
        page("/harbour/index.html", "The harbour at dawn",
            "<h1>The harbour at dawn</h1>\n"
            "<p>The fishing boats come in before six, and the gulls know it first. "
            "Fish &amp; chips on the quay from noon.</p>\n"
            "<p><img src=\"images/gull.png\" alt=\"a gull\"></p>\n"
            "<p>Read on: <a href=\"boats.html\">the boats</a>, <a href=\"lighthouse.html\">the "
            "lighthouse</a>, "
            "or the <a href=\"https://tides.example/harbour?week=1&amp;unit=m\">tide tables</a>.</p>\n"),
        page("/harbour/boats.html", "The boats",
            "<h1>The boats</h1>\n"
            "<p>Seven boats sail from here; the oldest, the <i>Marguerite</i>, was built in 1931.</p>\n"
            "<p><img src=\"images/boat.png\" alt=\"the Marguerite\"></p>\n"
            "<p><a href=\"index.html\">Back to the harbour</a> or on to <a href=\"lighthouse.html\">the "
            "lighthouse</a>.</p>\n"),
        page("/harbour/lighthouse.html", "The lighthouse",
            "<h1>The lighthouse</h1>\n"
            "<p>Its light turns every ten seconds and reaches eighteen miles out to sea.</p>\n"
            "<p><img src=\"images/lighthouse.png\" alt=\"the lighthouse\"></p>\n"
            "<p><a href=\"index.html\">Back to the harbour</a>; <a "
            "href=\"/visit/opening-hours.html\">opening "
            "hours</a>.</p>\n"),
    };
    for (const Page& page : site.pages)
        site.files[page.path] = { 200, "text/html; charset=utf-8", page.html };
    // The key must be the address that a page's relative src resolves to: images/gull.png on
    // /harbour/index.html gives /harbour/images/gull.png.
    site.files["/harbour/images/gull.png"] = { 200, "image/png", gull() };
    site.files["/harbour/images/boat.png"] = { 200, "image/png", boat() };
    site.files["/harbour/images/lighthouse.png"] = { 200, "image/png", lighthouse() };
    return site;
}

device::ErrorOr<std::vector<std::filesystem::path>> DemoSite::writePages(
    const std::filesystem::path& folder) const
{
    std::vector<std::filesystem::path> written;
    for (const Page& page : pages) {
        // The leading slash has to go: appending an absolute path to `folder` would replace the
        // folder.
        auto path = folder / page.path.substr(1);
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        std::ofstream out(path, std::ios::binary);
        // The flush brings out write errors, such as a full disk, before the file counts as
        // written. Pages written before a failure stay on disk.
        if (error || !(out << page.html) || !out.flush())
            return Error { "cannot write the demo page " + path.string() };
        written.push_back(path);
    }
    return written;
}

} // namespace vellora::cli

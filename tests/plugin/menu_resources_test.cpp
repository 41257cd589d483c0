// The menu images and titles the bundle loads once per process, seen through real `app`
// processes on devices of different screens, idioms and languages.

#include "tests/support/ScratchDevice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace {

using vellora::test::ScratchDevice;

// The menu of an app on `device` for a text selection, as the app prints it in JSON.
nlohmann::json menuOf(const ScratchDevice& device)
{
    // Every call starts a new process, so images and titles are loaded again from the device as it
    // stands. Facts and files must be changed before this call.
    auto run = vellora::test::runTool(
        "app", { "--root", device.root().string(), "menu", "--json", "--text", "hi" });
    EXPECT_EQ(run.status, 0) << run.err;
    // With exceptions turned off, bad output gives a discarded value, which is not an array. The
    // failure is then recorded, and the caller gets an empty menu instead of an exception.
    auto menu = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_TRUE(menu.is_array()) << run.out;
    return menu.is_array() ? menu : nlohmann::json::array();
}

// Joins the titles with bars, so that one comparison checks number, order and text. An entry
// without a title shows as a question mark, which tells it from an empty title.
std::string titles(const nlohmann::json& menu)
{
    std::string text;
    for (std::size_t i = 0; i < menu.size(); ++i)
        text += (i == 0 ? "" : "|") + menu[i].value("title", std::string("?"));
    return text;
}

// Tables that tell apart where each title came from.
void writeMarkedTables(const ScratchDevice& device, const std::string& language)
{
    const std::vector<std::string> keys = { "TWITTER", "FACEBOOK", "WEIBO", "TENCENT_WEIBO", "MESSAGES",
        "NOTES", "REMINDERS", "DOMAIN_MESSAGE" };
    // Every table gets all the keys, even ones it is not expected to serve. A title read from the
    // wrong table is then still found and names its source, as in `en Settings~ipad NOTES`.
    for (const std::string table : { "Settings~iphone", "Settings~ipad", "Search Results" }) {
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& key : keys)
            entries.push_back({ key, language + " " + table + " " + key });
        device.writeSettingsTable(language, table, entries);
    }
}

// Base names of the image files, in the order of the menu entries.
const char* const kImageNames[]
    = { "Twitter", "Facebook", "SinaWeibo", "TencentWeibo", "Mail", "Message", "Notes", "Reminders" };

struct Picture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> alpha; // one byte a pixel, row by row
};

// The alpha channel of an 8-bit RGBA PNG file; none for another format or a bad file.
std::optional<Picture> readRGBA(const std::filesystem::path& file)
{
    png_image image {};
    // libpng requires the version to be set, and the rest of the structure to be zero, before the
    // first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        return std::nullopt;
    if (image.format != PNG_FORMAT_RGBA) {
        // A successful begin holds memory until the read is finished, so leaving early has to free
        // it. The finishing call below frees it itself, whether it succeeds or fails.
        png_image_free(&image);
        return std::nullopt;
    }
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without gaps. The alpha bytes are therefore at 3, 7, 11
    // and so on through the whole buffer.
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return std::nullopt;
    Picture picture { image.width, image.height, {} };
    for (std::size_t i = 3; i < rgba.size(); i += 4)
        picture.alpha.push_back(rgba[i]);
    return picture;
}

// The share of pixels where one picture is mostly ink and the other mostly clear.
double shareOfDifferentPixels(const Picture& a, const Picture& b)
{
    std::size_t different = 0;
    // Values of 255 and 0 count as different, 200 and 100 do not, so soft edges weigh little. Both
    // pictures must have the same size, because `b` is read at the indexes of `a`.
    for (std::size_t i = 0; i < a.alpha.size(); ++i)
        different += std::abs(int(a.alpha[i]) - int(b.alpha[i])) > 127;
    return double(different) / double(a.alpha.size());
}

double shareOfInk(const Picture& picture)
{
    // A fully clear picture gives 0 and a fully opaque one 1, whatever their colours.
    return double(std::count_if(picture.alpha.begin(), picture.alpha.end(), [](auto a) { return a > 127; }))
        / double(picture.alpha.size());
}

} // namespace

TEST(MenuResources, EachActionHasItsOwnGlyphAtBothSizes)
{
    ScratchDevice device;
    const std::pair<const char*, unsigned> sizes[] = { { ".png", 29 }, { "@2x.png", 58 } };
    for (auto [suffix, size] : sizes) {
        std::vector<Picture> pictures;
        for (const char* name : kImageNames) {
            std::string file = std::string(name) + suffix;
            SCOPED_TRACE(file);
            auto picture = readRGBA(device.resolve("/Library/ActionMenu/Plugins/Vellora.bundle/" + file));
            // Has to stop the test, as the lines below read the picture.
            ASSERT_TRUE(picture.has_value()) << "not an 8-bit RGBA PNG";
            EXPECT_EQ(picture->width, size);
            EXPECT_EQ(picture->height, size);
            // Catches a blank or nearly blank image, which would be a valid PNG of the right size.
            EXPECT_GT(shareOfInk(*picture), 0.15);
            pictures.push_back(std::move(*picture));
        }
        // Shapes, not colours, tell the entries apart: a tenth of the pixels at least
        // is ink in one glyph and clear in the other, for every pair.
        for (std::size_t i = 0; i < pictures.size(); ++i)
            for (std::size_t j = i + 1; j < pictures.size(); ++j)
                EXPECT_GT(shareOfDifferentPixels(pictures[i], pictures[j]), 0.10)
                    << kImageNames[i] << suffix << " against " << kImageNames[j] << suffix;
    }
}

TEST(MenuResources, OnlyAScaleOfExactlyTwoTakesTheDoubleSizeImages)
{
    // A scale of 3.0 or 2.5 falls back to the 29-pixel images, so the rule is equality with two
    // and not a lower limit.
    const std::pair<const char*, unsigned> cases[]
        = { { "1.0", 29 }, { "2.0", 58 }, { "3.0", 29 }, { "2.5", 29 } };
    for (auto [scale, width] : cases) {
        SCOPED_TRACE(std::string("scale ") + scale);
        ScratchDevice device;
        device.setFact("screenScale", scale);
        auto menu = menuOf(device);
        ASSERT_EQ(menu.size(), 8u);
        for (const auto& entry : menu) {
            SCOPED_TRACE(entry.value("action", std::string()));
            ASSERT_TRUE(entry["image"].is_object());
            EXPECT_EQ(entry["image"]["width"], width);
            EXPECT_EQ(entry["image"]["height"], width);
        }
    }
}

// The idiom chooses between the phone and pad tables, and an idiom of "none" reads the phone one.
// Mail's title comes from the same third table in all three cases.
TEST(MenuResources, TitlesComeFromTheDeviceTableAndMailsFromSearchResults)
{
    const std::string phone = "en Settings~iphone ";
    const std::string pad = "en Settings~ipad ";
    const std::string mail = "en Search Results DOMAIN_MESSAGE";
    auto expected = [&](const std::string& table) {
        return table + "TWITTER|" + table + "FACEBOOK|" + table + "WEIBO|" + table + "TENCENT_WEIBO|" + mail
            + "|" + table + "MESSAGES|" + table + "NOTES|" + table + "REMINDERS";
    };
    const std::pair<const char*, std::string> cases[]
        = { { "phone", expected(phone) }, { "pad", expected(pad) }, { "none", expected(phone) } };
    for (const auto& [idiom, titleList] : cases) {
        SCOPED_TRACE(std::string("idiom ") + idiom);
        ScratchDevice device;
        device.setFact("idiom", idiom);
        // No language is set here, so the test relies on a fresh device reading the "en" tables.
        writeMarkedTables(device, "en");
        EXPECT_EQ(titles(menuOf(device)), titleList);
    }
}

TEST(MenuResources, TheDeviceLanguagePicksTheInstalledTables)
{
    // The tables are those the device already has, since nothing is written here. A title may be
    // the same in two languages, as Twitter is, so the translated ones are what show the language
    // was followed.
    const std::pair<const char*, const char*> cases[] = {
        { "en", "Twitter|Facebook|Sina Weibo|Tencent Weibo|Mail|Messages|Notes|Reminders" },
        { "de", "Twitter|Facebook|Sina Weibo|Tencent Weibo|Mail|Nachrichten|Notizen|Erinnerungen" },
        { "zh_CN", "Twitter|Facebook|新浪微博|腾讯微博|邮件|信息|备忘录|提醒事项" },
    };
    for (auto [language, titleList] : cases) {
        SCOPED_TRACE(language);
        ScratchDevice device;
        device.setFact("language", language);
        EXPECT_EQ(titles(menuOf(device)), titleList);
    }
}

TEST(MenuResources, AKeyMissingFromItsTableGivesTheKeyAndAMissingBundleNoTitles)
{
    {
        ScratchDevice device;
        // Only TWITTER is given, so the other entries show their bare keys. Mail shows
        // DOMAIN_MESSAGE because its own table is written empty.
        device.writeSettingsTable("en", "Settings~iphone", { { "TWITTER", "Tweet" } });
        device.writeSettingsTable("en", "Search Results", {});
        EXPECT_EQ(titles(menuOf(device)),
            "Tweet|FACEBOOK|WEIBO|TENCENT_WEIBO|DOMAIN_MESSAGE|MESSAGES|NOTES|REMINDERS");
    }
    {
        ScratchDevice device;
        // Takes away the bundle that holds the tables. All eight entries remain with empty titles,
        // hence seven bars and no question marks.
        std::filesystem::remove_all(device.resolve("/Applications/Preferences.app"));
        EXPECT_EQ(titles(menuOf(device)), "|||||||");
    }
}

TEST(MenuResources, BelowTheVersionGateNothingIsRegistered)
{
    ScratchDevice device;
    // The app must still succeed and print a list, as `menuOf` checks; the list is just empty.
    device.setFact("cfVersion", "793.0");
    EXPECT_EQ(menuOf(device).size(), 0u);
}

TEST(MenuResources, AnUnreadableImageLeavesItsEntryWithoutAnImage)
{
    ScratchDevice device;
    // Only the double-size file is removed, which is the one a device with no scale set uses.
    // Entry 4 is Mail, and its neighbour shows that the loss stays with one entry.
    std::filesystem::remove(device.resolve("/Library/ActionMenu/Plugins/Vellora.bundle/Mail@2x.png"));
    auto menu = menuOf(device);
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_TRUE(menu[4]["image"].is_null());
    EXPECT_TRUE(menu[5]["image"].is_object());
}

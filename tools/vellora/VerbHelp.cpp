#include "tools/vellora/VerbHelp.h"

#include <map>

namespace vellora::cli {

namespace {

struct Details {
    std::string options; // "  --wait   ...\n" lines
    std::string example;
    bool takesSelection = false;
    bool takesService = false;
};

const std::string kJson = "  --json      print it as JSON\n";

const std::map<std::string, Details>& details()
{
    static const std::map<std::string, Details> s_details = {
        { "demo", { "  --keep      keep the tour's device root\n" + kJson, "vellora demo --keep" } },
        { "device get", { kJson, "vellora device get composerTextLimit.Twitter" } },
        { "device reset", { kJson, "vellora --root /tmp/phone device reset" } },
        { "device set", { kJson, "vellora device set remindersAccess denied" } },
        { "device start", { kJson, "vellora device start" } },
        { "device status", { kJson, "vellora --json device status" } },
        { "device stop", { kJson, "vellora device stop" } },
        { "home", { kJson, "vellora home" } },
        { "lock", { kJson, "vellora lock" } },
        { "log", { kJson, "vellora log" } },
        { "menu", { kJson, "vellora menu --text \"The harbour at dawn\"", true } },
        { "notes", { kJson, "vellora notes" } },
        { "pasteboard", { kJson, "vellora pasteboard" } },
        { "pasteboard clear", { kJson, "vellora pasteboard clear" } },
        { "pasteboard restore", { kJson, "vellora pasteboard restore" } },
        { "pasteboard set", { kJson, "vellora pasteboard set --url https://harbour.example/", true } },
        { "reminders", { kJson, "vellora reminders" } },
        { "rotate", { kJson, "vellora rotate 3" } },
        { "sample-archive", { kJson, "vellora sample-archive saved.webarchive" } },
        { "screen", { kJson, "vellora screen" } },
        { "settings", { kJson, "vellora settings" } },
        { "settings set", { "", "vellora settings set VelloraImages 2" } },
        { "settings unset", { "", "vellora settings unset VelloraImages" } },
        { "share",
            { "  --progress  tell each image fetch and the outcome on standard error (the default when\n"
              "              standard error is a terminal)\n"
              "  --wait      wait for what springboard did; exit 1 when the share did not arrive\n"
                    + kJson,
                "vellora share Twitter --text \"The harbour at dawn\" --url https://harbour.example/", true,
                true } },
        { "tap", { kJson, "vellora tap post" } },
        { "unlock", { kJson, "vellora unlock" } },
        { "view",
            { "  --port N             serve on 127.0.0.1:N (default: a free port)\n"
              "  --screenshot FILE    render the screen once into FILE (PNG, headless Chromium) and exit\n"
                    + kJson
                    + "\n"
                      "Prints the one address that opens the view, http://127.0.0.1:N/?key=KEY (a new\n"
                      "random key each run). The browser trades the key for a cookie (HttpOnly,\n"
                      "SameSite=Strict) and goes on to /; without that cookie every page, state,\n"
                      "picture and action answers 403, so no other user of the machine gets in.\n"
                      "Each client is bounded: connections (256, 128 per user), request head (32 KiB,\n"
                      "64 lines), body (64 KiB), a whole request 15 s; answers are never ranged.\n",
                "vellora view --port 8730" } },
    };
    return s_details;
}

} // namespace

std::string VerbHelp::selectionWords()
{
    return "  --text STR                        a text view with STR selected\n"
           "  --web FILE.html --page-url URL    a web view showing the page loaded from URL (an\n"
           "      [--charset NAME]              absolute address); UTF-8 unless NAME is given\n"
           "  --webarchive FILE                 a web view showing a saved web archive, all selected\n"
           "  --image FILE                      an image view (PNG, JPEG or GIF)\n"
           "  --url URL                         a link (an absolute address)\n"
           "  --no-copy                         the view cannot copy (the menu offers nothing)\n"
           "  several of them                   one selection of several items, in that order\n";
}

std::string VerbHelp::textFor(const RegisteredVerb& verb)
{
    std::size_t gap = verb.usage.find("  ");
    std::string syntax = verb.usage.substr(0, gap);
    std::size_t start = gap == std::string::npos ? gap : verb.usage.find_first_not_of(' ', gap);
    std::string text = "usage: vellora [--root DIR] [--json] " + syntax + "\n";
    if (start != std::string::npos)
        text += "\n" + verb.usage.substr(start) + "\n";
    auto found = details().find(verb.name);
    if (found == details().end())
        return text;
    const Details& d = found->second;
    if (d.takesService)
        text += "\nSERVICE is one of: " + joinedWords(serviceNames()) + "\n";
    if (d.takesSelection)
        text += "\nSELECTION:\n" + selectionWords();
    if (!d.options.empty())
        text += "\noptions:\n" + d.options;
    text += "\nexample:\n  " + d.example + "\n";
    return text;
}

} // namespace vellora::cli

// The capture (sendDictionaryFromSender:ofService: of the loaded plug-in) over arbitrary
// pasteboard items: strings, addresses, images, web-archive blobs, web pages in any
// charset, values of the wrong kind under any type. The input (PasteboardRecords.h) gives
// the pasteboard as it was, what the responder's copy: puts on it, and the limits.
//
// Whatever the items, the capture must put the pasteboard back exactly as it was. No
// service runs, so the request goes nowhere, and image fetches fail at once (FuzzDevice.h).

#include "fuzz/FuzzDevice.h"
#include "fuzz/PasteboardRecords.h"
#include "platform/uikit/UIResponder.h"
#include "plugin/Settings.h"
#include "plugin/VelloraAction.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

std::filesystem::path s_pasteboardFile;

using objc::id;
using uikit::PasteboardItem;
using uikit::UIPasteboard;

// A responder whose copy: puts the input's items on the pasteboard, in the file as setItems
// writes it but without its lock and flushes (the capture's own writes keep theirs).
class CopyingResponder : public uikit::UIResponder {
public:
    static objc::Class* staticClass()
    {
        static objc::Class* cls
            = foundation::defineClass("VelloraFuzzCopyingResponder", UIResponder::staticClass());
        return cls;
    }

    std::vector<PasteboardItem> items;

    void copy(const id&) override
    {
        const foundation::Bytes file = vellora::fuzz::pasteboardFileBytes(items);
        vellora::fuzz::replaceFile(s_pasteboardFile, file.data(), file.size());
    }
    bool canPerformAction(objc::SEL, const id&) const override { return true; }
};

vellora::plugin::PluginSettings* s_settings = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vellora::fuzz::makeThrowAwayDevice();
    vellora::fuzz::loadPlugin();
    using PluginSettingsOf = vellora::plugin::PluginSettings& (*)();
    auto pluginSettings
        = reinterpret_cast<PluginSettingsOf>(::dlsym(RTLD_DEFAULT, "_ZN7vellora6plugin14pluginSettingsEv"));
    if (!pluginSettings)
        vellora::fuzz::giveUp("the plug-in has no pluginSettings()");
    s_settings = &pluginSettings();
    s_pasteboardFile = device::DeviceRoot::resolve(device::paths::pasteboard);
    std::filesystem::create_directories(s_pasteboardFile.parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vellora::fuzz::CaptureInput input = vellora::fuzz::readCaptureInput({ data, size });
    if (input.unfoldsAtLength)
        return -1;
    s_settings->imageLimit = input.imageLimit;
    s_settings->linkLimit = input.linkLimit;

    auto pasteboard = UIPasteboard::generalPasteboard();
    if (input.before.empty()) {
        // Empty as on a device that never copied anything: no file, and one write fewer.
        std::error_code ignored;
        std::filesystem::remove(s_pasteboardFile, ignored);
    } else {
        // The file as setItems writes it, put in place without its lock and flushes: what
        // is fuzzed here is the capture, not the pasteboard's writer.
        const foundation::Bytes file = vellora::fuzz::pasteboardFileBytes(input.before);
        vellora::fuzz::replaceFile(s_pasteboardFile, file.data(), file.size());
    }
    // As the pasteboard file gives them back: the capture restores what it read.
    const std::vector<PasteboardItem> before = pasteboard->items();

    auto responder = objc::alloc<CopyingResponder>(CopyingResponder::staticClass());
    responder->items = std::move(input.copied);
    objc::msgSend<void(id, foundation::NSString)>(
        responder, objc::sel_registerName(vellora::plugin::kSendDictionarySelector), id(), input.service);

    if (pasteboard->items() != before) {
        std::fprintf(stderr, "capture: the pasteboard was not put back as it was\n");
        std::abort();
    }
    return 0;
}

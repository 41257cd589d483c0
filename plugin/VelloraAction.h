#pragma once

// The category VelloraAction on UIResponder: the capture of a selection and the light link
// scan it uses. The module adds these instance methods to the runtime class "UIResponder"
// when it is loaded, so every responder answers them:
//
//   sendDictionaryFromSender:ofService:  void(id sender, NSString service)            "v@:@@"
//   urlsFromHTMLString:isImage:          std::vector<NSString>(Ref<const NSString>, bool)  "@@:@c"
//   removeSomeEscapeChars:               NSString(NSString)                          "@@:@"
//
// Send them with exactly these signatures, for example
//   msgSend<void(id, NSString)>(responder, sel_registerName("sendDictionaryFromSender:ofService:"),
//       sender, NSString(u"Twitter"));
// The HTML text is a reference to the string, as the phone passes an NSString *: null
// stands for nil, and the text is never copied. The functions below are what the methods
// run; they use nothing of the receiver.

#include "platform/foundation/NSObject.h"
#include "platform/foundation/NSString.h"
#include "platform/objc/Runtime.h"
#include "plugin/LinkScanSweep.h"

#include <optional>
#include <vector>

namespace vellora::plugin {

using foundation::NSString;

// The selectors of the category's capture methods.
inline constexpr const char* kSendDictionarySelector = "sendDictionaryFromSender:ofService:";
inline constexpr const char* kUrlsFromHTMLStringSelector = "urlsFromHTMLString:isImage:";
inline constexpr const char* kRemoveSomeEscapeCharsSelector = "removeSomeEscapeChars:";

// The distinct, escaped values of the links' targets (isImage false: "href" after "<a") or
// of the images' sources (isImage true: "src" after "<img"), in order of first occurrence.
// Character references in a value are decoded first; an escape the page already made
// ("%" and two hexadecimal digits) is kept as it stands.
// A call scans for both kinds in one pass and keeps the values of the other kind for the
// next call, which they answer when it asks for them of the same text while that text is
// still alive (the capture asks for the links of a page, then for its images).
std::vector<NSString> urlsFromHTMLString(const foundation::Ref<const NSString>& html, bool isImage);
// The same values of a text held by no reference: one scan for the one kind, nothing kept.
std::vector<NSString> urlsFromHTMLString(const NSString* html, bool isImage);
// The same, swept and escaped by `kernel`: every kernel gives the same values.
std::vector<NSString> urlsFromHTMLString(const NSString* html, bool isImage, SweepKernel kernel);

// Turns the percent-escapes of the reserved address characters back into the characters
// ("%21" to "!", "%2F" and "%2f" to "/", … 28 sequences in all).
NSString removeSomeEscapeChars(const NSString& string);

// Makes `responder` copy its selection, gathers what the copy put on the general
// pasteboard within the plug-in's image and link limits, puts the pasteboard back as it
// was and sends one share request for `service`.
void sendDictionaryFromSender(const objc::id& responder, const objc::id& sender, const NSString& service);

} // namespace vellora::plugin

#pragma once

// MobileSubstrate's message hook.

#include "platform/objc/Runtime.h"

#include <string>

namespace substrate {

// The method a hook of `sel` on `cls` takes over: the class's own or the nearest
// superclass's; null when there is none or its signature is not `signature`.
const objc::Method* methodToHook(objc::Class* cls, objc::SEL sel, std::type_index signature);

// MSHookMessageEx: from now on `sel`, sent to any instance of `cls` (and of its
// subclasses that do not define it themselves), runs `replacement`. The implementation
// that was in force (the superclass's when `cls` did not define the method itself) is
// written to `*previous` first and can be called with the same receiver, selector and
// arguments. When no method of that signature is found nothing changes, `*previous`
// becomes null and the answer is false.
template <class R, class... Args>
bool MSHookMessageEx(objc::Class* cls, objc::SEL sel, objc::TypedIMP<R, Args...> replacement,
    objc::TypedIMP<R, Args...>* previous)
{
    using Typed = objc::TypedIMP<R, Args...>;
    if (previous)
        *previous = nullptr;
    const objc::Method* method = methodToHook(cls, sel, typeid(Typed));
    if (!method || !replacement)
        return false;
    std::string types = method->types;
    if (previous)
        *previous = reinterpret_cast<Typed>(method->imp);
    objc::class_replaceMethod<R, Args...>(cls, sel, replacement, types.c_str());
    return true;
}

} // namespace substrate

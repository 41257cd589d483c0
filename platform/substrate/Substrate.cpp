/*
 * Guards MSHookMessageEx's cast of the found implementation: a method passes only if its recorded
 * signature equals the requested type.
 */
#include "platform/substrate/Substrate.h"

namespace substrate {

const objc::Method* methodToHook(objc::Class* cls, objc::SEL sel, std::type_index signature)
{
    if (!cls || !sel)
        return nullptr;
    const objc::Method* method = cls->lookupMethod(sel);
    if (!method || method->signature != signature)
        return nullptr;
    return method;
}

} // namespace substrate

/*
 * Defines the error class and exposes its description and code both as C++ accessors and as
 * runtime methods that forward to them.
 */
#include "platform/foundation/NSError.h"

namespace foundation {

namespace {

NSString localizedDescriptionIMP(const id& self, SEL)
{
    return static_cast<NSError&>(*self).localizedDescription();
}

long codeIMP(const id& self, SEL)
{
    return static_cast<NSError&>(*self).code();
}

} // namespace

Class* NSError::staticClass()
{
    // The methods are added inside the static's initializer, so they are registered once and
    // before any caller receives the class.
    static Class* cls = [] {
        Class* c = defineClass("NSError", NSObject::staticClass());
        objc::class_addMethod<NSString>(
            c, objc::sel_registerName("localizedDescription"), &localizedDescriptionIMP, "@@:");
        objc::class_addMethod<long>(c, objc::sel_registerName("code"), &codeIMP, "q@:");
        return c;
    }();
    return cls;
}

Ref<NSError> NSError::errorWithDescription(const NSString& description, long code)
{
    // Description and code have no setters; they are filled in here.
    auto error = objc::alloc<NSError>(staticClass());
    error->m_description = description;
    error->m_code = code;
    return error;
}

} // namespace foundation

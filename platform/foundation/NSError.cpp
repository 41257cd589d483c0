#include "platform/foundation/NSError.h"

namespace foundation {

namespace {

NSString localizedDescriptionIMP(const id& self, SEL)
{
    return static_cast<NSError&>(*self).localizedDescription();
}

} // namespace

Class* NSError::staticClass()
{
    static Class* cls = [] {
        Class* c = defineClass("NSError", NSObject::staticClass());
        objc::class_addMethod<NSString>(
            c, objc::sel_registerName("localizedDescription"), &localizedDescriptionIMP, "@@:");
        return c;
    }();
    return cls;
}

Ref<NSError> NSError::errorWithDescription(const NSString& description)
{
    auto error = objc::alloc<NSError>(staticClass());
    error->m_description = description;
    return error;
}

} // namespace foundation

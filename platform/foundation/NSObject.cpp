#include "platform/foundation/NSObject.h"

namespace foundation {

Class* defineClass(const char* name, Class* superclass) { return objc::objc_defineClass(name, superclass); }

Class* NSObject::staticClass()
{
    static Class* cls = objc::objc_defineClass("NSObject", nullptr);
    return cls;
}

} // namespace foundation

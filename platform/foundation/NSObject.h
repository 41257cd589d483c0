#pragma once

// NSObject: the root class of the platform's classes, and the delayed perform requests
// that the main run loop serves.

#include "platform/foundation/RunLoop.h"
#include "platform/objc/Runtime.h"

namespace foundation {

using objc::Class;
using objc::id;
using objc::Ref;
using objc::SEL;
using objc::WeakRef;

class NSObject : public objc::Object {
public:
    static Class* staticClass();
};

// Every platform class is defined under its superclass through this: `name` gets the
// runtime class, created once.
Class* defineClass(const char* name, Class* superclass);

// performSelector:withObject:afterDelay: sends `selector` to `target` on the main run loop
// after `delay`. The method may take the object argument (`void(id)`) or none (`void()`,
// then `object` must be nil). The request holds `target` and `object` until it runs.
void performSelectorWithObjectAfterDelay(const id& target, SEL selector, const id& object, double delay);

// cancelPreviousPerformRequestsWithTarget:selector:object: drops every pending request
// with the same target, selector and object.
void cancelPreviousPerformRequestsWithTarget(const id& target, SEL selector, const id& object);

} // namespace foundation

#pragma once

// The object model of the phone's frameworks: classes found by name with superclass
// chains, selectors, methods added and replaced at run time, and message send.
//
// Objects are reference-counted through std::shared_ptr: an `id` owns, a `weak_id` is the
// "not owned" reference. Classes live for the life of the process.
//
// A method's implementation is a plain function whose first two parameters are the
// receiver and the selector: `R imp(const id& self, SEL _cmd, Args...)`. Its full C++
// signature is recorded with it, and every send states the signature it expects, as a
// cast of objc_msgSend does on the phone. A send whose signature does not match the
// method's aborts with the selector's name: it is a programming error, never input.
//
// Sending to nil does nothing and yields a value-initialised result (nil, 0, NO).
//
// Rules: classes and methods are defined and changed at load time and on the main
// thread; sends may come from any thread once the class table is settled.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace objc {

class Class;
class Object;

using id = std::shared_ptr<Object>;
using weak_id = std::weak_ptr<Object>;
template <class T>
using Ref = std::shared_ptr<T>;
template <class T>
using WeakRef = std::weak_ptr<T>;

// An interned selector name; equal names give the same pointer.
struct Selector;
using SEL = const Selector*;

SEL sel_registerName(std::string_view name);
const char* sel_getName(SEL sel);

// The untyped form of an implementation, as the runtime stores it.
using IMP = void (*)();

template <class R, class... Args>
using TypedIMP = R (*)(const id& self, SEL cmd, Args...);

struct Method {
    SEL name = nullptr;
    IMP imp = nullptr;
    std::string types;        // the runtime's type encoding, as given ("v@:")
    std::type_index signature = typeid(void);
};

class Object : public std::enable_shared_from_this<Object> {
public:
    Object() = default;
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // The object's class; set once by alloc(), or by the class itself for class objects.
    Class* isa() const { return m_isa; }
    void setIsa(Class* cls) { m_isa = cls; }

    // Whether a send of `sel` would find a method. Classes of the platform may answer
    // differently from their method table (an operation the device does not offer).
    virtual bool respondsToSelector(SEL sel) const;

    bool isKindOfClass(const Class* cls) const;

private:
    Class* m_isa = nullptr;
};

class Class final : public Object {
public:
    const std::string& name() const { return m_name; }
    Class* superclass() const { return m_superclass; }
    bool isMetaClass() const { return m_isMeta; }
    // For a class: its metaclass, which holds the class methods.
    Class* metaClass() const { return m_isMeta ? nullptr : isa(); }

    // The method for `sel` on this class or the nearest superclass, or null. Answers
    // come from a small per-class cache, emptied whenever any class gains or changes a
    // method or a class is defined.
    const Method* lookupMethod(SEL sel) const;
    // The method defined on this very class, or null.
    const Method* ownMethod(SEL sel) const;

    // The class object as an `id`, for sending class methods. Classes live for the
    // process, so the class keeps this reference to itself.
    const id& asId() const { return m_self; }

private:
    static constexpr std::size_t kCacheSlots = 32;

    const Method* cachedMethod(SEL sel) const;
    const Method* fillCache(SEL sel) const;
    const Method* walkHierarchy(SEL sel) const;

    friend Class* objc_defineClass(std::string_view, Class*);
    friend bool class_addMethodUntyped(Class*, SEL, IMP, const char*, std::type_index);
    friend IMP class_replaceMethodUntyped(Class*, SEL, IMP, const char*, std::type_index);

    std::string m_name;
    Class* m_superclass = nullptr;
    bool m_isMeta = false;
    std::unordered_map<SEL, Method> m_methods;
    id m_self;

    // Lookups already answered, valid while m_cacheGeneration equals the runtime's
    // generation. Read without a lock; filled and emptied under the runtime's lock.
    mutable std::array<std::atomic<const Method*>, kCacheSlots> m_cache {};
    mutable std::atomic<std::uint64_t> m_cacheGeneration { 0 };
};

// The class of that name, or null.
Class* objc_getClass(std::string_view name);
inline Class* NSClassFromString(std::string_view name) { return objc_getClass(name); }

// Defines a class under `superclass` (null for a root class), or returns the class of
// that name when it exists already.
Class* objc_defineClass(std::string_view name, Class* superclass);

bool class_addMethodUntyped(Class* cls, SEL sel, IMP imp, const char* types, std::type_index signature);
IMP class_replaceMethodUntyped(Class* cls, SEL sel, IMP imp, const char* types, std::type_index signature);

// Adds an instance method (to a metaclass: a class method). Never replaces a method the
// class defines itself; the answer says whether the method was added.
template <class R, class... Args>
bool class_addMethod(Class* cls, SEL sel, TypedIMP<R, Args...> imp, const char* types)
{
    return class_addMethodUntyped(cls, sel, reinterpret_cast<IMP>(imp), types, typeid(TypedIMP<R, Args...>));
}

// Sets the method of `cls` for `sel`, adding it when absent; gives back the
// implementation the class itself had (null when it had none of its own).
template <class R, class... Args>
TypedIMP<R, Args...> class_replaceMethod(Class* cls, SEL sel, TypedIMP<R, Args...> imp, const char* types)
{
    return reinterpret_cast<TypedIMP<R, Args...>>(
        class_replaceMethodUntyped(cls, sel, reinterpret_cast<IMP>(imp), types, typeid(TypedIMP<R, Args...>)));
}

[[noreturn]] void objc_signatureMismatch(const Object& receiver, SEL sel, const Method* method);

// Allocates an instance of the C++ type T as an instance of the runtime class `cls`.
template <class T, class... CtorArgs>
Ref<T> alloc(Class* cls, CtorArgs&&... args)
{
    auto object = std::make_shared<T>(std::forward<CtorArgs>(args)...);
    object->setIsa(cls);
    return object;
}

// The method a send of `sel` to `receiver` runs, checked against the signature
// `R(Args...)`; null when there is none.
template <class R, class... Args>
TypedIMP<R, Args...> lookupTyped(const Object& receiver, SEL sel)
{
    const Method* method = receiver.isa() ? receiver.isa()->lookupMethod(sel) : nullptr;
    if (!method)
        return nullptr;
    if (method->signature != std::type_index(typeid(TypedIMP<R, Args...>)))
        objc_signatureMismatch(receiver, sel, method);
    return reinterpret_cast<TypedIMP<R, Args...>>(method->imp);
}

[[noreturn]] void objc_doesNotRecognizeSelector(const Object& receiver, SEL sel);

template <class Signature>
struct Send;

// msgSend<R(Args...)>(receiver, sel, args...): sends `sel` with the stated signature.
// The arguments reach the implementation's parameters directly: a parameter taken by
// value is initialised once from what the caller passed, a reference one binds to it.
template <class R, class... Args>
struct Send<R(Args...)> {
    template <class... Given>
    static R call(const id& receiver, SEL sel, Given&&... given)
    {
        if (!receiver)
            return R();
        auto imp = lookupTyped<R, Args...>(*receiver, sel);
        if (!imp)
            objc_doesNotRecognizeSelector(*receiver, sel);
        return imp(receiver, sel, std::forward<Given>(given)...);
    }
};

// The receiver as the `id` an implementation takes: an `id` itself is passed on as it
// is, any other reference is converted (one more owner for the length of the send).
template <class Receiver>
decltype(auto) receiverId(const Receiver& receiver)
{
    if constexpr (std::is_same_v<Receiver, id>)
        return (receiver);
    else
        return id(receiver);
}

template <class Signature, class Receiver, class... Args>
auto msgSend(const Receiver& receiver, SEL sel, Args&&... args)
{
    return Send<Signature>::call(receiverId(receiver), sel, std::forward<Args>(args)...);
}

template <class Signature, class... Args>
auto msgSend(Class* cls, SEL sel, Args&&... args)
{
    static const id none;
    return Send<Signature>::call(cls ? cls->asId() : none, sel, std::forward<Args>(args)...);
}

// msgSendSuper<R(Args...)>(receiver, superclass, sel, args...): objc_msgSendSuper, what
// [super sel] compiles to: runs the method `superclass` answers `sel` with (its own or
// inherited), for `receiver`, whatever its own class overrides.
template <class Signature>
struct SendSuper;

template <class R, class... Args>
struct SendSuper<R(Args...)> {
    template <class... Given>
    static R call(const id& receiver, const Class* superclass, SEL sel, Given&&... given)
    {
        if (!receiver)
            return R();
        const Method* method = superclass ? superclass->lookupMethod(sel) : nullptr;
        if (!method)
            objc_doesNotRecognizeSelector(*receiver, sel);
        if (method->signature != std::type_index(typeid(TypedIMP<R, Args...>)))
            objc_signatureMismatch(*receiver, sel, method);
        return reinterpret_cast<TypedIMP<R, Args...>>(method->imp)(receiver, sel, std::forward<Given>(given)...);
    }
};

template <class Signature, class Receiver, class... Args>
auto msgSendSuper(const Receiver& receiver, const Class* superclass, SEL sel, Args&&... args)
{
    return SendSuper<Signature>::call(receiverId(receiver), superclass, sel, std::forward<Args>(args)...);
}

// Category class-load methods. A library registers its categories' `load` from a
// load-time initialiser; the loader that opened the library runs every pending one,
// in registration order, after the library's initialisers have run.
void objc_registerCategoryLoad(std::string_view className, std::string_view categoryName, void (*load)());
void objc_runPendingCategoryLoads();

} // namespace objc

// A category's class-load method, what `+ (void)load` in `@implementation UIResponder
// (VelloraAction)` is on the phone: it runs once the library that holds it is loaded and
// its initialisers have run, so the category's methods are on the class by then.
//   OBJC_CATEGORY_LOAD(UIResponder, VelloraAction) { ... }
#define OBJC_CATEGORY_LOAD(className, categoryName)                                                  \
    static void className##_##categoryName##_load();                                                 \
    [[maybe_unused]] static const bool className##_##categoryName##_loadRegistered                   \
        = (::objc::objc_registerCategoryLoad(#className, #categoryName, &className##_##categoryName##_load), \
            true);                                                                                   \
    static void className##_##categoryName##_load()

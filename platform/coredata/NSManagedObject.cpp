/*
 * Builds entity classes at run time and stores what their setters receive. registerEntity()
 * defines a class and binds each setter selector to a handler for its kind of value; the handler
 * derives the attribute name from the selector and stores the value in the object's map. An entity
 * must be registered before objects of it are inserted, because insertion finds the class by name.
 * The context owns the inserted objects, while relations between them are weak.
 */
#include "platform/coredata/NSManagedObject.h"

#include <cctype>

namespace coredata {

using objc::SEL;

const AttributeValue* NSManagedObject::value(const std::string& attribute) const
{
    auto it = m_attributes.find(attribute);
    return it == m_attributes.end() ? nullptr : &it->second;
}

// Null covers three cases: the attribute was never set, it holds another kind of value, or the
// related object is gone.
Ref<NSManagedObject> NSManagedObject::relatedObject(const std::string& attribute) const
{
    const AttributeValue* related = value(attribute);
    auto* weak = related ? std::get_if<std::weak_ptr<NSManagedObject>>(related) : nullptr;
    return weak ? weak->lock() : nullptr;
}

Class* NSManagedObjectContext::staticClass()
{
    static Class* cls = foundation::defineClass("NSManagedObjectContext", NSObject::staticClass());
    return cls;
}

static Class* managedObjectClass()
{
    static Class* cls = foundation::defineClass("NSManagedObject", foundation::NSObject::staticClass());
    return cls;
}

namespace {

// The walk starts at the class itself, so a class counts as its own subclass.
bool isSubclassOf(const Class* cls, const Class* ancestor)
{
    for (; cls; cls = cls->superclass())
        if (cls == ancestor)
            return true;
    return false;
}

// The attribute a setter stores, named by the selector it was sent with:
// "setIntegerId:" stores "integerId".
std::string attributeName(SEL setter)
{
    std::string name = objc::sel_getName(setter);
    // Drops the leading "set" and the final colon: "setIntegerId:" has 13 characters, so 9 are
    // taken from position 3, giving "IntegerId". The selector must therefore have that form.
    name = name.substr(3, name.size() - 4);
    if (!name.empty())
        name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return name;
}

// One function serves every text attribute, as the selector tells them apart. The unchecked cast
// relies on the setters being added only to entity classes, whose objects
// insertNewObjectForEntityForName() allocates as NSManagedObject.
void setText(const id& self, SEL cmd, NSString value)
{
    static_cast<NSManagedObject&>(*self).setValue(attributeName(cmd), std::move(value));
}

void setInteger(const id& self, SEL cmd, std::int64_t value)
{
    static_cast<NSManagedObject&>(*self).setValue(attributeName(cmd), value);
}

void setDate(const id& self, SEL cmd, foundation::NSDate value)
{
    static_cast<NSManagedObject&>(*self).setValue(attributeName(cmd), value);
}

void setObject(const id& self, SEL cmd, id value)
{
    // Nil, or an object that is not a managed one, becomes an empty reference and replaces the
    // earlier relation; relatedObject() then answers null.
    std::weak_ptr<NSManagedObject> related = std::dynamic_pointer_cast<NSManagedObject>(value);
    static_cast<NSManagedObject&>(*self).setValue(attributeName(cmd), related);
}

id insertNewObjectIMP(const id&, SEL, NSString entityName, id context)
{
    // A context argument of another class casts to null, which the called method refuses.
    return NSEntityDescription::insertNewObjectForEntityForName(entityName,
        std::dynamic_pointer_cast<NSManagedObjectContext>(context));
}

} // namespace

void registerEntity(const char* entityName, const std::vector<EntityAttribute>& attributes)
{
    Class* cls = foundation::defineClass(entityName, managedObjectClass());
    for (const auto& attribute : attributes) {
        SEL sel = objc::sel_registerName(attribute.setter);
        // The template arguments, the handler's signature and the type encoding describe the same
        // call and must change together: "v@:q" is a void method taking self, the selector and a
        // 64-bit integer.
        switch (attribute.kind) {
        case EntityAttribute::Text:
            objc::class_addMethod<void, NSString>(cls, sel, &setText, "v@:@");
            break;
        case EntityAttribute::Integer:
            objc::class_addMethod<void, std::int64_t>(cls, sel, &setInteger, "v@:q");
            break;
        case EntityAttribute::Date:
            objc::class_addMethod<void, foundation::NSDate>(cls, sel, &setDate, "v@:@");
            break;
        case EntityAttribute::Object:
            objc::class_addMethod<void, id>(cls, sel, &setObject, "v@:@");
            break;
        }
    }
}

Class* NSEntityDescription::staticClass()
{
    static Class* cls = [] {
        Class* c = foundation::defineClass("NSEntityDescription", NSObject::staticClass());
        // Added to the metaclass, which makes it a class method. Doing so inside the static's
        // initializer runs it once, together with the class definition.
        objc::class_addMethod<id, NSString, id>(c->metaClass(),
            objc::sel_registerName("insertNewObjectForEntityForName:inManagedObjectContext:"), &insertNewObjectIMP,
            "@@:@@");
        return c;
    }();
    return cls;
}

Ref<NSManagedObject> NSEntityDescription::insertNewObjectForEntityForName(const NSString& entityName,
    const Ref<NSManagedObjectContext>& context)
{
    Class* cls = objc::objc_getClass(entityName.UTF8String());
    // The ancestry check keeps the name of an unrelated runtime class from being instantiated as a
    // managed object.
    if (!cls || !context || !isSubclassOf(cls, managedObjectClass()))
        return nullptr;
    // The C++ type is the same for all entities; the runtime class passed here is what gives the
    // object its entity's setters.
    auto object = objc::alloc<NSManagedObject>(cls, entityName.UTF8String());
    context->insertObject(object);
    return object;
}

} // namespace coredata

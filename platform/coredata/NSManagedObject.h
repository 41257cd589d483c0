#pragma once

// CoreData's managed objects as the notes framework uses them: a managed object context
// holding the objects inserted into it until its owner saves them, and objects of a named
// entity whose attributes and relations are set through their setters.

#include "platform/foundation/NSDate.h"
#include "platform/foundation/NSObject.h"
#include "platform/foundation/PlistValue.h"

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace coredata {

using foundation::NSString;
using objc::Class;
using objc::id;
using objc::Ref;

class NSManagedObject;

// An attribute's value: text, integer, date or a related object (held weakly: the context
// owns its objects).
using AttributeValue = std::variant<std::monostate, NSString, std::int64_t, foundation::NSDate,
    std::weak_ptr<NSManagedObject>>;

class NSManagedObject : public foundation::NSObject {
public:
    explicit NSManagedObject(std::string entityName) : m_entityName(std::move(entityName)) {}
    const std::string& entityName() const { return m_entityName; }

    void setValue(const std::string& attribute, AttributeValue value) { m_attributes[attribute] = std::move(value); }
    const AttributeValue* value(const std::string& attribute) const;
    Ref<NSManagedObject> relatedObject(const std::string& attribute) const;

private:
    std::string m_entityName;
    std::map<std::string, AttributeValue> m_attributes;
};

class NSManagedObjectContext : public foundation::NSObject {
public:
    static Class* staticClass();
    void insertObject(const Ref<NSManagedObject>& object) { m_inserted.push_back(object); }
    const std::vector<Ref<NSManagedObject>>& insertedObjects() const { return m_inserted; }
    void clearInsertedObjects() { m_inserted.clear(); }

private:
    std::vector<Ref<NSManagedObject>> m_inserted;
};

// An entity known to the model: its runtime class is defined with the setters of its
// attributes, each storing the value under the attribute's name.
struct EntityAttribute {
    const char* setter;    // "setTitle:"
    const char* attribute; // "title"
    enum Kind { Text, Integer, Date, Object } kind;
};
void registerEntity(const char* entityName, const std::vector<EntityAttribute>& attributes);

class NSEntityDescription : public foundation::NSObject {
public:
    static Class* staticClass();
    // A new, empty object of the entity, inserted into `context`; null for an entity the
    // model does not know.
    static Ref<NSManagedObject> insertNewObjectForEntityForName(const NSString& entityName,
        const Ref<NSManagedObjectContext>& context);
};

// Selectors reachable by message send:
//   +[NSEntityDescription insertNewObjectForEntityForName:inManagedObjectContext:]  id(NSString, id)
//   entity setters: void(NSString), void(std::int64_t), void(foundation::NSDate), void(id)

} // namespace coredata

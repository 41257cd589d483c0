#include "platform/objc/Runtime.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace objc {

struct Selector {
    std::string name;
};

namespace {

struct SelectorTable {
    std::mutex lock;
    std::set<std::string, std::less<>> names;
    std::unordered_map<std::string_view, Selector*> selectors;
};

SelectorTable& selectorTable()
{
    static auto* table = new SelectorTable; // lives for the process, past static destructors
    return *table;
}

struct ClassTable {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<Class>> classes;
};

ClassTable& classTable()
{
    static auto* table = new ClassTable;
    return *table;
}

struct PendingLoad {
    std::string className;
    std::string categoryName;
    void (*load)();
};

std::vector<PendingLoad>& pendingLoads()
{
    static auto* loads = new std::vector<PendingLoad>;
    return *loads;
}

} // namespace

SEL sel_registerName(std::string_view name)
{
    auto& table = selectorTable();
    std::lock_guard guard(table.lock);
    if (auto it = table.selectors.find(name); it != table.selectors.end())
        return it->second;
    auto* selector = new Selector{std::string(name)};
    table.selectors.emplace(selector->name, selector);
    return selector;
}

const char* sel_getName(SEL sel) { return sel ? sel->name.c_str() : "(null)"; }

bool Object::respondsToSelector(SEL sel) const { return isa() && isa()->lookupMethod(sel); }

bool Object::isKindOfClass(const Class* cls) const
{
    for (const Class* c = isa(); c; c = c->superclass())
        if (c == cls)
            return true;
    return false;
}

const Method* Class::ownMethod(SEL sel) const
{
    auto it = m_methods.find(sel);
    return it == m_methods.end() ? nullptr : &it->second;
}

const Method* Class::lookupMethod(SEL sel) const
{
    for (const Class* c = this; c; c = c->m_superclass)
        if (const Method* method = c->ownMethod(sel))
            return method;
    return nullptr;
}

Class* objc_getClass(std::string_view name)
{
    auto& table = classTable();
    std::lock_guard guard(table.lock);
    auto it = table.classes.find(std::string(name));
    return it == table.classes.end() ? nullptr : it->second.get();
}

Class* objc_defineClass(std::string_view name, Class* superclass)
{
    auto& table = classTable();
    std::lock_guard guard(table.lock);
    auto& slot = table.classes[std::string(name)];
    if (slot)
        return slot.get();

    // A class object's own class is its metaclass, whose superclass is the superclass's
    // metaclass: class methods are inherited like instance methods.
    auto meta = std::make_shared<Class>();
    meta->m_name = std::string(name);
    meta->m_isMeta = true;
    meta->m_superclass = superclass ? superclass->metaClass() : nullptr;

    auto cls = std::make_shared<Class>();
    cls->m_name = std::string(name);
    cls->m_superclass = superclass;
    cls->setIsa(meta.get());
    table.classes["\x01meta:" + std::string(name)] = meta;
    slot = cls;
    return cls.get();
}

bool class_addMethodUntyped(Class* cls, SEL sel, IMP imp, const char* types, std::type_index signature)
{
    if (!cls || !sel || !imp)
        return false;
    if (cls->m_methods.count(sel))
        return false;
    cls->m_methods.emplace(sel, Method{sel, imp, types ? types : "", signature});
    return true;
}

IMP class_replaceMethodUntyped(Class* cls, SEL sel, IMP imp, const char* types, std::type_index signature)
{
    if (!cls || !sel || !imp)
        return nullptr;
    auto it = cls->m_methods.find(sel);
    if (it == cls->m_methods.end()) {
        cls->m_methods.emplace(sel, Method{sel, imp, types ? types : "", signature});
        return nullptr;
    }
    IMP previous = it->second.imp;
    it->second.imp = imp;
    return previous;
}

void objc_signatureMismatch(const Object& receiver, SEL sel, const Method* method)
{
    std::fprintf(stderr, "objc: -[%s %s] sent with a signature other than its own (%s)\n",
        receiver.isa() ? receiver.isa()->name().c_str() : "?", sel_getName(sel),
        method ? method->types.c_str() : "");
    std::abort();
}

void objc_doesNotRecognizeSelector(const Object& receiver, SEL sel)
{
    std::fprintf(stderr, "objc: -[%s %s]: unrecognized selector sent to instance\n",
        receiver.isa() ? receiver.isa()->name().c_str() : "?", sel_getName(sel));
    std::abort();
}

void objc_registerCategoryLoad(std::string_view className, std::string_view categoryName, void (*load)())
{
    pendingLoads().push_back({std::string(className), std::string(categoryName), load});
}

void objc_runPendingCategoryLoads()
{
    // A load method may itself load libraries and register more; take the list first.
    while (!pendingLoads().empty()) {
        auto loads = std::move(pendingLoads());
        pendingLoads().clear();
        for (const auto& pending : loads)
            pending.load();
    }
}

} // namespace objc

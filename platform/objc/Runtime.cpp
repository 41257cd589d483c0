/*
 * Interns selector names, keeps the table of classes by name and finds the method a message send
 * runs. A lookup first reads the class's own cache without a lock; on a miss it walks the
 * superclass chain under the method cache lock and stores what it finds. Defining a class or
 * changing a method raises one shared generation number under that same lock, so every class's
 * cache turns stale at once. Category load functions wait in a queue until the loader asks for
 * them to run.
 */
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

// Guards every change of a method table and every fill of a lookup cache, so that a
// cache is never filled from a table being changed. The generation counts the changes:
// a cache filled under an older one is emptied before it answers again.
struct MethodCacheState {
    std::mutex lock;
    // Starts at 1 while a class's own number starts at 0, so the cache of a new class counts as
    // stale until its first fill.
    std::atomic<std::uint64_t> generation { 1 };
};

MethodCacheState& methodCacheState()
{
    static auto* state = new MethodCacheState;
    return *state;
}

// Call with the lock held, once the change is made.
void invalidateMethodCaches(MethodCacheState& state)
{
    state.generation.fetch_add(1, std::memory_order_release);
}

// The mask works only when slots is a power of two. Multiplying mixes the address bits, and with
// 32 slots bits 32 to 36 of the product pick the slot.
std::size_t cacheSlot(SEL sel, std::size_t slots)
{
    auto bits = reinterpret_cast<std::uintptr_t>(sel);
    return std::size_t((bits * 0x9E3779B97F4A7C15ull) >> 32) & (slots - 1);
}

// Made on first use, so a category registered from a static initialiser finds the list ready
// whatever the order of initialisation.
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
    // The key must view the name stored in the selector, not the argument, whose characters belong
    // to the caller and may be gone after this call.
    table.selectors.emplace(selector->name, selector);
    return selector;
}

const char* sel_getName(SEL sel) { return sel ? sel->name.c_str() : "(null)"; }

bool Object::respondsToSelector(SEL sel) const { return isa() && isa()->lookupMethod(sel); }

// The object's own class counts as a match. A null cls, or an object without a class, gives false.
bool Object::isKindOfClass(const Class* cls) const
{
    for (const Class* c = isa(); c; c = c->superclass())
        if (c == cls)
            return true;
    return false;
}

// The pointer leads into a map node, which stays put when the map grows, so caches may keep it
// while other methods are added.
const Method* Class::ownMethod(SEL sel) const
{
    auto it = m_methods.find(sel);
    return it == m_methods.end() ? nullptr : &it->second;
}

const Method* Class::walkHierarchy(SEL sel) const
{
    for (const Class* c = this; c; c = c->m_superclass)
        if (const Method* method = c->ownMethod(sel))
            return method;
    return nullptr;
}

// Null means only that the cache cannot answer; the caller must still walk the hierarchy.
const Method* Class::cachedMethod(SEL sel) const
{
    if (m_cacheGeneration.load(std::memory_order_acquire)
        != methodCacheState().generation.load(std::memory_order_acquire))
        return nullptr;
    const Method* method = m_cache[cacheSlot(sel, kCacheSlots)].load(std::memory_order_acquire);
    // Different selectors can share a slot, so the entry counts only when its name is the one
    // asked for.
    return method && method->name == sel ? method : nullptr;
}

const Method* Class::fillCache(SEL sel) const
{
    auto& state = methodCacheState();
    std::lock_guard guard(state.lock);
    std::uint64_t generation = state.generation.load(std::memory_order_relaxed);
    if (m_cacheGeneration.load(std::memory_order_relaxed) != generation) {
        for (auto& slot : m_cache)
            slot.store(nullptr, std::memory_order_relaxed);
        // Published after the slots are emptied: a reader that sees the new number cannot still
        // find an entry from before it.
        m_cacheGeneration.store(generation, std::memory_order_release);
    }
    // A selector no class answers is not remembered: such sends are rare, and the
    // slot stays free for one that is answered.
    const Method* method = walkHierarchy(sel);
    if (method)
        m_cache[cacheSlot(sel, kCacheSlots)].store(method, std::memory_order_release);
    return method;
}

const Method* Class::lookupMethod(SEL sel) const
{
    if (const Method* method = cachedMethod(sel))
        return method;
    return fillCache(sel);
}

Class* objc_getClass(std::string_view name)
{
    auto& table = classTable();
    std::lock_guard guard(table.lock);
    auto it = table.classes.find(std::string(name));
    return it == table.classes.end() ? nullptr : it->second.get();
}

// For a name already defined, the superclass argument is ignored and the existing class comes back
// unchanged.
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
    // These references to themselves keep both objects alive and are what asId() hands out as the
    // receiver of class methods.
    meta->m_self = meta;
    cls->m_self = cls;
    // The prefix keeps the metaclass apart from the class of the same name. The insertion may
    // rehash the table, but the slot reference taken above stays valid, as references into an
    // unordered_map do.
    table.classes["\x01meta:" + std::string(name)] = meta;
    slot = cls;
    auto& caches = methodCacheState();
    // Taken while the class table lock is held; code needing both locks must keep this order or
    // risk a deadlock.
    std::lock_guard cacheGuard(caches.lock);
    invalidateMethodCaches(caches);
    return cls.get();
}

bool class_addMethodUntyped(Class* cls, SEL sel, IMP imp, const char* types, std::type_index signature)
{
    if (!cls || !sel || !imp)
        return false;
    auto& caches = methodCacheState();
    std::lock_guard guard(caches.lock);
    if (cls->m_methods.count(sel))
        return false;
    cls->m_methods.emplace(sel, Method{sel, imp, types ? types : "", signature});
    // Needed even for a new entry: a class may have cached the inherited method that this one now
    // hides.
    invalidateMethodCaches(caches);
    return true;
}

// Null comes back for missing arguments as well as for a method newly added, so null alone does
// not show that anything changed.
IMP class_replaceMethodUntyped(Class* cls, SEL sel, IMP imp, const char* types, std::type_index signature)
{
    if (!cls || !sel || !imp)
        return nullptr;
    auto& caches = methodCacheState();
    std::lock_guard guard(caches.lock);
    invalidateMethodCaches(caches);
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
        // With A and B queued, a C that A merely registers goes to the emptied list and runs in
        // the next round, after B.
        auto loads = std::move(pendingLoads());
        pendingLoads().clear();
        for (const auto& pending : loads)
            pending.load();
    }
    // Whatever the loaded categories changed, sends look their methods up afresh.
    auto& caches = methodCacheState();
    std::lock_guard guard(caches.lock);
    invalidateMethodCaches(caches);
}

} // namespace objc

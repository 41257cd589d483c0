/*
 * Creates the root runtime class and runs delayed messages on the main run loop. Each delayed
 * message is a numbered entry in one shared map, paired with a timer that knows only the number.
 * The entry leaves the map when its timer fires or when it is cancelled, whichever comes first.
 */
#include "platform/foundation/NSObject.h"

#include <map>

namespace foundation {

Class* defineClass(const char* name, Class* superclass)
{
    return objc::objc_defineClass(name, superclass);
}

Class* NSObject::staticClass()
{
    static Class* cls = objc::objc_defineClass("NSObject", nullptr);
    return cls;
}

namespace {

struct PerformRequest {
    id target;
    SEL selector;
    id object;
    // Kept so that a cancel can stop the timer along with dropping the entry.
    RunLoop::TimerId timer = 0;
};

// Pending requests by the order they were made; touched on the main thread only.
std::map<std::uint64_t, PerformRequest>& pendingRequests()
{
    // Allocated on the heap and not deleted, so the map is not destroyed during static destruction
    // at exit.
    static auto* requests = new std::map<std::uint64_t, PerformRequest>;
    return *requests;
}

// Sends the request's selector with the object argument when the method takes one.
void perform(const PerformRequest& request)
{
    const objc::Method* method
        = request.target->isa() ? request.target->isa()->lookupMethod(request.selector) : nullptr;
    if (!method)
        objc::objc_doesNotRecognizeSelector(*request.target, request.selector);
    // The call must be made with the signature the method was registered with, so the exact type
    // is compared. A method matching none of the three tested forms is sent as void() and gets no
    // object.
    if (method->signature == typeid(objc::TypedIMP<void, id>))
        objc::msgSend<void(id)>(request.target, request.selector, request.object);
    else if (method->signature == typeid(objc::TypedIMP<id, id>))
        objc::msgSend<id(id)>(request.target, request.selector, request.object);
    else if (method->signature == typeid(objc::TypedIMP<id>))
        objc::msgSend<id()>(request.target, request.selector);
    else
        objc::msgSend<void()>(request.target, request.selector);
}

} // namespace

void performSelectorWithObjectAfterDelay(const id& target, SEL selector, const id& object, double delay)
{
    if (!target)
        return;
    static std::uint64_t s_nextRequest = 1;
    std::uint64_t number = s_nextRequest++;
    // The timer captures the number, not an iterator or the request, so the map alone decides
    // whether the request is still pending.
    auto timer = RunLoop::main().addTimer(RunLoop::Seconds(delay), [number] {
        auto it = pendingRequests().find(number);
        if (it == pendingRequests().end())
            return;
        // The request is moved out and erased before it is sent. The method may then schedule or
        // cancel requests itself without touching an entry in use, while the local copy keeps
        // target and object for the call.
        PerformRequest request = std::move(it->second);
        pendingRequests().erase(it);
        perform(request);
    });
    // Stored after addTimer because the entry needs the timer's id.
    pendingRequests().emplace(number, PerformRequest { target, selector, object, timer });
}

void cancelPreviousPerformRequestsWithTarget(const id& target, SEL selector, const id& object)
{
    auto& requests = pendingRequests();
    for (auto it = requests.begin(); it != requests.end();) {
        const PerformRequest& request = it->second;
        if (request.target == target && request.selector == selector && request.object == object) {
            RunLoop::main().cancelTimer(request.timer);
            // erase returns the next entry, which keeps the loop valid while it goes on to drop
            // further matches.
            it = requests.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace foundation

/*
 * Tests how the Objective-C runtime finds methods: on a class, its superclasses and its metaclass,
 * after additions and replacements, and how msgSend passes arguments. Each implementation returns
 * a number that tells which one ran. Classes are registered by name for the whole process, so each
 * test defines its own, while selectors such as "answer" can be shared because the methods belong
 * to the classes.
 */
#include "platform/foundation/NSObject.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace objc;

namespace {

// Every implementation takes the receiver and the selector first. The type string "i@:" used with
// these functions says the same: returns int, takes an object and a selector.
int answerBase(const id&, SEL) { return 1; }
int answerOther(const id&, SEL) { return 2; }
int answerHook(const id&, SEL) { return 3; }
// Holds the implementation that a replacement displaced. It must be set before
// answerHookCallingPrevious is sent, which would otherwise call through null.
TypedIMP<int> s_previous = nullptr;
// Adding 10 shows that both ran: with answerBase as the previous one the result is 10 + 1 = 11.
int answerHookCallingPrevious(const id& self, SEL cmd) { return 10 + s_previous(self, cmd); }

} // namespace

TEST(ObjcRuntime, AddMethodNeverReplacesOneAlreadyThere)
{
    Class* cls = objc_defineClass("RtAddTest", foundation::NSObject::staticClass());
    SEL sel = sel_registerName("answer");
    EXPECT_TRUE((class_addMethod<int>(cls, sel, &answerBase, "i@:")));
    // A refused addition returns false and leaves the first method in place, so the send below
    // still gives 1 and not 2.
    EXPECT_FALSE((class_addMethod<int>(cls, sel, &answerOther, "i@:")));
    auto object = alloc<foundation::NSObject>(cls);
    EXPECT_EQ((msgSend<int()>(object, sel)), 1);
}

TEST(ObjcRuntime, MethodsOfASuperclassReachSubclassesAndClassesAreFoundByName)
{
    Class* base = objc_defineClass("RtBase", foundation::NSObject::staticClass());
    Class* sub = objc_defineClass("RtSub", base);
    EXPECT_EQ(objc_getClass("RtSub"), sub);
    EXPECT_EQ(objc_getClass("RtNoSuchClass"), nullptr);
    SEL sel = sel_registerName("rtCategoryMethod");
    class_addMethod<int>(base, sel, &answerOther, "i@:");
    auto object = alloc<foundation::NSObject>(sub);
    EXPECT_TRUE(object->respondsToSelector(sel));
    EXPECT_EQ((msgSend<int()>(object, sel)), 2);
    // Adding to the subclass is allowed: only the class's own methods block an addition.
    EXPECT_TRUE((class_addMethod<int>(sub, sel, &answerBase, "i@:")));
    // The same object answered 2 through the base class a moment ago. The subclass's own method
    // now comes first, even for objects that already exist.
    EXPECT_EQ((msgSend<int()>(object, sel)), 1);
}

TEST(ObjcRuntime, ClassMethodsLiveOnTheMetaclass)
{
    Class* cls = objc_defineClass("RtClassMethods", foundation::NSObject::staticClass());
    SEL sel = sel_registerName("sharedThing");
    class_addMethod<int>(cls->metaClass(), sel, &answerHook, "i@:");
    EXPECT_EQ((msgSend<int()>(cls, sel)), 3);
    Class* sub = objc_defineClass("RtClassMethodsSub", cls);
    // The subclass has no class method of its own; its metaclass inherits from the metaclass of
    // its superclass.
    EXPECT_EQ((msgSend<int()>(sub, sel)), 3);
}

TEST(ObjcRuntime, ReplacingHandsBackThePreviousImplementation)
{
    Class* cls = objc_defineClass("RtReplace", foundation::NSObject::staticClass());
    SEL sel = sel_registerName("answer");
    class_addMethod<int>(cls, sel, &answerBase, "i@:");
    // Nothing is sent between the replacement and this assignment, so the hook never runs without
    // its previous implementation.
    s_previous = class_replaceMethod<int>(cls, sel, &answerHookCallingPrevious, "i@:");
    auto object = alloc<foundation::NSObject>(cls);
    EXPECT_EQ((msgSend<int()>(object, sel)), 11);
}

TEST(ObjcRuntime, SendingToNilYieldsZero)
{
    id nothing;
    EXPECT_EQ((msgSend<int()>(nothing, sel_registerName("answer"))), 0);
}

TEST(ObjcRuntimeDeathTest, ASendWithTheWrongSignatureAborts)
{
    Class* cls = objc_defineClass("RtMismatch", foundation::NSObject::staticClass());
    SEL sel = sel_registerName("answer");
    class_addMethod<int>(cls, sel, &answerBase, "i@:");
    auto object = alloc<foundation::NSObject>(cls);
    // The method is registered as returning int without arguments but sent as void with one int.
    // GoogleTest runs the statement in a child process, so the abort doesn't end the test run, and
    // looks for "signature" in its error output.
    EXPECT_DEATH((msgSend<void(int)>(object, sel, 1)), "signature");
}

namespace {

int answerRoot(const id&, SEL) { return 1; }
int answerMiddle(const id&, SEL) { return 2; }
int answerLeaf(const id&, SEL) { return 3; }
int answerReplaced(const id&, SEL) { return 4; }

// Runs as a category's load function, which gets no arguments, so it looks up the class and the
// selector by name.
void addLeafCategory()
{
    class_addMethod<int>(objc_getClass("RtCacheLeaf"), sel_registerName("rtCached"), &answerLeaf, "i@:");
}

// The number of the selector "rtMany<n>" that was sent.
int answerWithNumber(const id&, SEL cmd) { return std::stoi(sel_getName(cmd) + 6); }

// Counts how often an argument is copied or moved on its way into a method. The counters are
// static, shared by all instances, so a test must reset them before it measures.
struct CopyCounter {
    static inline int copies = 0;
    static inline int moves = 0;
    CopyCounter() = default;
    CopyCounter(const CopyCounter&) { ++copies; }
    CopyCounter(CopyCounter&&) noexcept { ++moves; }
};
int takeByValue(const id&, SEL, CopyCounter) { return 1; }
int takeByReference(const id&, SEL, const CopyCounter&) { return 2; }

} // namespace

// Every lookup is sent before the next change, so each change meets a filled cache.
TEST(ObjcRuntime, LookupsFollowEveryChangeOfTheHierarchy)
{
    Class* root = objc_defineClass("RtCacheRoot", foundation::NSObject::staticClass());
    Class* middle = objc_defineClass("RtCacheMiddle", root);
    Class* leaf = objc_defineClass("RtCacheLeaf", middle);
    SEL sel = sel_registerName("rtCached");
    id rootObject = alloc<foundation::NSObject>(root);
    id middleObject = alloc<foundation::NSObject>(middle);
    id leafObject = alloc<foundation::NSObject>(leaf);

    // One change to the hierarchy and the answers expected afterwards from an object of each
    // class.
    struct Step {
        const char* change;
        std::function<void()> apply;
        int root, middle, leaf; // 0: no method
    };
    // The steps build on each other, so their order matters. The first one sends nothing but asks
    // about a selector nobody implements, so the later additions must also overcome a remembered
    // miss. Replacing on the root turns 1, 2, 2 into 4, 2, 2, because the middle class has its own
    // method and the leaf inherits that one.
    const Step steps[] = {
        { "nothing yet", [] {}, 0, 0, 0 },
        { "added to the root", [&] { class_addMethod<int>(root, sel, &answerRoot, "i@:"); }, 1, 1, 1 },
        { "added to the middle class", [&] { class_addMethod<int>(middle, sel, &answerMiddle, "i@:"); }, 1, 2, 2 },
        { "replaced on the root", [&] { class_replaceMethod<int>(root, sel, &answerReplaced, "i@:"); }, 4, 2, 2 },
        { "added by a category's load",
            [] {
                // Registering alone doesn't run the load function; running the pending loads does,
                // and only then does the leaf answer 3.
                objc_registerCategoryLoad("RtCacheLeaf", "RtCacheCategory", &addLeafCategory);
                objc_runPendingCategoryLoads();
            },
            4, 2, 3 },
        { "replaced on the middle class",
            [&] { class_replaceMethod<int>(middle, sel, &answerReplaced, "i@:"); }, 4, 4, 3 },
    };
    for (const auto& step : steps) {
        // Names the current step in any failure reported inside the loop.
        SCOPED_TRACE(step.change);
        step.apply();
        const std::pair<const id*, int> expected[] = { { &rootObject, step.root }, { &middleObject, step.middle },
            { &leafObject, step.leaf } };
        for (const auto& [object, answer] : expected) {
            EXPECT_EQ((*object)->respondsToSelector(sel), answer != 0);
            // Without a method only respondsToSelector is checked; there is no answer to compare.
            if (answer)
                EXPECT_EQ((msgSend<int()>(*object, sel)), answer);
        }
    }

    // A class defined after the others were cached inherits what its superclass has now.
    Class* twig = objc_defineClass("RtCacheTwig", leaf);
    EXPECT_EQ((msgSend<int()>(alloc<foundation::NSObject>(twig), sel)), 3);
    // Class methods are cached on the metaclass, apart from instance methods.
    class_addMethod<int>(root->metaClass(), sel, &answerRoot, "i@:");
    // The receiver is the class itself, so the search goes up the metaclasses from twig to root
    // and finds answerRoot, although instances answer the same selector with 3.
    EXPECT_EQ((msgSend<int()>(twig, sel)), 1);
    EXPECT_EQ((msgSend<int()>(leafObject, sel)), 3);
    // Passes over the leaf's own method, which would answer 3, and finds the replacement inherited
    // from the middle class.
    EXPECT_EQ((msgSendSuper<int()>(leafObject, middle, sel)), 4);
}

TEST(ObjcRuntime, ManySelectorsSharingCacheSlotsEachFindTheirOwnMethod)
{
    Class* cls = objc_defineClass("RtCacheMany", foundation::NSObject::staticClass());
    std::vector<SEL> selectors;
    for (int n = 0; n < 200; ++n) {
        // The implementation skips the six characters of "rtMany" and returns the rest as a
        // number: "rtMany137" gives 137. An entry mixed up with another selector's therefore shows
        // as a wrong method or number.
        selectors.push_back(sel_registerName("rtMany" + std::to_string(n)));
        class_addMethod<int>(cls, selectors.back(), &answerWithNumber, "i@:");
    }
    auto object = alloc<foundation::NSObject>(cls);
    // The second round repeats each send after all 200 selectors have been looked up once, when an
    // entry may be reused or have been displaced.
    for (int round = 0; round < 2; ++round)
        for (int n = 0; n < 200; ++n)
            ASSERT_EQ((msgSend<int()>(object, selectors[n])), n);
}

TEST(ObjcRuntime, AnArgumentIsCopiedOnlyIntoAParameterTakenByValueAndNeverMoved)
{
    Class* cls = objc_defineClass("RtArguments", foundation::NSObject::staticClass());
    SEL byValue = sel_registerName("rtByValue:");
    SEL byReference = sel_registerName("rtByReference:");
    // The template arguments spell out the parameter type, by value here and by reference below,
    // and the sends further down use the same types.
    class_addMethod<int, CopyCounter>(cls, byValue, &takeByValue, "i@:@");
    class_addMethod<int, const CopyCounter&>(cls, byReference, &takeByReference, "i@:@");
    auto object = alloc<foundation::NSObject>(cls);
    const CopyCounter argument;

    // Clears whatever was counted before, so the checks see only the sends that follow.
    CopyCounter::copies = CopyCounter::moves = 0;
    EXPECT_EQ((msgSend<int(const CopyCounter&)>(object, byReference, argument)), 2);
    // A reference parameter binds to the caller's object, so nothing may be copied or moved.
    EXPECT_EQ(CopyCounter::copies + CopyCounter::moves, 0);
    // Straight into the parameter: one copy, no copy or move on the way.
    EXPECT_EQ((msgSend<int(CopyCounter)>(object, byValue, argument)), 1);
    EXPECT_EQ(CopyCounter::copies, 1);
    EXPECT_EQ(CopyCounter::moves, 0);
}

#include "platform/foundation/NSObject.h"

#include <gtest/gtest.h>

using namespace objc;

namespace {

int answerBase(const id&, SEL) { return 1; }
int answerOther(const id&, SEL) { return 2; }
int answerHook(const id&, SEL) { return 3; }
TypedIMP<int> s_previous = nullptr;
int answerHookCallingPrevious(const id& self, SEL cmd) { return 10 + s_previous(self, cmd); }

} // namespace

TEST(ObjcRuntime, AddMethodNeverReplacesOneAlreadyThere)
{
    Class* cls = objc_defineClass("RtAddTest", foundation::NSObject::staticClass());
    SEL sel = sel_registerName("answer");
    EXPECT_TRUE((class_addMethod<int>(cls, sel, &answerBase, "i@:")));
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
    EXPECT_EQ((msgSend<int()>(object, sel)), 1);
}

TEST(ObjcRuntime, ClassMethodsLiveOnTheMetaclass)
{
    Class* cls = objc_defineClass("RtClassMethods", foundation::NSObject::staticClass());
    SEL sel = sel_registerName("sharedThing");
    class_addMethod<int>(cls->metaClass(), sel, &answerHook, "i@:");
    EXPECT_EQ((msgSend<int()>(cls, sel)), 3);
    Class* sub = objc_defineClass("RtClassMethodsSub", cls);
    EXPECT_EQ((msgSend<int()>(sub, sel)), 3);
}

TEST(ObjcRuntime, ReplacingHandsBackThePreviousImplementation)
{
    Class* cls = objc_defineClass("RtReplace", foundation::NSObject::staticClass());
    SEL sel = sel_registerName("answer");
    class_addMethod<int>(cls, sel, &answerBase, "i@:");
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
    EXPECT_DEATH((msgSend<void(int)>(object, sel, 1)), "signature");
}

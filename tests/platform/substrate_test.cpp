#include "platform/device/DeviceRoot.h"
#include "platform/foundation/NSObject.h"
#include "platform/objc/internal/ImageLoader.h"
#include "platform/substrate/Substrate.h"
#include "platform/substrate/internal/DynamicLibraryLoader.h"
#include "tools/common/TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace objc;
namespace fs = std::filesystem;

namespace {

SEL sel(const char* name)
{
    return sel_registerName(name);
}

// Receiver state is part of the answer, so a call of the previous implementation with
// the wrong receiver shows.
struct Counter : foundation::NSObject {
    int base = 0;
};

int addBase(const id& self, SEL, int amount)
{
    // The cast is unchecked, so these implementations may be sent only to objects made as Counter,
    // which the counter helper provides.
    return static_cast<Counter&>(*self).base + amount;
}
int addBaseInSuper(const id& self, SEL, int amount)
{
    // The added 1000 tells which implementation answered: base 2 and amount 1 give 1003 here but 3
    // from addBase.
    return 1000 + static_cast<Counter&>(*self).base + amount;
}

// hooked calls through this pointer, so a hook must have filled it before the first message
// arrives. Each successful hook with it overwrites the last value.
TypedIMP<int, int> s_previous = nullptr;
SEL s_previousSelector = nullptr;
int hooked(const id& self, SEL cmd, int amount)
{
    s_previousSelector = cmd;
    // Multiplying makes the replacement visible and still shows the inner result: base 3 and
    // amount 4 give 7 from addBase and 70 from here.
    return 10 * s_previous(self, cmd, amount);
}

TypedIMP<int, int> s_innerPrevious = nullptr;
int hookedInner(const id& self, SEL cmd, int amount)
{
    // Adding one after the inner call reveals the nesting. Around hooked the result is 1 + 70 =
    // 71; the other way round it would be 10 * (1 + 7) = 80.
    return 1 + s_innerPrevious(self, cmd, amount);
}

// It takes no int and returns none, so its signature differs from that of add: and a hook with it
// has to be refused.
void nothing(const id&, SEL)
{
}

Ref<Counter> counter(Class* cls, int base)
{
    auto object = alloc<Counter>(cls);
    object->base = base;
    return object;
}

} // namespace

TEST(Substrate, AHookRunsTheReplacementAndHandsBackTheImplementationInForce)
{
    // No test takes its hooks out again, so each hook test defines classes under names of its own
    // and leaves the others' methods untouched.
    Class* cls = objc_defineClass("SubHookOwn", foundation::NSObject::staticClass());
    class_addMethod<int, int>(cls, sel("add:"), &addBase, "i@:i");
    ASSERT_TRUE(substrate::MSHookMessageEx(cls, sel("add:"), &hooked, &s_previous));
    EXPECT_EQ(s_previous, &addBase);

    auto object = counter(cls, 3);
    EXPECT_EQ((msgSend<int(int)>(object, sel("add:"), 4)), 70);
    EXPECT_EQ(s_previousSelector, sel("add:"));

    // A second hook stacks on the first.
    ASSERT_TRUE(substrate::MSHookMessageEx(cls, sel("add:"), &hookedInner, &s_innerPrevious));
    // The second hook gets the first replacement as its previous implementation, not the original
    // method, and that is what makes the hooks a chain.
    EXPECT_EQ(s_innerPrevious, &hooked);
    EXPECT_EQ((msgSend<int(int)>(object, sel("add:"), 4)), 71);
}

TEST(Substrate, HookingAnInheritedMethodLeavesTheSuperclassAlone)
{
    Class* base = objc_defineClass("SubHookBase", foundation::NSObject::staticClass());
    Class* sub = objc_defineClass("SubHookSub", base);
    class_addMethod<int, int>(base, sel("add:"), &addBaseInSuper, "i@:i");
    ASSERT_TRUE(substrate::MSHookMessageEx(sub, sel("add:"), &hooked, &s_previous));
    EXPECT_EQ(s_previous, &addBaseInSuper);

    // The subclass had no add: of its own, so the saved implementation is the inherited one: 1000
    // + 2 + 1 = 1003, times ten.
    EXPECT_EQ((msgSend<int(int)>(counter(sub, 2), sel("add:"), 1)), 10 * 1003);
    EXPECT_EQ((msgSend<int(int)>(counter(base, 2), sel("add:"), 1)), 1003);
    // The hook has given the subclass its own entry, with the type encoding taken over from the
    // inherited method.
    ASSERT_NE(sub->ownMethod(sel("add:")), nullptr);
    EXPECT_EQ(sub->ownMethod(sel("add:"))->types, "i@:i");
}

TEST(Substrate, AHookOfAMissingMethodOrAnotherSignatureChangesNothing)
{
    Class* cls = objc_defineClass("SubHookRefused", foundation::NSObject::staticClass());
    class_addMethod<int, int>(cls, sel("add:"), &addBase, "i@:i");

    // The pointer starts out non-null so that the check below can tell a refused hook that clears
    // it from one that leaves it alone.
    s_previous = &addBase;
    EXPECT_FALSE(substrate::MSHookMessageEx(cls, sel("subtract:"), &hooked, &s_previous));
    EXPECT_EQ(s_previous, nullptr);
    // A refused hook must not add the replacement as a new method either.
    EXPECT_EQ(cls->lookupMethod(sel("subtract:")), nullptr);

    TypedIMP<void> previousOfOtherShape = &nothing;
    EXPECT_FALSE(substrate::MSHookMessageEx(cls, sel("add:"), &nothing, &previousOfOtherShape));
    EXPECT_EQ(previousOfOtherShape, nullptr);
    // The original still answers with 1 + 1 = 2, so the refused signature replaced nothing.
    EXPECT_EQ((msgSend<int(int)>(counter(cls, 1), sel("add:"), 1)), 2);
}

namespace {

std::vector<std::string> s_notes;
void noteIMP(const id&, SEL, std::string what)
{
    s_notes.push_back(std::move(what));
}

// The fixture reports to "FixtureObserver" and extends "FixtureHost".
void defineFixtureClasses()
{
    // The method goes on the metaclass because note: is sent to the class itself, not to an
    // instance of it.
    Class* observer = objc_defineClass("FixtureObserver", foundation::NSObject::staticClass());
    class_addMethod<void, std::string>(observer->metaClass(), sel("note:"), &noteIMP, "v@:*");
    objc_defineClass("FixtureHost", foundation::NSObject::staticClass());
}

fs::path fixtureLibrary()
{
    // The build directory is a macro fixed at compile time, and the library has to be built there
    // before these tests run.
    return fs::path(VELLORA_BUILD_DIR) / "lib" / "substrate_fixture.so";
}

// A fresh device root, made current.
class TemporaryRoot : public vellora::TemporaryFolder {
public:
    TemporaryRoot()
        : TemporaryFolder("vellora-substrate")
    {
        // The base class is constructed first, so the folder's path is already known when it
        // becomes the device root.
        device::DeviceRoot::setCurrent(path());
    }
};

} // namespace

// Each test below loads fresh copies of the fixture: a path dlopen() has seen before
// would not run the initialisers again.
TEST(ImageLoader, CategoryLoadsRunAfterEveryInitialiserOfTheImage)
{
    defineFixtureClasses();
    s_notes.clear();
    TemporaryRoot root;
    fs::copy_file(fixtureLibrary(), root.path() / "Single.dylib");

    ASSERT_TRUE(objc_loadImage(root.path() / "Single.dylib"));
    // The notes carry the file name of the copy, which tells one loaded image from another.
    EXPECT_EQ(s_notes,
        (std::vector<std::string> { "init1 Single.dylib", "init2 Single.dylib", "load Single.dylib" }));
    // Nothing here defines fixtureAnswer on FixtureHost, so the answer can come only from the
    // category in the loaded library.
    EXPECT_EQ(
        (msgSend<int()>(alloc<foundation::NSObject>(objc_getClass("FixtureHost")), sel("fixtureAnswer"))),
        42);

    auto missing = objc_loadImage(root.path() / "Missing.dylib");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("Missing.dylib"), std::string::npos);
}

TEST(DynamicLibraryLoader, LoadsEveryDylibOfTheFolderInNameOrder)
{
    defineFixtureClasses();
    s_notes.clear();
    TemporaryRoot root;
    fs::path folder = device::DeviceRoot::resolve(device::paths::dynamicLibraries);
    fs::create_directories(folder);
    // Zeta is created before Alpha, so creation order would give the wrong sequence. Other.so is a
    // working library and must be passed over for its extension alone.
    for (const char* name : { "Zeta.dylib", "Alpha.dylib", "Other.so" })
        fs::copy_file(fixtureLibrary(), folder / name);
    // By name this file falls between Alpha and Zeta, so the test also shows that a failed load
    // does not stop the ones after it.
    std::ofstream(folder / "Broken.dylib") << "not a library";
    std::ofstream(folder / "Alpha.plist") << "<plist/>";

    auto report = substrate::loadDynamicLibraries();
    EXPECT_EQ(report.loaded, (std::vector<fs::path> { folder / "Alpha.dylib", folder / "Zeta.dylib" }));
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_NE(report.failures[0].message.find("Broken.dylib"), std::string::npos);
    // Each library runs its initialisers and its category load before the next one is opened; the
    // steps of the two never mix.
    EXPECT_EQ(s_notes,
        (std::vector<std::string> { "init1 Alpha.dylib", "init2 Alpha.dylib", "load Alpha.dylib",
            "init1 Zeta.dylib", "init2 Zeta.dylib", "load Zeta.dylib" }));
}

TEST(DynamicLibraryLoader, AMissingFolderLoadsNothing)
{
    // The root is new and empty, and the library folder is deliberately not created. Its absence
    // counts as nothing to load, not as a failure.
    TemporaryRoot root;
    auto report = substrate::loadDynamicLibraries();
    EXPECT_TRUE(report.loaded.empty());
    EXPECT_TRUE(report.failures.empty());
}

TEST(DynamicLibraryLoader, OnlyThePersonsOwnLibrariesThatNobodyElseCanChangeAreLoaded)
{
    defineFixtureClasses();
    s_notes.clear();
    TemporaryRoot root;
    fs::path folder = device::DeviceRoot::resolve(device::paths::dynamicLibraries);
    fs::create_directories(folder);
    fs::copy_file(fixtureLibrary(), folder / "Trusted.dylib");
    fs::copy_file(fixtureLibrary(), root.path() / "elsewhere.so");

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        { "Open.dylib",
            [](const fs::path& p) {
                fs::copy_file(fixtureLibrary(), p);
                fs::permissions(p, fs::perms(0666));
            },
            "is writable by group and others (mode 0666)" },
        { "Group.dylib",
            [](const fs::path& p) {
                fs::copy_file(fixtureLibrary(), p);
                fs::permissions(p, fs::perms(0660));
            },
            "is writable by its group (mode 0660)" },
        { "Link.dylib", [&](const fs::path& p) { fs::create_symlink(root.path() / "elsewhere.so", p); },
            "is a symbolic link" },
    };
    for (const Case& c : cases)
        c.make(folder / c.name);
    bool foreign = ::geteuid() == 0;
    if (foreign) {
        fs::copy_file(fixtureLibrary(), folder / "Foreign.dylib");
        ASSERT_EQ(::chown((folder / "Foreign.dylib").c_str(), 65534, 65534), 0);
    }

    auto report = substrate::loadDynamicLibraries();
    EXPECT_EQ(report.loaded, (std::vector<fs::path> { folder / "Trusted.dylib" }));
    auto failureOf = [&](const std::string& name) {
        for (const auto& failure : report.failures)
            if (failure.message.find("skipped " + (folder / name).string() + ": it ") == 0)
                return failure.message;
        return std::string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(failureOf(c.name).find(c.reason), std::string::npos) << failureOf(c.name);
    }
    if (foreign)
        EXPECT_NE(failureOf("Foreign.dylib").find("belongs to"), std::string::npos)
            << failureOf("Foreign.dylib");
    EXPECT_EQ(report.failures.size(), cases.size() + (foreign ? 1 : 0));
    EXPECT_EQ(s_notes,
        (std::vector<std::string> { "init1 Trusted.dylib", "init2 Trusted.dylib", "load Trusted.dylib" }));
}

TEST(DynamicLibraryLoader, AFolderOthersCanWriteLoadsNothing)
{
    TemporaryRoot root;
    fs::path folder = device::DeviceRoot::resolve(device::paths::dynamicLibraries);
    fs::create_directories(folder);
    fs::copy_file(fixtureLibrary(), folder / "Inside.dylib");
    fs::permissions(folder, fs::perms(0777));

    auto report = substrate::loadDynamicLibraries();
    EXPECT_TRUE(report.loaded.empty());
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_NE(report.failures[0].message.find(
                  "skipped " + folder.string() + ": it is writable by group and others"),
        std::string::npos)
        << report.failures[0].message;
}

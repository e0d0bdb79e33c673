// Method names to behaviour objects: the three tables, the defaults and the caches.
#include <gtest/gtest.h>

#include <typeindex>
#include <typeinfo>

#include "plugin/BehaviorFactory.h"
#include "plugin/PluginQuickClean.h"
#include "plugin/PluginUpdater.h"
#include "plugin/WrpPluginImpl.h"

namespace {

using namespace WREN;
using namespace WREN::Plugin;

struct Case {
    const wchar_t* method;
    std::type_index type;
    const wchar_t* name;  // the name the object answers to
};

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

template <class Kind>
void ExpectTable(Kind* (*get)(const std::wstring&), const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.method));
        Kind* behavior = get(c.method);
        ASSERT_NE(behavior, nullptr);
        EXPECT_EQ(std::type_index(typeid(*behavior)), c.type);
        EXPECT_EQ(behavior->GetName(), c.name);
        EXPECT_EQ(get(c.method), behavior) << "the same object every time";
    }
}

TEST(BehaviorFactory, InitializeTableAndDefault) {
    const std::type_index fallback = typeid(PluginInitializeExecutable);
    ExpectTable<IBehaviorInitialize>(&GetInitializeBehavior, {
        {L"torvikgui", typeid(PluginInitializeTorvikGUI), L"torvikgui"},
        {L"torvikcli", typeid(PluginInitializeTorvikCLI), L"torvikcli"},
        {L"quickclean", typeid(PluginInitializeQuickClean), L"quickclean"},
        {L"updater", typeid(PluginInitializeUpdater), L"updater"},
        {L"foldercollector", typeid(PluginInitializeFolderCollector), L"foldercollector"},
        {L"reboot", typeid(PluginInitializeReboot), L"reboot"},
        {L"", fallback, L"executable"},
        {L"executable", fallback, L"executable"},
        {L"torvik", fallback, L"executable"},      // a collect-only name
        {L"TorvikGUI", fallback, L"executable"},   // names are compared exactly
        {L"torvikgui ", fallback, L"executable"},
    });
}

TEST(BehaviorFactory, ExecuteTableAndDefault) {
    const std::type_index fallback = typeid(PluginExecuteExecutable);
    ExpectTable<IBehaviorExecute>(&GetExecuteBehavior, {
        {L"torvikgui", typeid(PluginExecuteTorvikGUI), L"torvikgui"},
        {L"torvikcli", typeid(PluginExecuteTorvikCLI), L"torvikcli"},
        {L"quickclean", typeid(PluginExecuteQuickClean), L"quickclean"},
        {L"updater", typeid(PluginExecuteUpdater), L"updater"},
        {L"foldercollector", typeid(PluginExecuteFolderCollector), L"foldercollector"},
        {L"reboot", typeid(PluginExecuteReboot), L"reboot"},
        {L"", fallback, L"executable"},
        {L"executable", fallback, L"executable"},
        {L"torvik", fallback, L"executable"},
        {L"Updater", fallback, L"executable"},
    });
}

TEST(BehaviorFactory, CollectTableAndDefault) {
    const std::type_index fallback = typeid(PluginCollectExecutable);
    ExpectTable<IBehaviorCollect>(&GetCollectBehavior, {
        {L"torvik", typeid(PluginCollectTorvik), L"torvik"},
        {L"foldercollector", typeid(PluginCollectFolderCollector), L"foldercollector"},
        {L"", fallback, L"executable"},
        {L"executable", fallback, L"executable"},
        {L"reboot", fallback, L"executable"},    // initialize and execute names only
        {L"updater", fallback, L"executable"},
        {L"torvikgui", fallback, L"executable"},
        {L"Torvik", fallback, L"executable"},
    });
}

TEST(BehaviorFactory, EveryUnknownNameSharesTheOneDefault) {
    EXPECT_EQ(GetExecuteBehavior(L"no-such-method"), GetExecuteBehavior(L""));
    EXPECT_EQ(GetExecuteBehavior(L"another"), GetExecuteBehavior(L"executable"));
    EXPECT_EQ(GetCollectBehavior(L"x"), GetCollectBehavior(L"y"));
    EXPECT_EQ(GetInitializeBehavior(L"x"), GetInitializeBehavior(L""));
    // Each kind has its own object for the same name.
    EXPECT_NE(static_cast<void*>(GetInitializeBehavior(L"updater")), static_cast<void*>(GetExecuteBehavior(L"updater")));
}

}  // namespace

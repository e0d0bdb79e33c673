#include "plugin/BehaviorFactory.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include "plugin/PluginQuickClean.h"
#include "plugin/PluginUpdater.h"
#include "plugin/WrpPluginImpl.h"

namespace WREN {

namespace {

template <class Kind>
class BehaviorRegistry {
public:
    using Maker = std::shared_ptr<Kind> (*)(const std::wstring& name);
    struct Entry {
        const wchar_t* name;
        Maker make;
    };

    BehaviorRegistry(std::unique_ptr<Kind> defaultBehavior, std::initializer_list<Entry> table)
        : m_default(std::move(defaultBehavior)), m_table(table) {}

    Kind* Get(const std::wstring& method) {
        const auto cached = m_cache.find(method);
        if (cached != m_cache.end()) return cached->second.get();
        for (const Entry& entry : m_table) {
            if (method == entry.name) {
                std::shared_ptr<Kind> made = entry.make(method);
                Kind* behavior = made.get();
                m_cache.emplace(method, std::move(made));
                return behavior;
            }
        }
        return m_default.get();
    }

private:
    std::unique_ptr<Kind> m_default;
    std::vector<Entry> m_table;
    std::map<std::wstring, std::shared_ptr<Kind>> m_cache;
};

template <class Kind, class Concrete>
std::shared_ptr<Kind> Make(const std::wstring& name) {
    return std::make_shared<Concrete>(name);
}

}  // namespace

IBehaviorInitialize* GetInitializeBehavior(const std::wstring& method) {
    using namespace Plugin;
    using K = IBehaviorInitialize;
    static BehaviorRegistry<K> registry(std::make_unique<PluginInitializeExecutable>(kDefaultMethod),
                                        {{L"torvikgui", &Make<K, PluginInitializeTorvikGUI>},
                                         {L"torvikcli", &Make<K, PluginInitializeTorvikCLI>},
                                         {L"quickclean", &Make<K, PluginInitializeQuickClean>},
                                         {L"updater", &Make<K, PluginInitializeUpdater>},
                                         {L"foldercollector", &Make<K, PluginInitializeFolderCollector>},
                                         {L"reboot", &Make<K, PluginInitializeReboot>},
                                         {L"collect", &Make<K, PluginInitializeCollect>}});
    return registry.Get(method);
}

IBehaviorExecute* GetExecuteBehavior(const std::wstring& method) {
    using namespace Plugin;
    using K = IBehaviorExecute;
    static BehaviorRegistry<K> registry(std::make_unique<PluginExecuteExecutable>(kDefaultMethod),
                                        {{L"torvikgui", &Make<K, PluginExecuteTorvikGUI>},
                                         {L"torvikcli", &Make<K, PluginExecuteTorvikCLI>},
                                         {L"quickclean", &Make<K, PluginExecuteQuickClean>},
                                         {L"updater", &Make<K, PluginExecuteUpdater>},
                                         {L"foldercollector", &Make<K, PluginExecuteFolderCollector>},
                                         {L"reboot", &Make<K, PluginExecuteReboot>},
                                         {L"collect", &Make<K, PluginExecuteCollect>}});
    return registry.Get(method);
}

IBehaviorCollect* GetCollectBehavior(const std::wstring& method) {
    using namespace Plugin;
    using K = IBehaviorCollect;
    static BehaviorRegistry<K> registry(std::make_unique<PluginCollectExecutable>(kDefaultMethod),
                                        {{L"torvik", &Make<K, PluginCollectTorvik>},
                                         {L"foldercollector", &Make<K, PluginCollectFolderCollector>}});
    return registry.Get(method);
}

}  // namespace WREN

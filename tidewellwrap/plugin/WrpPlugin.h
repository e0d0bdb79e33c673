#pragma once
// The plug-in manager: one bundle of behaviours per configured plug-in.
#include <memory>
#include <vector>

#include "plugin/PluginBehavior.h"

class WrapperConfig;

namespace WREN {

class IArchive;

// The four behaviours of one plug-in. The registries own them; the bundle only points.
struct WRENPluginInstance {
    IBehaviorInitialize* m_pInitialize = nullptr;
    IBehaviorExecute* m_pExecute = nullptr;
    IBehaviorCollect* m_pCollectLog = nullptr;
    IBehaviorCollect* m_pCollectFile = nullptr;
};

}  // namespace WREN

class PluginMgr {
public:
    // Both are borrowed and must outlive the manager.
    PluginMgr(WrapperConfig* config, WREN::IArchive* archive) : m_pConfig(config), m_pArchive(archive) {}
    PluginMgr(const PluginMgr&) = delete;
    PluginMgr& operator=(const PluginMgr&) = delete;

    // Builds one bundle per record, in record order, enabled or not. False (logged) as soon as
    // a method name is not recognised in its place: the configuration is rejected as a whole.
    [[nodiscard]] bool Init();

    const std::vector<std::shared_ptr<WREN::WRENPluginInstance>>& GetPluginInstances() const { return m_plugins; }
    WrapperConfig* GetConfig() const { return m_pConfig; }
    WREN::IArchive* GetArchive() const { return m_pArchive; }

private:
    std::vector<std::shared_ptr<WREN::WRENPluginInstance>> m_plugins;
    WrapperConfig* m_pConfig;
    WREN::IArchive* m_pArchive;
};

#pragma once
// The plug-in manager: one bundle of behaviours per configured plug-in.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/RunManifest.h"
#include "plugin/PluginBehavior.h"
#include "run/ResultCode.h"

class CCmdLineParser;
class PluginMgr;
class WrapperConfig;

namespace WREN {

class IArchive;
class CIPluginConfig;

// The four behaviours of one plug-in. The registries own them; the bundle only points.
struct WRENPluginInstance {
    IBehaviorInitialize* m_pInitialize = nullptr;
    IBehaviorExecute* m_pExecute = nullptr;
    IBehaviorCollect* m_pCollectLog = nullptr;
    IBehaviorCollect* m_pCollectFile = nullptr;

    // Runs the execute behaviour with the plug-in's program moved to ownFileName inside its
    // working folder (and back afterwards), crash dumps switched on around it when configured.
    [[nodiscard]] uint32_t RunExecuteStep(const PluginMgr& manager, const std::wstring& target,
                                          const std::wstring& options, const std::wstring& ownFileName,
                                          const std::wstring& workingFolder, const std::wstring& logFile);
};

}  // namespace WREN

// The command-line option that adds options to a plug-in's program: its name, upper-cased.
std::wstring PluginOptionName(const std::wstring& pluginName);

class PluginMgr {
public:
    // Both are borrowed and must outlive the manager.
    PluginMgr(WrapperConfig* config, WREN::IArchive* archive) : m_pConfig(config), m_pArchive(archive) {}
    PluginMgr(const PluginMgr&) = delete;
    PluginMgr& operator=(const PluginMgr&) = delete;

    // Builds one bundle per record, in record order, enabled or not. False (logged) as soon as
    // a method name is not recognised in its place: the configuration is rejected as a whole.
    [[nodiscard]] bool Init();

    // Runs the plug-ins in order and returns their merged result. ownFileName is this program's
    // file name; *rebootNeeded is set when a plug-in asks for a reboot; the parser supplies
    // extra options keyed by a plug-in's upper-cased name. A critical failure stops the run
    // after that plug-in's collection.
    [[nodiscard]] uint32_t RunPlugins(const std::wstring& ownFileName, bool* rebootNeeded,
                                      const CCmdLineParser& parser);
    // The last run's merged result with its severity, which its code alone does not always tell
    // (a crash, a folder collector that could not start).
    const MergedResult& Outcome() const { return m_outcome; }

    const std::vector<std::shared_ptr<WREN::WRENPluginInstance>>& GetPluginInstances() const { return m_plugins; }
    // One record per plug-in of the last run, in run order: what ran, how it ended, what it
    // collected, and why the others did not run.
    const std::vector<ManifestStep>& Steps() const { return m_steps; }
    WrapperConfig* GetConfig() const { return m_pConfig; }
    WREN::IArchive* GetArchive() const { return m_pArchive; }

private:
    // The step's collections (logs, then suspect files), their left-out lines and its
    // collection line.
    void CollectStep(const WREN::WRENPluginInstance& bundle, const WREN::CIPluginConfig& record,
                     const std::wstring& workingFolder, ManifestStep& step);

    std::vector<std::shared_ptr<WREN::WRENPluginInstance>> m_plugins;
    std::vector<ManifestStep> m_steps;
    MergedResult m_outcome;
    WrapperConfig* m_pConfig;
    WREN::IArchive* m_pArchive;
};

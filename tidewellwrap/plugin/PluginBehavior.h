#pragma once
// The behaviour interfaces: what a plug-in's method names turn into.
#include <cstdint>
#include <string>

class WrapperConfig;

namespace WREN {

class ICollected;
class IArchive;

// Every behaviour answers to one method name and keeps no per-plug-in state: one object
// serves every plug-in that names its method.
class PluginBehaviorBase {
public:
    explicit PluginBehaviorBase(const std::wstring& name) : m_wsName(name) {}
    virtual ~PluginBehaviorBase() = default;
    PluginBehaviorBase(const PluginBehaviorBase&) = delete;
    PluginBehaviorBase& operator=(const PluginBehaviorBase&) = delete;

    const std::wstring& GetName() const { return m_wsName; }

private:
    std::wstring m_wsName;
};

class IBehaviorInitialize : public PluginBehaviorBase {
public:
    using PluginBehaviorBase::PluginBehaviorBase;
    // False skips the plug-in.
    [[nodiscard]] virtual bool Initialize(const WrapperConfig& config, const std::wstring& pluginName) = 0;
};

class IBehaviorExecute : public PluginBehaviorBase {
public:
    using PluginBehaviorBase::PluginBehaviorBase;
    // 0 on success, exactly 1 when a reboot is required, bit 31 set for a failure.
    [[nodiscard]] virtual uint32_t Execute(const std::wstring& target, const std::wstring& workingFolder,
                                           const std::wstring& logFile, const std::wstring& options) = 0;
    // True when a result of 1 means the machine must restart without asking (the scanner's
    // reboot record). The run carries that out at its very end, after the delivery.
    virtual bool ForcesReboot() const { return false; }
    // False for a step that only collects: nothing is moved, started or watched.
    virtual bool StartsProgram() const { return true; }
};

class IBehaviorCollect : public PluginBehaviorBase {
public:
    using PluginBehaviorBase::PluginBehaviorBase;
    // Adds the files the patterns name under source to the archive folder; outcomes only reach the log.
    virtual void Collect(const std::wstring& source, ICollected* patterns, const std::wstring& archiveFolder,
                         IArchive* archive) = 0;
};

}  // namespace WREN

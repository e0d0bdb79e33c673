#pragma once
// The component updater's behaviours.
#include "plugin/PluginBehavior.h"

namespace WREN::Plugin {

class PluginInitializeUpdater : public IBehaviorInitialize {
public:
    using IBehaviorInitialize::IBehaviorInitialize;
    bool Initialize(const WrapperConfig&, const std::wstring&) override { return true; }
};

class PluginExecuteUpdater : public IBehaviorExecute {
public:
    using IBehaviorExecute::IBehaviorExecute;
    uint32_t Execute(const std::wstring& target, const std::wstring& workingFolder, const std::wstring& logFile,
                     const std::wstring& options) override;
};

}  // namespace WREN::Plugin

#pragma once
// The cleaning tool's behaviours.
#include "plugin/PluginBehavior.h"

namespace WREN::Plugin {

class PluginInitializeQuickClean : public IBehaviorInitialize {
public:
    using IBehaviorInitialize::IBehaviorInitialize;
    bool Initialize(const WrapperConfig&, const std::wstring&) override { return true; }
};

class PluginExecuteQuickClean : public IBehaviorExecute {
public:
    using IBehaviorExecute::IBehaviorExecute;
    uint32_t Execute(const std::wstring& target, const std::wstring& workingFolder, const std::wstring& logFile,
                     const std::wstring& options) override;
};

}  // namespace WREN::Plugin

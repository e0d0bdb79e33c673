#include "plugin/PluginQuickClean.h"

#include "app/ResultCode.h"
#include "foundation/Log.h"

namespace WREN::Plugin {

// Launching the tool is not part of this build yet: refuse rather than report a run that never happened.
uint32_t PluginExecuteQuickClean::Execute(const std::wstring&, const std::wstring&, const std::wstring&,
                                  const std::wstring&) {
    APP_LOG(LOG_ERROR, "%s is not available in this build", "PluginExecute::QuickClean");
    return RESULT_START_FAILED;
}

}  // namespace WREN::Plugin

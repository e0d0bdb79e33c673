#include "plugin/PluginQuickClean.h"

#include "plugin/CreateTask.h"
#include "plugin/TaskJudgement.h"

namespace WREN::Plugin {

uint32_t PluginExecuteQuickClean::Execute(const std::wstring& target, const std::wstring& workingFolder,
                                  const std::wstring&, const std::wstring& options) {
    return RunJudgedTask("PluginExecute::QuickClean", target, workingFolder, options, JudgeQuickClean);
}

}  // namespace WREN::Plugin

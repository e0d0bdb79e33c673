#include "plugin/PluginUpdater.h"

#include "plugin/CreateTask.h"
#include "plugin/TaskJudgement.h"

namespace WREN::Plugin {

uint32_t PluginExecuteUpdater::Execute(const std::wstring& target, const std::wstring& workingFolder,
                                  const std::wstring&, const std::wstring& options) {
    return RunJudgedTask("PluginExecute::Updater", target, workingFolder, options, JudgeUpdater);
}

}  // namespace WREN::Plugin

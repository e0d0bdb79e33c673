#include "plugin/PluginQuickClean.h"

#include "foundation/Log.h"
#include "plugin/CreateTask.h"
#include "plugin/TaskJudgement.h"

namespace WREN::Plugin {

uint32_t PluginExecuteQuickClean::Execute(const std::wstring& target, const std::wstring& workingFolder,
                                          const std::wstring&, const std::wstring& options) {
    static const char* const kClass = "PluginExecute::QuickClean";
    const std::wstring command = QuotedCommand(workingFolder, target, options);
    APP_LOG(LOG_ENTER, "%s %S::%S", kClass, workingFolder.c_str(), command.c_str());

    // The cleaning tool keeps its own reports; its console output is not captured.
    DWORD code = 0;
    const bool started = CreateTaskImpl(workingFolder, L"", command, code);
    const uint32_t result = JudgeQuickClean(started, code);

    APP_LOG(LOG_LEAVE, "%s", kClass);
    return result;
}

}  // namespace WREN::Plugin

#include "plugin/WrpPluginImpl.h"

#include "app/ResultCode.h"
#include "foundation/Log.h"

// The scanner hand-over, the launches and the collection are not part of this build yet.
// Until they are, each of these refuses loudly instead of pretending to have done its work.

namespace WREN::Plugin {

namespace {

bool InitializeNotAvailable(const char* classText) {
    APP_LOG(LOG_ERROR, "%s is not available in this build", classText);
    return false;
}

uint32_t ExecuteNotAvailable(const char* classText) {
    APP_LOG(LOG_ERROR, "%s is not available in this build", classText);
    return RESULT_START_FAILED;
}

void CollectNotAvailable(const char* classText) {
    APP_LOG(LOG_ERROR, "%s is not available in this build", classText);
}

}  // namespace

bool PluginInitializeTorvikGUI::Initialize(const WrapperConfig&, const std::wstring&) {
    return InitializeNotAvailable("PluginInitialize::TorvikGUI");
}

bool PluginInitializeTorvikCLI::Initialize(const WrapperConfig&, const std::wstring&) {
    return InitializeNotAvailable("PluginInitialize::TorvikCLI");
}

uint32_t PluginExecuteTorvikGUI::Execute(const std::wstring&, const std::wstring&, const std::wstring&,
                                         const std::wstring&) {
    return ExecuteNotAvailable("PluginExecute::TorvikGUI");
}

uint32_t PluginExecuteTorvikCLI::Execute(const std::wstring&, const std::wstring&, const std::wstring&,
                                         const std::wstring&) {
    return ExecuteNotAvailable("PluginExecute::TorvikCLI");
}

uint32_t PluginExecuteFolderCollector::Execute(const std::wstring&, const std::wstring&, const std::wstring&,
                                               const std::wstring&) {
    return ExecuteNotAvailable("PluginExecuteFolderCollector");
}

uint32_t PluginExecuteReboot::Execute(const std::wstring&, const std::wstring&, const std::wstring&,
                                      const std::wstring&) {
    return ExecuteNotAvailable("PluginExecute::Reboot");
}

uint32_t PluginExecuteExecutable::Execute(const std::wstring&, const std::wstring&, const std::wstring&,
                                          const std::wstring&) {
    return ExecuteNotAvailable("PluginExecute::Executable");
}

void PluginCollectTorvik::Collect(const std::wstring&, ICollected*, const std::wstring&, IArchive*) {
    CollectNotAvailable("PluginCollect::Torvik");
}

void PluginCollectFolderCollector::Collect(const std::wstring&, ICollected*, const std::wstring&, IArchive*) {
    CollectNotAvailable("PluginCollect::FolderCollector");
}

void PluginCollectExecutable::Collect(const std::wstring&, ICollected*, const std::wstring&, IArchive*) {
    CollectNotAvailable("PluginCollect::Executable");
}

}  // namespace WREN::Plugin

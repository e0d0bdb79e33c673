/*
 * Turns the configured plug-in records into bundles of behaviour pointers. Init walks the records,
 * asks the factories for four behaviours by method name and checks each answer before the bundle
 * joins the list. The first name that fails its check ends Init with false.
 */
#include "plugin/WrpPlugin.h"

#include "config/WrapperConfig.h"
#include "foundation/Log.h"
#include "plugin/BehaviorFactory.h"

namespace {

// An unknown name falls back to the default behaviour, whose name then differs from it.
bool Recognised(const std::wstring& method, const WREN::PluginBehaviorBase* behavior) {
    // An empty method accepts whatever the factory returned. Otherwise the match is exact, case
    // included.
    return method.empty() || behavior->GetName() == method;
}

}  // namespace

bool PluginMgr::Init() {
    static const char* const kFunction = "PluginMgr::Init";
    APP_LOG(LOG_ENTER, "%s", kFunction);

    WREN::CIPluginConfig* record = nullptr;
    for (bool more = m_pConfig->GetFirstPlugin(record); more; more = m_pConfig->GetNextPlugin(record)) {
        auto bundle = std::make_shared<WREN::WRENPluginInstance>();
        bundle->m_pCollectFile = WREN::GetCollectBehavior(record->GetCollectFileMethod());
        bundle->m_pCollectLog = WREN::GetCollectBehavior(record->GetCollectLogMethod());
        // One method name picks both the execute and the initialize behaviour, so it must be known
        // to both factories.
        bundle->m_pExecute = WREN::GetExecuteBehavior(record->GetMethod());
        bundle->m_pInitialize = WREN::GetInitializeBehavior(record->GetMethod());

        if (!Recognised(record->GetMethod(), bundle->m_pInitialize)) {
            APP_LOG(LOG_ERROR, "%s unsupported initialize method %S", kFunction, record->GetMethod().c_str());
            // Bundles of earlier records stay in the list on this and the later failures, so after
            // false the list is incomplete.
            return false;
        }
        if (!Recognised(record->GetMethod(), bundle->m_pExecute)) {
            APP_LOG(LOG_ERROR, "%s unsupported execute method %S", kFunction, record->GetMethod().c_str());
            return false;
        }
        if (!Recognised(record->GetCollectLogMethod(), bundle->m_pCollectLog)) {
            APP_LOG(LOG_ERROR, "%s unsupported collect method %S", kFunction,
                    record->GetCollectLogMethod().c_str());
            return false;
        }
        if (!Recognised(record->GetCollectFileMethod(), bundle->m_pCollectFile)) {
            APP_LOG(LOG_ERROR, "%s unsupported collect method %S", kFunction,
                    record->GetCollectFileMethod().c_str());
            return false;
        }
        // Appends without clearing, which keeps record order but allows for one Init per manager.
        m_plugins.push_back(std::move(bundle));
    }

    APP_LOG(LOG_LEAVE, "%s", kFunction);
    return true;
}

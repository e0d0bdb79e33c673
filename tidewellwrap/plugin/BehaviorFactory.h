#pragma once
// Turns method names into behaviour objects. One registry per kind, built on first use and
// kept until process exit; each caches one shared object per recognised method name.
#include <string>

#include "plugin/PluginBehavior.h"

namespace WREN {

// Never null: a name no table knows (empty, "executable" or anything else) gives the
// kind's default behaviour, whose name is "executable". Names are compared exactly.
IBehaviorInitialize* GetInitializeBehavior(const std::wstring& method);
IBehaviorExecute* GetExecuteBehavior(const std::wstring& method);
IBehaviorCollect* GetCollectBehavior(const std::wstring& method);

}  // namespace WREN

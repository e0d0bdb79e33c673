// Building the plug-in bundles and rejecting a configuration with an unknown method.
#include <gtest/gtest.h>

#include <typeindex>
#include <typeinfo>

#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "plugin/BehaviorFactory.h"
#include "plugin/PluginQuickClean.h"
#include "plugin/PluginUpdater.h"
#include "plugin/WrpPlugin.h"
#include "plugin/WrpPluginImpl.h"
#include "run/CmdLineParser.h"
#include "run/ResultCode.h"
#include "support/Fixtures.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

using namespace WREN::Plugin;

class PluginMgrTest : public ::testing::Test {
protected:
    // Loads a configuration whose Plugins element holds the given children.
    void Load(const std::string& plugins) {
        const std::wstring path = m_dir / L"WREN.xml";
        ASSERT_TRUE(WriteFileBytes(path, "<Config><Plugins>" + plugins + "</Plugins></Config>"));
        ASSERT_TRUE(m_config.LoadConfig(WideToAnsi(path)));
    }
    static std::string Plugin(const std::string& name, const std::string& order, const std::string& method,
                              const std::string& collect = "", const std::string& enable = "true") {
        return "<Plugin name=\"" + name + "\" enable=\"" + enable + "\" order=\"" + order +
               "\"><Execute path=\"p\" method=\"" + method + "\">t.exe</Execute>" + collect + "</Plugin>";
    }

    TempDir m_dir{L"mgr"};
    WrapperConfig m_config;
    LogCapture m_log;
};

TEST_F(PluginMgrTest, ShippedConfigurationGetsOneBundlePerRecordInOrder) {
    ASSERT_TRUE(m_config.LoadConfig(WideToAnsi(FixturePath(L"WREN.shipped.xml"))));
    PluginMgr manager(&m_config, nullptr);
    ASSERT_TRUE(manager.Init());

    struct Expected {
        std::type_index initialize, execute, collectLog, collectFile;
    };
    const Expected expected[] = {
        {typeid(PluginInitializeQuickClean), typeid(PluginExecuteQuickClean), typeid(PluginCollectExecutable),
         typeid(PluginCollectExecutable)},
        {typeid(PluginInitializeUpdater), typeid(PluginExecuteUpdater), typeid(PluginCollectExecutable),
         typeid(PluginCollectExecutable)},
        {typeid(PluginInitializeExecutable), typeid(PluginExecuteExecutable), typeid(PluginCollectExecutable),
         typeid(PluginCollectExecutable)},
        {typeid(PluginInitializeTorvikGUI), typeid(PluginExecuteTorvikGUI), typeid(PluginCollectTorvik),
         typeid(PluginCollectTorvik)},
        {typeid(PluginInitializeReboot), typeid(PluginExecuteReboot), typeid(PluginCollectExecutable),
         typeid(PluginCollectExecutable)},
        {typeid(PluginInitializeExecutable), typeid(PluginExecuteExecutable), typeid(PluginCollectExecutable),
         typeid(PluginCollectExecutable)},
        {typeid(PluginInitializeExecutable), typeid(PluginExecuteExecutable), typeid(PluginCollectExecutable),
         typeid(PluginCollectExecutable)},
    };
    const auto& bundles = manager.GetPluginInstances();
    ASSERT_EQ(bundles.size(), std::size(expected));
    for (size_t i = 0; i < bundles.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::type_index(typeid(*bundles[i]->m_pInitialize)), expected[i].initialize);
        EXPECT_EQ(std::type_index(typeid(*bundles[i]->m_pExecute)), expected[i].execute);
        EXPECT_EQ(std::type_index(typeid(*bundles[i]->m_pCollectLog)), expected[i].collectLog);
        EXPECT_EQ(std::type_index(typeid(*bundles[i]->m_pCollectFile)), expected[i].collectFile);
    }
    const std::string log = m_log.Text();
    EXPECT_NE(log.find("[I] PluginMgr::Init"), std::string::npos) << log;
    EXPECT_NE(log.find("[O] PluginMgr::Init"), std::string::npos) << log;
}

TEST_F(PluginMgrTest, MixedCaseMethodsInTheFileAreRecognised) {
    Load(Plugin("Scanner", "1", "TorvikGUI",
                "<CollectLog enable=\"true\" method=\"Torvik\"/><CollectFile enable=\"true\" method=\"FolderCollector\"/>") +
         Plugin("Clean", "2", "QUICKCLEAN") + Plugin("Plain", "3", "Executable"));
    PluginMgr manager(&m_config, nullptr);
    ASSERT_TRUE(manager.Init());
    const auto& bundles = manager.GetPluginInstances();
    ASSERT_EQ(bundles.size(), 3u);
    EXPECT_EQ(bundles[0]->m_pInitialize, WREN::GetInitializeBehavior(L"torvikgui"));
    EXPECT_EQ(bundles[0]->m_pExecute, WREN::GetExecuteBehavior(L"torvikgui"));
    EXPECT_EQ(bundles[0]->m_pCollectLog, WREN::GetCollectBehavior(L"torvik"));
    EXPECT_EQ(bundles[0]->m_pCollectFile, WREN::GetCollectBehavior(L"foldercollector"));
    EXPECT_EQ(bundles[1]->m_pExecute, WREN::GetExecuteBehavior(L"quickclean"));
    EXPECT_EQ(bundles[2]->m_pExecute, WREN::GetExecuteBehavior(L""));
}

TEST_F(PluginMgrTest, PluginsNamingTheSameMethodShareOneObject) {
    Load(Plugin("first", "1", "updater") + Plugin("second", "2", "Updater"));
    PluginMgr manager(&m_config, nullptr);
    ASSERT_TRUE(manager.Init());
    const auto& bundles = manager.GetPluginInstances();
    ASSERT_EQ(bundles.size(), 2u);
    EXPECT_EQ(bundles[0]->m_pExecute, bundles[1]->m_pExecute);
    EXPECT_EQ(bundles[0]->m_pInitialize, bundles[1]->m_pInitialize);
}

TEST_F(PluginMgrTest, UnknownMethodInAnyPlaceRejectsTheConfiguration) {
    struct Case {
        const char* label;
        std::string plugins;
        const char* logLine;
        size_t bundlesKept;
    };
    const Case cases[] = {
        {"collect-only name as method", Plugin("a", "1", "") + Plugin("b", "2", "torvik"),
         "[*] PluginMgr::Init unsupported initialize method torvik", 1},
        {"unknown method of a disabled plug-in", Plugin("a", "1", "format-disk", "", "false"),
         "[*] PluginMgr::Init unsupported initialize method format-disk", 0},
        {"reboot as collect-log method",
         Plugin("a", "1", "reboot", "<CollectLog enable=\"true\" method=\"reboot\"><Log>*</Log></CollectLog>"),
         "[*] PluginMgr::Init unsupported collect method reboot", 0},
        {"updater as collect-file method",
         Plugin("a", "1", "", "<CollectFile enable=\"true\" method=\"Updater\"/>") + Plugin("b", "2", ""),
         "[*] PluginMgr::Init unsupported collect method updater", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        WrapperConfig config;
        const std::wstring path = m_dir / L"bad.xml";
        ASSERT_TRUE(WriteFileBytes(path, "<Config><Plugins>" + c.plugins + "</Plugins></Config>"));
        ASSERT_TRUE(config.LoadConfig(WideToAnsi(path)));
        PluginMgr manager(&config, nullptr);
        EXPECT_FALSE(manager.Init());
        EXPECT_EQ(manager.GetPluginInstances().size(), c.bundlesKept);
        const std::string text = log.Text();
        EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
        EXPECT_NE(text.find("[I] PluginMgr::Init"), std::string::npos) << text;
        EXPECT_EQ(text.find("[O] PluginMgr::Init"), std::string::npos) << "no leave line after a failure\n" << text;
    }
}

TEST_F(PluginMgrTest, MethodOfADisabledCollectElementIsNeverChecked) {
    Load(Plugin("a", "1", "", "<CollectLog enable=\"false\" method=\"reboot\"/><CollectFile method=\"bogus\"/>"));
    PluginMgr manager(&m_config, nullptr);
    EXPECT_TRUE(manager.Init());
    EXPECT_EQ(manager.GetPluginInstances().size(), 1u);
}

TEST_F(PluginMgrTest, NoPluginsGiveAnEmptyListAndSuccess) {
    Load("");
    PluginMgr manager(&m_config, nullptr);
    EXPECT_TRUE(manager.Init());
    EXPECT_TRUE(manager.GetPluginInstances().empty());
}

// The tool keeps the first record of an order; the others are named in the log and listed in
// the manifest's steps right after the record that kept their order.
TEST_F(PluginMgrTest, RecordsDroppedForTheirOrderAreReportedAsSteps) {
    Load(Plugin("first", "2", "", "", "false") + Plugin("later", "3", "", "", "false") +
         Plugin("second", "2", "") + Plugin("fourth", "-1", "", "", "false") + Plugin("fifth", "-1", ""));
    PluginMgr manager(&m_config, nullptr);
    ASSERT_TRUE(manager.Init());
    const CCmdLineParser parser(L"Tidewell.exe");
    EXPECT_EQ(manager.RunPlugins(L"Tidewell.exe", nullptr, parser), RESULT_SUCCESS);

    std::vector<std::pair<std::wstring, std::string>> steps;
    for (const ManifestStep& step : manager.Steps()) steps.emplace_back(step.name, step.skipped);
    const std::vector<std::pair<std::wstring, std::string>> expected = {
        {L"first", "disabled"}, {L"second", "duplicate order"}, {L"later", "disabled"},
        {L"fourth", "disabled"}, {L"fifth", "duplicate order"}};
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(Logged(m_log, "Plug-in second skipped: plug-in first has the same order 2 (duplicate order)"))
        << m_log.Text();
    EXPECT_TRUE(Logged(m_log, "Plug-in fifth skipped: plug-in fourth has the same order -1")) << m_log.Text();
}

// A program that is not there is a failure of every execute behaviour that starts one, never
// a success. (The reboot step starts none; it has tests of its own on the registry.)
TEST_F(PluginMgrTest, BehavioursReportFailureWhenTheirProgramIsMissing) {
    for (const wchar_t* method : {L"", L"torvikgui", L"torvikcli", L"quickclean", L"updater", L"foldercollector"})
        EXPECT_TRUE(IsFailure(WREN::GetExecuteBehavior(method)->Execute(L"t.exe", L"C:\\", L"", L"")));
    // Without a proxy setting the scanner's hand-over has nothing to write.
    for (const wchar_t* method : {L"torvikgui", L"torvikcli", L"updater", L"quickclean", L"foldercollector",
                                  L"reboot", L""})
        EXPECT_TRUE(WREN::GetInitializeBehavior(method)->Initialize(m_config, L"x"));
    EXPECT_NE(m_log.Text().find("launch PluginExecute::Updater failed, last error="), std::string::npos);
    EXPECT_NE(m_log.Text().find("PluginExecute::TorvikGUI Failed 2 launch Fernwatch"), std::string::npos)
        << m_log.Text();
}

}  // namespace

// The proxy hand-over into the scanner's kv.repos and the reboot record the scanner leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Reboot.h"
#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "plugin/WrpPluginImpl.h"
#include "proxy/KeyValueRepository.h"
#include "run/ResultCode.h"
#include "support/Fixtures.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

using namespace WREN::Plugin;

class ProxyHandOverTest : public ::testing::Test {
protected:
    // A configuration rooted in the scratch folder; proxy empty leaves the element out.
    void Load(const std::string& proxy, const std::string& plugins) {
        const std::wstring path = m_dir / L"WREN.xml";
        std::string xml = "<Config><Root>" + WideToAnsi(m_dir.Path()) + "</Root>";
        if (!proxy.empty()) xml += "<ClientEnvironmentProxy>" + proxy + "</ClientEnvironmentProxy>";
        xml += "<Plugins>" + plugins + "</Plugins></Config>";
        ASSERT_TRUE(WriteFileBytes(path, xml));
        ASSERT_TRUE(m_config.LoadConfig(WideToAnsi(path)));
    }
    static std::string Plugin(const std::string& name, const std::string& order, const std::string& path) {
        return "<Plugin name=\"" + name + "\" enable=\"true\" order=\"" + order + "\"><Execute path=\"" + path +
               "\" method=\"torvikgui\">Scanner.exe</Execute></Plugin>";
    }
    std::vector<std::pair<std::wstring, std::wstring>> Repository(const std::wstring& folder) {
        MaskedKeyValueRepository repository;
        std::vector<std::pair<std::wstring, std::wstring>> pairs;
        if (!repository.Load(folder + L"\\kv.repos")) return pairs;
        std::wstring key, value;
        for (int more = repository.GetFirst(key, value); more; more = repository.GetNext(key, value))
            pairs.emplace_back(key, value);
        return pairs;
    }

    TempDir m_dir{L"handover"};
    WrapperConfig m_config;
    LogCapture m_log;
    PluginInitializeTorvikGUI m_gui{L"torvikgui"};
    PluginInitializeTorvikCLI m_cli{L"torvikcli"};
};

TEST_F(ProxyHandOverTest, WritesTheProxyAndKeepsTheScannersOtherKeys) {
    Load("proxy.example.test:8080", Plugin("Fernwatch", "1", "FW_WREN"));
    const std::wstring folder = m_dir / L"FW_WREN";
    ASSERT_TRUE(CreateDirectoryRecursive(folder, false));
    {
        MaskedKeyValueRepository existing;
        ASSERT_TRUE(existing.SetValue(L"ScannerOwn", L"kept", 0));
        ASSERT_TRUE(existing.SetValue(L"ProxyBypassList", L"old", 0));
        ASSERT_TRUE(existing.Save(folder + L"\\kv.repos"));
    }
    EXPECT_TRUE(m_gui.Initialize(m_config, L"fernwatch"));
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"ProxyBypassList", L""}, {L"ProxyServerList", L"proxy.example.test:8080"}, {L"ScannerOwn", L"kept"}};
    EXPECT_EQ(Repository(folder), expected);
    EXPECT_TRUE(Logged(m_log, "PluginInitialize::torvikgui")) << m_log.Text();
}

TEST_F(ProxyHandOverTest, TheShippedColonIsHandedOverAndTheFirstRecordOfTheNameChoosesTheFolder) {
    Load(":", Plugin("Fernwatch", "1", "First") + Plugin("Fernwatch", "2", "Second"));
    ASSERT_TRUE(CreateDirectoryRecursive(m_dir / L"First", false));
    ASSERT_TRUE(CreateDirectoryRecursive(m_dir / L"Second", false));
    EXPECT_TRUE(m_cli.Initialize(m_config, L"fernwatch"));
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {{L"ProxyBypassList", L""},
                                                                         {L"ProxyServerList", L":"}};
    EXPECT_EQ(Repository(m_dir / L"First"), expected);
    EXPECT_FALSE(FileExists(m_dir / L"Second\\kv.repos"));
    EXPECT_TRUE(Logged(m_log, "PluginInitialize::torvikcli")) << m_log.Text();
}

TEST_F(ProxyHandOverTest, NoProxyWritesNothingAndAMissingFolderRefusesThePlugin) {
    Load("", Plugin("Fernwatch", "1", "Missing"));
    EXPECT_TRUE(m_gui.Initialize(m_config, L"fernwatch"));
    EXPECT_FALSE(FileExists(m_dir / L"Missing"));

    m_config = WrapperConfig();
    Load("host:3128", Plugin("Fernwatch", "1", "Missing"));
    EXPECT_FALSE(m_gui.Initialize(m_config, L"fernwatch"));
    EXPECT_TRUE(Logged(m_log, "[*] Failed set proxy to Fernwatch")) << m_log.Text();
}

// The reboot record lives in the real (Wine prefix) registry; the reboot request is recorded.
class RebootRecordTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear() { (void)::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kRebootRecordKey, kRebootRecordValue); }
    static void SetRecord(DWORD value) {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kRebootRecordKey, kRebootRecordValue, REG_DWORD, &value,
                                    sizeof(value)),
                  ERROR_SUCCESS);
    }
    static bool RecordExists() {
        DWORD value = 0, size = sizeof(value);
        return ::RegGetValueW(HKEY_LOCAL_MACHINE, kRebootRecordKey, kRebootRecordValue, RRF_RT_ANY, nullptr, &value,
                              &size) == ERROR_SUCCESS;
    }
    uint32_t Execute() { return m_reboot.Execute(L"None", L"folder", L"", L""); }

    std::vector<UINT> m_requests;
    ExitWindowsScope m_exitWindows{[this](UINT flags, DWORD) {
        m_requests.push_back(flags);
        return TRUE;
    }};
    PluginExecuteReboot m_reboot{L"reboot"};
    LogCapture m_log;
};

TEST_F(RebootRecordTest, ValueOneAsksForAForcedRebootLaterAndStaysUntilItIsRequested) {
    SetRecord(1);
    EXPECT_EQ(Execute(), RESULT_REBOOT_REQUESTED);
    EXPECT_TRUE(m_reboot.ForcesReboot());
    // The reboot itself waits for the end of the run, and so does the record's removal: a run
    // that ends before then leaves it, and the next run asks for the reboot again.
    EXPECT_TRUE(m_requests.empty());
    EXPECT_TRUE(RecordExists());
    EXPECT_EQ(Execute(), RESULT_REBOOT_REQUESTED);
    EXPECT_EQ(CountLines(m_log, "[-] Reboot Needed, RebootWindows"), 2u) << m_log.Text();

    EXPECT_TRUE(RemoveRebootRecord());
    EXPECT_FALSE(RecordExists());
    EXPECT_TRUE(Logged(m_log, "[-] Reboot record removed: the reboot is requested")) << m_log.Text();
    EXPECT_TRUE(RemoveRebootRecord());  // nothing left to remove is no failure
    EXPECT_EQ(Execute(), RESULT_SUCCESS);
}

TEST_F(RebootRecordTest, AnyOtherValueIsUsedUpWithoutRebootAndAMissingOneIsOnlyLogged) {
    SetRecord(0);
    EXPECT_EQ(Execute(), RESULT_SUCCESS);
    EXPECT_FALSE(RecordExists());
    SetRecord(2);
    EXPECT_EQ(Execute(), RESULT_SUCCESS);
    EXPECT_FALSE(RecordExists());
    EXPECT_EQ(Execute(), RESULT_SUCCESS);
    EXPECT_TRUE(m_requests.empty());
    EXPECT_EQ(CountLines(m_log, "[-] No Reboot Needed, RebootWindows"), 3u) << m_log.Text();
    EXPECT_EQ(CountLines(m_log, "[O] Failed to query reboot value, GetLastError=2"), 1u) << m_log.Text();
}

TEST_F(RebootRecordTest, AMissingKeyIsANoticeAndNoReboot) {
    // A key of its own that does not exist: the shared prefix keeps the real one.
    PluginExecuteReboot reboot{L"reboot", L"SOFTWARE\\QuillVaren\\Fernwatch-absent-in-this-test"};
    EXPECT_EQ(reboot.Execute(L"None", L"folder", L"", L""), RESULT_SUCCESS);
    EXPECT_TRUE(m_requests.empty());
    EXPECT_TRUE(Logged(m_log, "[-] Open registry key failed. Software\\QuillVaren\\Fernwatch")) << m_log.Text();
}

}  // namespace

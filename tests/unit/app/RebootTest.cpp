// The start-program record, the end-of-run reboot decision and the forced reboot, with the
// system's reboot request and message box recorded instead of made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Reboot.h"
#include "config/WrapperConfig.h"
#include "support/Fixtures.h"
#include "support/LogText.h"

namespace {

// Sets just the four reboot switches over WrapperConfig's own defaults; the table below passes
// them in this same order.
struct RebootSettings : WrapperConfig {
    RebootSettings(bool needed, bool autoReboot, bool silent, bool prompt) {
        m_bRebootNeeded = needed;
        m_bAutoReboot = autoReboot;
        m_bRebootSilent = silent;
        m_bRebootPrompt = prompt;
    }
};

// The two vectors are declared before the callbacks that write to them, so they are built earlier
// and destroyed later. The callbacks hold this, so they must not outlive the fixture.
class RebootTest : public ::testing::Test {
protected:
    std::vector<std::pair<UINT, DWORD>> m_requests;
    std::vector<std::wstring> m_boxes;
    // Takes the place of the system's reboot request while it lives; returning TRUE reports the
    // request as accepted.
    ExitWindowsScope m_exitWindows{[this](UINT flags, DWORD reason) {
        m_requests.emplace_back(flags, reason);
        return TRUE;
    }};
    MessageBoxCall m_box = [this](const wchar_t* text, const wchar_t* caption, UINT type) {
        m_boxes.push_back(std::wstring(caption) + L"|" + text + L"|" + std::to_wstring(type));
        return IDOK;
    };
    LogCapture m_log;
};

TEST_F(RebootTest, EndOfRunRebootsAsksOrLeavesItToTheUser) {
    // Caption, text and box type, joined by the m_box callback; type 0 is MB_OK.
    const std::wstring box = L"Warning|Please restart your system to complete operations!|0";
    const struct {
        const char* why;
        bool needed, autoReboot, silent, prompt;
        bool reboots, asks;
    } cases[] = {
        {"nothing asked for a reboot", false, true, false, true, false, false},
        {"AUTOREBOOT", true, true, false, true, true, false},
        {"AUTOREBOOT beats silent", true, true, true, false, true, false},
        {"prompt", true, false, false, true, false, true},
        {"silent wins over prompt", true, false, true, true, false, false},
        {"shipped: neither silent nor prompt", true, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        m_requests.clear();
        m_boxes.clear();
        // All cases write to one log, so each compares the count with the one before it.
        const size_t requiredBefore = CountLines(m_log, "[-] Reboot required");
        EndOfRunReboot(RebootSettings(c.needed, c.autoReboot, c.silent, c.prompt), m_box);
        EXPECT_EQ(m_requests.size(), c.reboots ? 1u : 0u);
        if (c.reboots) {
            // The element is read only when a reboot is expected; the flags are 2 | 4 = 6, with
            // reason 0.
            EXPECT_EQ(m_requests[0], std::make_pair(UINT(EWX_REBOOT | EWX_FORCE), DWORD(0)));
        }
        EXPECT_EQ(m_boxes, c.asks ? std::vector<std::wstring>{box} : std::vector<std::wstring>{});
        EXPECT_EQ(CountLines(m_log, "[-] Reboot required"), requiredBefore + (c.needed ? 1 : 0));
    }
    // Two rows reboot by themselves. The first row also has AUTOREBOOT set but needs no reboot, so
    // it must add no line.
    EXPECT_EQ(CountLines(m_log, "[-] Automatically reboot"), 2u) << m_log.Text();
}

TEST_F(RebootTest, RebootNowEnablesTheShutdownPrivilegeAndForcesTheReboot) {
    EXPECT_TRUE(RebootNow());
    EXPECT_EQ(m_requests, (std::vector<std::pair<UINT, DWORD>>{{6u, 0u}}));
    {
        // The inner scope covers the fixture's callback, so the refused request is not recorded.
        // When it ends, the fixture's callback is back, which is why the total after three calls
        // is 2.
        ExitWindowsScope refused([](UINT, DWORD) { return FALSE; });
        EXPECT_FALSE(RebootNow());
    }
    EXPECT_TRUE(RebootNow());
    EXPECT_EQ(m_requests.size(), 2u);
}

TEST_F(RebootTest, TheProgramIsRecordedExactlyAsStarted) {
    // The second path holds a space, which shows that the program is stored without added quotes.
    for (const wchar_t* path : {L"Tidewell.exe", L"C:\\Support Tools\\Tidewell.exe"}) {
        RegisterStartProgram(path);
        wchar_t stored[MAX_PATH] = {};
        // The size is in bytes, not characters: the buffer's room going in, the length of the
        // value coming out.
        DWORD type = 0, size = sizeof(stored);
        // RRF_RT_ANY accepts a value of any type, so a wrong one fails at the type check below and
        // not here.
        ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, kFernwatchKey, L"ProgramPath", RRF_RT_ANY, &type, stored, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(std::wstring(stored), path);
        // For Tidewell.exe this is (12 + 1) * 2 = 26 bytes.
        EXPECT_EQ(size, (wcslen(path) + 1) * sizeof(wchar_t));  // with its terminator
    }
    EXPECT_TRUE(Logged(m_log, "[.] RegisterStartProgram(): C:\\Support Tools\\Tidewell.exe")) << m_log.Text();
    EXPECT_EQ(CountLines(m_log,
                         "[.] Register Start Program success: HKLM\\SOFTWARE\\QuillVaren\\Fernwatch\\ProgramPath"),
              2u);
    RegisterStartProgram(nullptr);
    RegisterStartProgram(L"");
    // Null and the empty string are each refused with one line.
    EXPECT_EQ(CountLines(m_log, "[*] RegisterStartProgram(): invalid wcsStartProgramPath"), 2u) << m_log.Text();
}

}  // namespace

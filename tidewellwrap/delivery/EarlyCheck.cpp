#include "delivery/EarlyCheck.h"

#include <cstdio>
#include <system_error>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"

std::string EarlyCheckLine(const char* way, const std::wstring& target, const std::string& problem,
                           const std::wstring& outputFolder) {
    const std::string where = std::string(way) + " target " + WideToAnsi(target);
    if (problem.empty()) return where + " reachable.\n\n";
    return where + " not reachable now (" + problem + "): the result stays in " + WideToAnsi(outputFolder) +
           " and the upload is tried at the end.\n\n";
}

void PrintEarlyCheckLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void EarlyCheck::Start(const char* who, std::function<void()> check) {
    try {
        m_thread = std::thread(std::move(check));
    } catch (const std::system_error& e) {
        // Without a thread the upload at the end still tells what happened.
        APP_LOG(LOG_ERROR, "%s cannot start the check: %s", who, e.what());
    }
}

void EarlyCheck::Wait() {
    if (m_thread.joinable()) m_thread.join();
}

#pragma once
// A check, at the start of the run and beside the plug-ins, that a delivery target answers, so
// that a wrong address or password shows up before the collection rather than after it. It
// says what it found on the console as soon as it knows. Each way (FTP, HTTPS) gives the check.
#include <functional>
#include <string>
#include <thread>

// The console line for a check's outcome: "<way> target <target> reachable." when problem is
// empty, else "... not reachable now (<problem>): the result stays in <outputFolder> and the
// upload is tried at the end."
std::string EarlyCheckLine(const char* way, const std::wstring& target, const std::string& problem,
                           const std::wstring& outputFolder);

// Prints a check's line in one call, so it never mixes with the plug-ins' progress lines.
void PrintEarlyCheckLine(const std::string& line);

class EarlyCheck {
public:
    EarlyCheck() = default;
    ~EarlyCheck() { Wait(); }
    EarlyCheck(const EarlyCheck&) = delete;
    EarlyCheck& operator=(const EarlyCheck&) = delete;

    // Runs check on a thread of its own; who names it in the log when no thread can be had.
    void Start(const char* who, std::function<void()> check);
    // Returns once the check is over (the upload must not run beside it).
    void Wait();

private:
    std::thread m_thread;
};

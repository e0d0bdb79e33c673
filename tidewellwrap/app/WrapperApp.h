#pragma once
// The run's application object: the configuration plus the stages of one run.
#include <cstdint>
#include <string>

#include "config/WrapperConfig.h"
#include "payload/OwnSignature.h"
#include "run/ResultCode.h"

class CCmdLineParser;

class WrapperAPP : public WrapperConfig {
public:
    // Extracts the payload (unless NOSFX), loads the configuration, applies the command-line
    // overrides and prepares the output folder. False ends the run as an initialization failure.
    [[nodiscard]] bool Initialize(const CCmdLineParser& parser);

    // Runs the plug-ins into the result archive; returns the merged result.
    [[nodiscard]] uint32_t Run(const CCmdLineParser& parser);

    // Run's merged result with its severity, for the stages after it to merge into.
    const MergedResult& Outcome() const { return m_outcome; }

    // The result archive's path relative to the current folder, once Run has named it.
    const std::wstring& ArchivePath() const { return m_wsArchivePath; }

    // After a failed Initialize: one line that says why, and the run's code.
    const std::wstring& InitFailureText() const { return m_wsInitFailure; }
    uint32_t InitFailureCode() const { return m_dwInitFailureCode; }

    // What Initialize found of the tool's own signature.
    const OwnSignature& Signature() const { return m_signature; }

private:
    // Records why initialization fails; returns false for the caller to return.
    bool InitFails(std::wstring why, uint32_t code = RESULT_INIT_FAILED);
    [[nodiscard]] bool PrepareWorkFolder(const OwnImage& self);
    // "OwnSignature: signed, <verdict>" or "unsigned" in the log.
    void LogSignature() const;
    [[nodiscard]] bool PrepareOutputFolder();
    // Names each option on the command line that neither the tool nor a plug-in knows.
    void ReportUnknownOptions(const CCmdLineParser& parser);

    std::wstring m_wsArchivePath;
    MergedResult m_outcome;
    std::wstring m_wsInitFailure;
    uint32_t m_dwInitFailureCode = RESULT_INIT_FAILED;
    OwnSignature m_signature;
    // Set when the own file could not be opened for the check.
    bool m_bSignatureUnchecked = false;
};

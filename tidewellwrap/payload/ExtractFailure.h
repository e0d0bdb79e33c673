#pragma once
// The failure an extraction reports. Files are written by several threads, but the result must
// be the one extracting entry after entry would give: the failure at the lowest entry wins, and
// at the same entry a failure of its block's decoding comes before one of writing the file.
#include <cstdint>

enum class FailureStep {
    Block,   // decoding or checking the solid block that holds the entry's bytes
    Crc,     // the entry's bytes do not match its CRC
    Bounds,  // the entry's bytes lie outside its block
    Create,  // the output file
    Write,
    Close,
};

struct ExtractFailure {
    uint32_t entry = 0;     // for Block: the first entry of the block
    int code = 0;           // Extract7z's result
    FailureStep step = FailureStep::Block;
    uint32_t detail = 0;    // Block: the archive's block index; file steps: the system error
};

// Keeps the failure that extracting in archive order would meet first. Not locked: the
// caller guards it.
class FirstFailure {
public:
    void Offer(const ExtractFailure& failure) {
        if (!m_bSet || Precedes(failure, m_failure)) m_failure = failure;
        m_bSet = true;
    }
    bool IsSet() const { return m_bSet; }
    const ExtractFailure& Get() const { return m_failure; }
    // Entries past the failure are not extracted: in archive order the run ends before them.
    bool Stops(uint32_t entry) const { return m_bSet && entry > m_failure.entry; }

    static bool Precedes(const ExtractFailure& a, const ExtractFailure& b) {
        if (a.entry != b.entry) return a.entry < b.entry;
        return a.step == FailureStep::Block && b.step != FailureStep::Block;
    }

private:
    ExtractFailure m_failure;
    bool m_bSet = false;
};

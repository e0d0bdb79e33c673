#pragma once
// The report writer: an XML document is built line by line in a wide buffer and streamed
// out in UTF-8 through a byte consumer each time the buffer grows past the ceiling, so a
// document of any size needs no more than one buffer's worth of memory.
#include <windows.h>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/Log.h"

// The buffer is written out once it holds more than this many characters.
constexpr int kXmlStrBufferSizeCeiling = 5000;

// Byte output of a report. Owners delete the concrete type, never through this interface.
class IXmlBufferConsumer {
public:
    virtual bool PreWrite() = 0;
    virtual int Write(const void* data, DWORD size, DWORD* written) = 0;
    virtual void CloseBuffer() = 0;

protected:
    ~IXmlBufferConsumer() = default;
};

class IXmlWriterHandler {
public:
    // Called after each line with the buffer's length; true means the buffer went out and is
    // to be emptied.
    virtual bool DoWrite(size_t size) = 0;
    virtual int DoGenerateReport(const wchar_t* fileName, void* data) = 0;

protected:
    ~IXmlWriterHandler() = default;
};

// Lower-case hexadecimal digits, no prefix, no leading zeros.
std::wstring IntToHexText(unsigned value);

// Element text with markup characters replaced by entity references. Control characters
// that XML 1.0 cannot carry become the text "&#x..;" (escaped once more), so they survive a
// round trip as readable text rather than making the document unreadable.
std::wstring EscapeXmlText(const std::wstring& text);

class XmlTextWriter {
public:
    XmlTextWriter();
    XmlTextWriter(const XmlTextWriter&) = delete;
    XmlTextWriter& operator=(const XmlTextWriter&) = delete;

    void SetHandler(IXmlWriterHandler* handler) { m_pHandler = handler; }

    void StartElement(const std::wstring& name);
    void WriteElement(const std::wstring& name, const std::wstring& text);
    void EndElement();

    // Moves the buffered text out, leaving the buffer empty.
    std::wstring TakeBuffer();
    // UTF-8 bytes of text; with out null, the number of bytes needed (0 on failure).
    static int GetUtf8String(const std::wstring& text, char* out, int outSize);

private:
    void WriteLine(const std::wstring& text);

    std::vector<std::wstring> m_elements;  // open elements, innermost last
    std::wstring m_wsBuffer;
    int m_nDepth = 0;
    IXmlWriterHandler* m_pHandler = nullptr;
};

// One object writes one document: the declaration is buffered at construction.
// Consumer is constructed from the file name and must implement IXmlBufferConsumer.
template <typename Consumer>
class XMLReport : public IXmlWriterHandler {
public:
    XMLReport() = default;
    virtual ~XMLReport() = default;
    XMLReport(const XMLReport&) = delete;
    XMLReport& operator=(const XMLReport&) = delete;

    // 1 when the whole document reached the consumer. On 0 the thread's last-error value is the
    // one the failing step left (the consumer's PreWrite or Write), whatever ran after it.
    [[nodiscard]] int GenerateReport(const wchar_t* fileName, void* data);

    bool DoWrite(size_t size) override;

protected:
    [[nodiscard]] int DoOutputToFile();

    XmlTextWriter m_Writer;
    std::unique_ptr<Consumer> m_pBufWriter;

private:
    // A chunk lost in the middle leaves a damaged file, so the whole report fails.
    bool m_bOutputFailed = false;
    DWORD m_dwOutputError = ERROR_SUCCESS;  // last-error value of the latest failed output
};

template <typename Consumer>
int XMLReport<Consumer>::GenerateReport(const wchar_t* fileName, void* data) {
    COMMON_LOG(LOG_ENTER, "GenerateReport() szFilename=%S", fileName ? fileName : L"");
    COMMON_LOG(LOG_ERROR, "GenerateReport() __FW_XML_STR_BUFFER_SIZE_CEILING__ = %d",
               kXmlStrBufferSizeCeiling);
    try {
        m_pBufWriter.reset(new (std::nothrow) Consumer(fileName ? fileName : L""));
    } catch (const std::exception&) {
        m_pBufWriter.reset();
    }
    if (!m_pBufWriter) {
        COMMON_LOG(LOG_ERROR, "GenerateReport() invalid m_pBufWriter, Error=%lu", ::GetLastError());
        return 0;
    }
    m_Writer.SetHandler(this);
    m_bOutputFailed = false;
    m_dwOutputError = ERROR_SUCCESS;

    int result = 0;
    DWORD error = ERROR_SUCCESS;
    if (!m_pBufWriter->PreWrite()) {
        error = ::GetLastError();
        COMMON_LOG(LOG_ERROR, "GenerateReport() m_pBufWriter->PreWrite() failed, Error=%lu", error);
    } else {
        int generated = 0;
        try {
            generated = DoGenerateReport(fileName, data);
        } catch (const std::exception&) {
            generated = 0;
        }
        if (!generated) {
            error = ::GetLastError();
            COMMON_LOG(LOG_ERROR, "GenerateReport() DoGenerateReport() failed, Error=%lu", error);
        } else if (!DoOutputToFile() || m_bOutputFailed) {
            // A chunk may have failed earlier, during the generation: its error is the one kept.
            error = m_dwOutputError;
            COMMON_LOG(LOG_ERROR, "GenerateReport() DoOutputToFile() failed, Error=%lu", error);
        } else {
            result = 1;
        }
        m_pBufWriter->CloseBuffer();
    }

    m_pBufWriter.reset();
    m_Writer.SetHandler(nullptr);
    COMMON_LOG(LOG_LEAVE, "GenerateReport()");
    if (!result) ::SetLastError(error);  // closing the output must not hide the failure's error
    return result;
}

template <typename Consumer>
bool XMLReport<Consumer>::DoWrite(size_t size) {
    if (size <= static_cast<size_t>(kXmlStrBufferSizeCeiling)) return false;
    if (DoOutputToFile() == 1) return true;
    COMMON_LOG(LOG_ERROR, "DoWrite() DoOutputToFile() failed, Error=%lu", m_dwOutputError);
    return false;
}

template <typename Consumer>
int XMLReport<Consumer>::DoOutputToFile() {
    if (!m_pBufWriter) {
        m_dwOutputError = ::GetLastError();
        COMMON_LOG(LOG_ERROR, "DoOutputToFile() invalid m_pBufWriter, Error=%lu", m_dwOutputError);
        return 0;
    }
    int result = 0;
    try {
        const std::wstring text = m_Writer.TakeBuffer();
        const int size = XmlTextWriter::GetUtf8String(text, nullptr, 0);
        if (size <= 0) {
            // Nothing to write (an empty buffer) is not a failure.
            COMMON_LOG(LOG_ERROR, "DoOutputToFile() m_Writer.GetUtf8String() failed, Error=%lu",
                       ::GetLastError());
            return 1;
        }
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
        if (!buffer) {
            m_dwOutputError = ::GetLastError();
            COMMON_LOG(LOG_ERROR, "DoOutputToFile() invalid pBuffer, Error=%lu", m_dwOutputError);
            m_bOutputFailed = true;
            return 0;
        }
        if (XmlTextWriter::GetUtf8String(text, buffer.get(), size) != size) {
            m_dwOutputError = ::GetLastError();
            COMMON_LOG(LOG_ERROR, "DoOutputToFile() m_Writer.GetUtf8String() failed, Error=%lu",
                       m_dwOutputError);
        } else {
            DWORD written = 0;
            if (!m_pBufWriter->Write(buffer.get(), static_cast<DWORD>(size), &written)) {
                m_dwOutputError = ::GetLastError();
                COMMON_LOG(LOG_ERROR, "DoOutputToFile() m_pBufWriter->Write() failed, Error=%lu",
                           m_dwOutputError);
            } else {
                result = 1;
            }
        }
    } catch (const std::exception&) {
        m_dwOutputError = ::GetLastError();
        result = 0;
    }
    if (!result) m_bOutputFailed = true;
    return result;
}

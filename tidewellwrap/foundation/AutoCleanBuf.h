#pragma once
// A zero-filled heap array for Win32 calls that fill or read a buffer, grown on demand.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

class IAutoCleanBuf {
public:
    virtual ~IAutoCleanBuf() = default;
    virtual uint32_t GetCount() const = 0;
    virtual uint32_t GetByteSize() const = 0;
    virtual uint32_t GetElementSize() const = 0;
    virtual void Resize(uint32_t count) = 0;
    virtual void EnsureByteSize(uint32_t bytes) = 0;
    virtual void* GetData() = 0;
};

template <typename T>
class AutoCleanBuf : public IAutoCleanBuf {
public:
    explicit AutoCleanBuf(uint32_t count) : m_dwCount(0) { Resize(count); }
    AutoCleanBuf(const AutoCleanBuf&) = delete;
    AutoCleanBuf& operator=(const AutoCleanBuf&) = delete;

    uint32_t GetCount() const override { return m_dwCount; }
    uint32_t GetByteSize() const override { return m_dwCount * GetElementSize(); }
    uint32_t GetElementSize() const override { return sizeof(T); }

    // Discards the old contents: callers refill the buffer after growing it.
    void Resize(uint32_t count) override {
        m_pData.reset();
        m_dwCount = 0;
        const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
        // A size that does not fit 32 bits is asked for as the largest size, and fails as such.
        const size_t request = bytes > std::numeric_limits<uint32_t>::max()
                                   ? std::numeric_limits<size_t>::max() / sizeof(T)
                                   : static_cast<size_t>(count);
        std::unique_ptr<T[]> data(new T[request]);
        std::memset(data.get(), 0, request * sizeof(T));
        m_pData = std::move(data);
        m_dwCount = count;
    }

    void EnsureByteSize(uint32_t bytes) override {
        if (GetByteSize() >= bytes) return;
        Resize(static_cast<uint32_t>((static_cast<uint64_t>(bytes) + sizeof(T) - 1) / sizeof(T)));
    }

    void* GetData() override { return m_pData.get(); }
    T* Data() { return m_pData.get(); }

private:
    uint32_t m_dwCount;
    std::unique_ptr<T[]> m_pData;
};

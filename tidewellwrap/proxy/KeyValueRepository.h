#pragma once
// A small persistent map of wide-string keys and values, kept on disk as an XML document:
// one direct child of the root element per key, its text being the value.
#include <map>
#include <string>
#include <vector>

#include "proxy/XOrEncryptBuffer.h"
#include "xml/DefaultXmlBufferConsumer.h"
#include "xml/XmlBufferProvider.h"
#include "xml/XmlParser.h"
#include "xml/XmlReport.h"

class IKeyValueRepository {
public:
    virtual ~IKeyValueRepository() = default;
    // With noOverwrite non-zero an existing key is left alone and 0 comes back.
    virtual int SetValue(const std::wstring& key, const std::wstring& value, int noOverwrite) = 0;
    virtual int GetValue(const std::wstring& key, std::wstring& value) = 0;
    virtual int GetFirst(std::wstring& key, std::wstring& value) = 0;
    virtual int GetNext(std::wstring& key, std::wstring& value) = 0;
};

namespace KVRepositoryImpl {

// Keys are ordered by their UTF-16 code units, case-sensitive.
class KVMapRepository : public IKeyValueRepository {
public:
    KVMapRepository() : m_cursor(m_map.end()) {}
    KVMapRepository(const KVMapRepository&) = delete;
    KVMapRepository& operator=(const KVMapRepository&) = delete;

    int SetValue(const std::wstring& key, const std::wstring& value, int noOverwrite) override;
    int GetValue(const std::wstring& key, std::wstring& value) override;
    int GetFirst(std::wstring& key, std::wstring& value) override;
    int GetNext(std::wstring& key, std::wstring& value) override;

    size_t Size() const { return m_map.size(); }

private:
    std::map<std::wstring, std::wstring> m_map;
    std::map<std::wstring, std::wstring>::iterator m_cursor;
};

// Turns each direct child of the root into one pair of the target.
template <typename Provider>
class KeyValueRepositoryReader : public XmlReader<Provider> {
public:
    explicit KeyValueRepositoryReader(IKeyValueRepository& target) : m_target(target) {}

    int StartElement(const XML_Char* name, const XML_Char** /*attributes*/) override {
        m_names.emplace_back(name);
        m_wsCurrentName = m_names.back();
        return 1;
    }

    void CharacterData(const XML_Char* text, int length) override {
        if (m_names.size() != 2) return;
        (void)m_target.SetValue(m_wsCurrentName, std::wstring(text, static_cast<size_t>(length)), 0);
    }

    void EndElement(const XML_Char* name) override {
        if (!m_names.empty() && m_names.back() == name) m_names.pop_back();
        if (!m_names.empty()) m_wsCurrentName = m_names.back();
    }

private:
    IKeyValueRepository& m_target;
    std::wstring m_wsCurrentName;
    std::vector<std::wstring> m_names;  // open elements, root first
};

template <typename Consumer>
class KeyValueRepositoryWriter : public XMLReport<Consumer> {
public:
    // data is the IKeyValueRepository to write.
    int DoGenerateReport(const wchar_t* /*fileName*/, void* data) override {
        auto* repository = static_cast<IKeyValueRepository*>(data);
        if (!repository) return 0;
        this->m_Writer.StartElement(L"KeyValueRepository");
        std::wstring key, value;
        for (int more = repository->GetFirst(key, value); more; more = repository->GetNext(key, value))
            this->m_Writer.WriteElement(key, value);
        this->m_Writer.EndElement();
        return 1;
    }
};

}  // namespace KVRepositoryImpl

template <typename Provider, typename Consumer>
class KeyValueRepository : public IKeyValueRepository {
public:
    int SetValue(const std::wstring& key, const std::wstring& value, int noOverwrite) override {
        return m_map.SetValue(key, value, noOverwrite);
    }
    int GetValue(const std::wstring& key, std::wstring& value) override { return m_map.GetValue(key, value); }
    int GetFirst(std::wstring& key, std::wstring& value) override { return m_map.GetFirst(key, value); }
    int GetNext(std::wstring& key, std::wstring& value) override { return m_map.GetNext(key, value); }

    size_t Size() const { return m_map.Size(); }

    // Adds the file's pairs to the map. 0 when the file cannot be opened or is not
    // well-formed; the pairs read before the damage stay.
    [[nodiscard]] int Load(const std::wstring& path) {
        KVRepositoryImpl::KeyValueRepositoryReader<Provider> reader(m_map);
        return reader.Read(path);
    }

    // Writes the whole map, in key order, replacing the file.
    [[nodiscard]] int Save(const std::wstring& path) {
        KVRepositoryImpl::KeyValueRepositoryWriter<Consumer> writer;
        return writer.GenerateReport(path.c_str(), static_cast<IKeyValueRepository*>(&m_map));
    }

private:
    KVRepositoryImpl::KVMapRepository m_map;
};

// kv.repos, masked on disk.
using MaskedKeyValueRepository = KeyValueRepository<XOrEncryptBufferProvider, XOrEncryptBufferConsumer>;
// Plain files such as commonsetting.dat.
using PlainKeyValueRepository = KeyValueRepository<DefaultXmlBufferProvider, DefaultXmlBufferConsumer>;

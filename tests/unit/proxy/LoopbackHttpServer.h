#pragma once
// A tiny HTTP server on 127.0.0.1 (ephemeral port) that answers every GET with one body.
#include <winsock2.h>

#include <atomic>
#include <string>
#include <thread>

class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::string body, std::string contentType = "application/x-ns-proxy-autoconfig");
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    bool Started() const { return m_listener != INVALID_SOCKET; }
    unsigned short Port() const { return m_port; }
    std::wstring Url(const std::wstring& path) const;
    int Requests() const { return m_requests.load(); }
    void SetBody(const std::string& body);

private:
    void Serve();

    std::string m_body;
    std::string m_contentType;
    SOCKET m_listener = INVALID_SOCKET;
    unsigned short m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
unsigned short UnusedLoopbackPort();

#include "LoopbackHttpServer.h"

#include <ws2tcpip.h>

#include <mutex>

namespace {

std::mutex g_bodyLock;

struct WinsockUser {
    WinsockUser() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockUser() { ::WSACleanup(); }
};

SOCKET BindLoopback(unsigned short& port) {
    static WinsockUser winsock;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof(address);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    port = ntohs(address.sin_port);
    return s;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::string body, std::string contentType)
    : m_body(std::move(body)), m_contentType(std::move(contentType)) {
    m_listener = BindLoopback(m_port);
    if (m_listener == INVALID_SOCKET) return;
    if (::listen(m_listener, 8) != 0) {
        ::closesocket(m_listener);
        m_listener = INVALID_SOCKET;
        return;
    }
    m_thread = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listener != INVALID_SOCKET) ::closesocket(m_listener);
}

std::wstring LoopbackHttpServer::Url(const std::wstring& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(m_port) + path;
}

void LoopbackHttpServer::SetBody(const std::string& body) {
    std::lock_guard<std::mutex> guard(g_bodyLock);
    m_body = body;
}

void LoopbackHttpServer::Serve() {
    while (!m_stop) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(m_listener, &ready);
        timeval wait = {0, 50000};
        if (::select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
        SOCKET client = ::accept(m_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        // Read the request head; the body of a GET is empty.
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int got = ::recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<size_t>(got));
        }
        ++m_requests;
        std::string body;
        {
            std::lock_guard<std::mutex> guard(g_bodyLock);
            body = m_body;
        }
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + m_contentType +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body;
        ::send(client, response.data(), static_cast<int>(response.size()), 0);
        ::shutdown(client, SD_SEND);
        ::closesocket(client);
    }
}

unsigned short UnusedLoopbackPort() {
    unsigned short port = 0;
    SOCKET s = BindLoopback(port);
    if (s != INVALID_SOCKET) ::closesocket(s);
    return port;
}

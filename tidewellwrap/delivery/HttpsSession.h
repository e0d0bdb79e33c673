#pragma once
// One HTTPS request through libcurl over Schannel, whose server proves itself inside the TLS
// handshake (its key against the pin, or the system's trust store) before any byte of the
// request, its credentials or its body leaves. Shared by the upload and the early check.
#include <cstdint>
#include <functional>
#include <string>

#include "delivery/HttpsOutcome.h"
#include "delivery/HttpsTarget.h"

// A request's body: size bytes handed out piece by piece; rewind starts it again.
struct HttpsBody {
    uint64_t size = 0;
    std::function<bool(char* buffer, size_t capacity, size_t& given)> read;  // false: cannot be read
    std::function<bool()> rewind;
};

struct HttpsRequest {
    const char* verb = "HEAD";  // "HEAD" (no body) or "PUT"
    std::wstring path;
    bool withCredentials = false;
    const HttpsBody* body = nullptr;
    std::function<void(uint64_t sent, uint64_t total)> progress;  // while the body goes out
    long stallSeconds = 60;  // a connection that moves nothing for this long has failed, and so has
                             // an answer not complete this long after the last byte of the body
};

// Sends request to target's host through proxy and waits for the answer. Everything it
// learned is in the outcome; failures are logged under who, never with a secret.
HttpsOutcome PerformHttpsRequest(const HttpsTarget& target, const HttpsUrl& parts, const HttpsProxy& proxy,
                                 const HttpsRequest& request, const char* who);

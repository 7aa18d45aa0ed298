// One form post over HTTP or HTTPS (libcurl). Blocking, so it runs on a
// worker thread. Redirects stay on the scheme of the address given.
#pragma once

#include <atomic>
#include <string>

namespace platform {

struct HttpPostRequest {
    enum class Auth { None, Basic, Digest, Ntlm };
    std::string url;  // http:// or https:// only
    std::string body;
    std::string userAgent, accept, contentType;
    Auth auth = Auth::None;
    std::string user, password;
    int maxRedirects = 5;
    long maxSendBytesPerSecond = 0;  // 0: no limit
    bool http10 = false;
    std::string caFile;
    int timeoutMs = 30000;
};

struct HttpPostResult {
    int transportError = 0;  // libcurl's code; 0 when an answer came
    std::string error;
    long status = 0;
    std::string reason;
    std::string body;  // at most the first 64 KiB
    double bytesPerSecond = 0;
};

// The scheme of an address in lower case ("http"), or "" when it has none.
std::string UrlScheme(const std::string& url);

HttpPostResult HttpPost(const HttpPostRequest& req, const std::atomic<bool>& cancel);

// A plain GET of an http:// or https:// address (redirects followed on its
// scheme, at most 5), connecting within 10 s and done within timeoutMs.
HttpPostResult HttpGet(const std::string& url, int timeoutMs, const std::atomic<bool>& cancel);

}  // namespace platform

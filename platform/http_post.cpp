/*
 * Sends one HTTP or HTTPS request through libcurl and collects the answer in an HttpPostResult.
 * HttpPost and HttpGet first reject any address whose scheme, as UrlScheme reads it, is not http
 * or https. They then set up a CurlEasy handle and register KeepBody and KeepReason to fill the
 * result's body and reason during the transfer before calling Perform. A transport failure fills
 * transportError and error and leaves status at 0; otherwise status holds the response code, and
 * HttpPost also records the upload speed.
 */
#include "platform/http_post.h"

#include <cctype>

#include "platform/curl_easy.h"

namespace platform {

namespace {

// Cap on the stored response body; anything past 64 KiB is still read but dropped.
constexpr size_t kMaxBody = 64 * 1024;

// libcurl write callback that appends only what still fits under kMaxBody. For example, with 65000
// bytes kept, a 2000-byte chunk adds just 536. It still returns the full chunk length, because
// returning less would make libcurl abort the transfer.
size_t KeepBody(char* data, size_t size, size_t n, void* p) {
    auto* body = static_cast<std::string*>(p);
    size_t len = size * n;
    if (body->size() < kMaxBody) body->append(data, std::min(len, kMaxBody - body->size()));
    return len;
}

// The reason of the last status line ("HTTP/1.1 404 Not Found"): redirects come first.
size_t KeepReason(char* data, size_t size, size_t n, void* p) {
    // libcurl calls this once per header line, so a line starting with HTTP/ is a status line.
    // Each status line overwrites the reason, which leaves the final response's reason.
    std::string line(data, size * n);
    if (line.compare(0, 5, "HTTP/") == 0) {
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        // The reason is everything after the second space. A status line with fewer than two
        // spaces, such as "HTTP/2 200", yields an empty reason.
        std::string reason = b == std::string::npos ? "" : line.substr(b + 1);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        *static_cast<std::string*>(p) = reason;
    }
    return size * n;
}

}  // namespace

std::string UrlScheme(const std::string& url) {
    size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return "";
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = url[i];
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
        scheme += char(std::tolower(c));
    }
    return scheme;
}

HttpPostResult HttpPost(const HttpPostRequest& req, const std::atomic<bool>& cancel) {
    HttpPostResult r;
    const std::string scheme = UrlScheme(req.url);
    if (scheme != "http" && scheme != "https") {
        r.transportError = CURLE_UNSUPPORTED_PROTOCOL;
        r.error = "only http:// and https:// addresses are posted to";
        return r;
    }
    CurlEasy curl(scheme, req.timeoutMs, cancel);
    if (!curl) {
        r.transportError = CURLE_FAILED_INIT;
        r.error = "unable to start the web client";
        return r;
    }
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS data, so req.body must stay unchanged until Perform
    // returns. The explicit size means bytes after an embedded NUL are sent too.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    if (!req.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.userAgent.c_str());
    // The header list must outlive Perform and is freed right after it. With neither accept nor
    // contentType set, it stays null and no extra headers are added.
    curl_slist* headers = nullptr;
    if (!req.accept.empty()) headers = curl_slist_append(headers, ("Accept: " + req.accept).c_str());
    if (!req.contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + req.contentType).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // A maxRedirects of 0 or less turns following off.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(req.maxRedirects));
    // A redirect must not turn the POST into a GET that drops the data.
    curl_easy_setopt(h, CURLOPT_POSTREDIR, long(CURL_REDIR_POST_ALL));
    if (req.http10) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    if (req.maxSendBytesPerSecond > 0)
        curl_easy_setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t(req.maxSendBytesPerSecond));
    if (req.auth != HttpPostRequest::Auth::None) {
        // Indexed by the Auth enumerator's value, so the table must keep the enum's order: None,
        // Basic, Digest, Ntlm.
        static const long kAuth[] = {CURLAUTH_NONE, CURLAUTH_BASIC, CURLAUTH_DIGEST, CURLAUTH_NTLM};
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, kAuth[int(req.auth)]);
        curl_easy_setopt(h, CURLOPT_USERNAME, req.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, req.password.c_str());
    }
    curl.TrustAlso(req.caFile);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &KeepBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &KeepReason);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.reason);

    CURLcode rc = curl.Perform();
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        r.transportError = int(rc);
        r.error = curl.ErrorText(rc);
        return r;
    }
    // Reached only on CURLE_OK, so status is the code of the last response after any redirects.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_off_t speed = 0;
    // The average upload speed of the whole transfer, in bytes per second, as libcurl measured it.
    curl_easy_getinfo(h, CURLINFO_SPEED_UPLOAD_T, &speed);
    r.bytesPerSecond = double(speed);
    return r;
}

// Follows the same flow as HttpPost but with no body, headers or authentication, and records no
// upload speed.
HttpPostResult HttpGet(const std::string& url, int timeoutMs, const std::atomic<bool>& cancel) {
    HttpPostResult r;
    const std::string scheme = UrlScheme(url);
    if (scheme != "http" && scheme != "https") {
        r.transportError = CURLE_UNSUPPORTED_PROTOCOL;
        r.error = "only http:// and https:// addresses are fetched";
        return r;
    }
    CurlEasy curl(scheme, timeoutMs, cancel);
    if (!curl) {
        r.transportError = CURLE_FAILED_INIT;
        r.error = "unable to start the web client";
        return r;
    }
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &KeepBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &KeepReason);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.reason);
    CURLcode rc = curl.Perform();
    if (rc != CURLE_OK) {
        r.transportError = int(rc);
        r.error = curl.ErrorText(rc);
        return r;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

}  // namespace platform

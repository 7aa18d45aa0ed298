// What every libcurl exchange here shares: one handle, limited to the schemes
// allowed, bounded in time, stoppable by the owner's cancel flag.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <string>

namespace platform {

class CurlEasy {
public:
    // protocols: libcurl's list ("smtp,smtps"); redirects keep to the same list.
    CurlEasy(const std::string& protocols, int timeoutMs, const std::atomic<bool>& cancel);
    ~CurlEasy();
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    CURL* get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // Called with libcurl's debug records (CURLINFO_TEXT, _HEADER_IN, _HEADER_OUT); the data records are not.
    void OnDebug(std::function<void(curl_infotype, const std::string&)> f);
    void TrustAlso(const std::string& caFile);
    CURLcode Perform();
    // The error in words: libcurl's detail when it gave one.
    std::string ErrorText(CURLcode rc) const;
    bool Cancelled() const { return cancel_.load(); }

private:
    static int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int Debug(CURL*, curl_infotype type, char* data, size_t size, void* p);

    CURL* h_ = nullptr;
    const std::atomic<bool>& cancel_;
    std::function<void(curl_infotype, const std::string&)> debug_;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

// Splits a debug record into its lines, without line ends.
void ForEachLine(const std::string& text, const std::function<void(const std::string&)>& f);

}  // namespace platform

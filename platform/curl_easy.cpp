/*
 * Wraps one libcurl easy handle per exchange. The constructor sets up the handle, and the cancel
 * flag is polled through the progress callback so that a running Perform can be stopped from
 * another thread. Optional debug records pass through a static trampoline to the owner's function.
 * ErrorText turns a result code into text, preferring libcurl's own error buffer.
 */
#include "platform/curl_easy.h"

#include <mutex>

#include "platform/text.h"

namespace platform {

namespace {
std::once_flag gCurlInit;
}

CurlEasy::CurlEasy(const std::string& protocols, int timeoutMs, const std::atomic<bool>& cancel) : cancel_(cancel) {
    // curl_global_init is not thread-safe, so call_once makes sure it runs a single time per
    // process before any handle is created.
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h_ = curl_easy_init();
    // When init fails, h_ stays null and the object tests false; owners should check it before
    // using the handle.
    if (!h_) return;
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    // One exchange per handle: the connection ends (SMTP's QUIT) within Perform.
    curl_easy_setopt(h_, CURLOPT_FORBID_REUSE, 1L);  // a worker thread: no alarm signals for name lookups
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
    if (timeoutMs > 0) {
        curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, long(timeoutMs));
        curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, long(timeoutMs));
    }
    // The transfer-info callback only runs when progress is enabled, so this is required for the
    // cancel flag to be polled.
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &CurlEasy::Progress);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
}

CurlEasy::~CurlEasy() {
    if (!h_) return;
    curl_easy_setopt(h_, CURLOPT_VERBOSE, 0L);  // the debug receiver may be gone already
    curl_easy_cleanup(h_);
}

int CurlEasy::Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // ErrorText reports as a cancellation.
    return static_cast<CurlEasy*>(p)->cancel_.load() ? 1 : 0;
}

int CurlEasy::Debug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
    auto* self = static_cast<CurlEasy*>(p);
    // Data records are dropped here; only text and header records reach the owner's function.
    if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT)
        self->debug_(type, std::string(data, size));
    return 0;
}

void CurlEasy::OnDebug(std::function<void(curl_infotype, const std::string&)> f) {
    debug_ = std::move(f);
    // The trampoline is installed only here, after debug_ is set, so Debug always has a function
    // to call.
    curl_easy_setopt(h_, CURLOPT_DEBUGFUNCTION, &CurlEasy::Debug);
    curl_easy_setopt(h_, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(h_, CURLOPT_VERBOSE, 1L);
}

void CurlEasy::TrustAlso(const std::string& caFile) {
    if (!caFile.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, caFile.c_str());
}

CURLcode CurlEasy::Perform() {
    // Clearing the buffer means a detail left over from an earlier Perform is never reported for
    // this one.
    errbuf_[0] = '\0';
    return curl_easy_perform(h_);
}

std::string CurlEasy::ErrorText(CURLcode rc) const {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return "cancelled: the server is shutting down";
    std::string t = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

void ForEachLine(const std::string& text, const std::function<void(const std::string&)>& f) {
    for (const std::string& line : text::Lines(text))
        if (!line.empty()) f(line);
}

}  // namespace platform

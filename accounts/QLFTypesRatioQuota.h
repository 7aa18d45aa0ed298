// The arithmetic of upload/download ratios ("Private P2P") and disk quotas:
// whether a download is covered by the credit, what an upload earns, and the
// status lines that tell the client where it stands. Pure functions over the
// session's values, so every decision can be checked on its own.
#pragma once

#include <cstdint>
#include <string>

// Ratio methods: bytes or files, kept per session or on the account.
enum TQLFRatioMethod : uint8_t {
    QLFRatio_BytesPerSession = 0,
    QLFRatio_FilesPerSession = 1,
    QLFRatio_BytesPerAccount = 2,
    QLFRatio_FilesPerAccount = 3,
};

struct TQLFRatio {
    uint8_t Method = 0;
    uint8_t Up = 1;    // bytes or files to upload ...
    uint8_t Down = 1;  // ... to earn this many to download
};

struct TQLFRatioDownloadDecision {
    bool Allowed = true;
    std::string NeedText;  // "You need to Upload : ..." when refused
};

// Whether the credit covers a download of FileSize bytes from RestartPos.
TQLFRatioDownloadDecision QLFRatioCheckDownload(const TQLFRatio& r, double Credit, int64_t FileSize, int64_t RestartPos);
// The credit after an upload of Bytes bytes (one file).
double QLFRatioCreditAfterUpload(const TQLFRatio& r, double Credit, int64_t Bytes);
// What QLFRatioCreditAfterUpload added, taken back (a deleted partial upload earns nothing).
double QLFRatioCreditUndoUpload(const TQLFRatio& r, double Credit, int64_t Bytes);
// The credit after a completed download; byte methods were charged block by block.
double QLFRatioCreditAfterDownload(const TQLFRatio& r, double Credit);
// "INFO: Private P2P: ..." for the method, empty for an unknown one.
std::string QLFRatioStatusText(const TQLFRatio& r, double Credit);
// "INFO: Disk Quota: Current Status is ..."
std::string QLFQuotaStatusText(int64_t Usage, int64_t Max);
// Whether Block more bytes would take Usage past Max.
inline bool QLFQuotaWouldExceed(int64_t Usage, int64_t Block, int64_t Max) { return Block > Max - Usage; }

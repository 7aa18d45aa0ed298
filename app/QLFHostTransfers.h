// Transfers: what may be downloaded or uploaded, the counters of each block,
// and the replies and records when a transfer ends.
#pragma once

#include <string>

#include "app/QLFHostCore.h"

class TQLFHostTransfers {
public:
    explicit TQLFHostTransfers(TQLFHostCore& core) : C(core) {}

    std::string RatioText(const TQLFOnlineUser& u) const;
    std::string QuotaText(const TQLFOnlineUser& u) const;
    // The ratio and quota lines that precede a transfer's final reply, each with Prefix.
    std::string StatusLines(const TQLFOnlineUser& u, const std::string& Prefix) const;

    void ValidateGet(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    void ValidatePut(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed, bool append);
    // An upload block of Len bytes arrived; the quota may stop the upload before it is written.
    void StorDataAvailable(QFTP_TFtpCtrlSocket* Client, int32_t& Len);
    // What StorDataAvailable would still accept: the quota's headroom.
    void UploadAllowance(QFTP_TFtpCtrlSocket* Client, int64_t& Allowed);
    // Count bytes of a download went out.
    void UpdateXfer(QFTP_TFtpCtrlSocket* Client, int32_t Count);
    void RetrDataSent(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void UpdateQuota(QFTP_TFtpCtrlSocket* Client, int64_t Delta);
    void RetrSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void RetrSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void StorSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void StorSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error);

private:
    TQLFHostCore& C;
};

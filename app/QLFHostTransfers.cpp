/*
 * Holds the transfer hooks the engine calls around RETR and STOR, which keep each session's
 * statistics, ratio credit and disk quota in step with the bytes moved. ValidateGet and
 * ValidatePut decide whether a transfer may start and log the decision, and the per-block hooks
 * update counters, quota usage and per-block credit as data flows. The Connected hooks record the
 * start time and the REST offset, and the Closed hooks use them to compute bytes and speed, settle
 * the credit, and send the status and final reply lines. FStatsXferPercentDown serves as the
 * running byte position for both directions and is reset once each transfer closes.
 */
#include "app/QLFHostTransfers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/QLFGlobals.h"
#include "platform/file_io.h"
#include "platform/path_resolve.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

// "(hh:mm:ss - KB - KBytes/s)", one second always added to the elapsed time.
std::string StatsText(double startDate, int64_t bytes, int64_t* seconds, float* speed) {
    // Adds one second to the elapsed time, so a transfer that ends at once still spans a second.
    const double elapsedDays = platform::NowDateTime() - startDate + 1.0 / 86400.0;
    // Whole seconds, never below 1, so the speed division cannot divide by zero. For example, 2.5
    // s elapsed plus the added second rounds to 4 s, and 10240 bytes then shows as 2.500 KBytes/s,
    // with a speed of 2560 bytes per second.
    const int64_t secs = std::max<int64_t>(1, int64_t(std::llround(elapsedDays * 86400.0)) % 86400);
    char buf[160];
    std::snprintf(buf, sizeof buf, "(%s - %.3f KB - %.3f KBytes/s)", QLFFormatHMS(elapsedDays).c_str(),
                  double(bytes) / 1024.0, double(bytes) / (double(secs) * 1024.0));
    *seconds = secs;
    *speed = float(double(bytes) / double(secs));
    return buf;
}

}  // namespace

std::string TQLFHostTransfers::RatioText(const TQLFOnlineUser& u) const {
    return QLFRatioStatusText(u.Ratio(), u.GetPrivateP2PRatioCreditValue());
}

std::string TQLFHostTransfers::QuotaText(const TQLFOnlineUser& u) const {
    return u.FDiskQuotaEnabled ? QLFQuotaStatusText(u.QuotaUsage(), u.FDiskQuotaMax) : "";
}

std::string TQLFHostTransfers::StatusLines(const TQLFOnlineUser& u, const std::string& Prefix) const {
    std::string lines;
    if (u.FPrivateP2PRatioEnabled) lines = Prefix + RatioText(u);
    // The two status lines are joined by CR LF, each with the caller's prefix. Either one, or
    // both, may be absent.
    if (u.FDiskQuotaEnabled) lines += (lines.empty() ? "" : "\r\n") + Prefix + QuotaText(u);
    return lines;
}

void TQLFHostTransfers::ValidateGet(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    TQLFSettings& set = C.Settings();
    TQLFOnlineUser* u = QLFSessionOf(Client);
    // Setting 2 refuses every download, and the "550-" line comes before the engine's own refusal.
    if (set.AdvancedAllowXferDir() == 2) {
        Allowed = false;
        C.Server->SendAnswer(Client, "550-Quillfort FTP Server is configured for UPLOAD-ONLY by the administrator.");
        return;
    }
    // Without a session, the checks run on an empty rights list, and Allowed ends up false anyway.
    const TQLFAccessChecks checks = u ? u->Checks() : TQLFAccessChecks(TQLFDirAccessRightsList());
    Allowed = u && !C.DM.QFEngine_IsInstallDirAndDoWeProtect(FilePath) &&
              checks.CheckDIRAccess(platform::IncludeTrailingSlash(platform::ExtractFileDir(FilePath)));
    bool noAccess = false, noFile = false;
    if (Allowed && !checks.CheckRETRFile(FilePath)) Allowed = false, noAccess = true;
    const platform::PathFacts facts = Client->FactsOf(FilePath);
    // A missing file does not clear Allowed. It only chooses the NoFile log entry.
    if (Allowed && facts.kind != platform::PathKind::File) noFile = true;
    if (Allowed) u->FIsRequestedDownloadAFreeFile = QLFCheckFileFree(FilePath, set.FreeFiles_ListOfFiles());
    // Free files and targets that are not files skip the ratio check, so they need no credit.
    if (Allowed && !noFile && !u->FIsRequestedDownloadAFreeFile && u->FPrivateP2PRatioEnabled) {
        const TQLFRatioDownloadDecision d =
            QLFRatioCheckDownload(u->Ratio(), u->GetPrivateP2PRatioCreditValue(), facts.size, Client->RestartPos);
        if (!d.Allowed) {
            Allowed = false;
            C.Server->SendAnswer(Client,
                                 "550-Private P2P: You do not have enough credits to download this file. "
                                 "Upload files to increase your credit.");
            C.Server->SendAnswer(Client, "550-" + RatioText(*u));
            C.Server->SendAnswer(Client, "550-" + d.NeedText);
            C.Log(Client, QLFLogAction_DL_Deny_NotEnoughCredit, FilePath);
            return;
        }
    }
    // NoAccess is tested first, because a refused RETR also leaves Allowed false.
    const int kind = noAccess                           ? QLFLogAction_DL_Deny_NoAccess
                     : !Allowed                         ? QLFLogAction_DL_Deny
                     : noFile                           ? QLFLogAction_DL_Deny_NoFile
                     : u->FIsRequestedDownloadAFreeFile ? QLFLogAction_DL_FreeFile_Allow
                                                        : QLFLogAction_DL_Allow;
    C.Log(Client, kind, FilePath);
}

void TQLFHostTransfers::ValidatePut(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed, bool append) {
    TQLFSettings& set = C.Settings();
    TQLFOnlineUser* u = QLFSessionOf(Client);
    // Set to false first, so every early return below refuses the upload.
    Allowed = false;
    // Setting 1 refuses every upload, in the same way setting 2 refuses downloads in ValidateGet.
    if (set.AdvancedAllowXferDir() == 1) {
        C.Server->SendAnswer(Client, "550-Quillfort FTP Server is configured for DOWNLOAD-ONLY by the administrator.");
        return;
    }
    if (!u) return;
    const TQLFAccessChecks checks = u->Checks();
    const platform::PathFacts facts = Client->FactsOf(FilePath);
    const auto kind = facts.kind;
    // Remembered for StorSessionClosed, which removes an empty new file left behind by a quota
    // refusal.
    u->FUploadTargetExisted = kind != platform::PathKind::None;
    if (append) {
        if (u->CheckBannedFile(FilePath)) {  // a bare name resolves nowhere and would count as banned
            C.Server->SendAnswer(Client, "550-file type is banned on Quillfort FTP Server by the administrator.");
            return;
        }
        Allowed = !C.DM.QFEngine_IsInstallDirAndDoWeProtect(FilePath) && checks.CheckAPPEFile(FilePath) &&
                  kind != platform::PathKind::Directory;
        if (Allowed) platform::MakeWritable(FilePath);
    } else {
        if (u->CheckBannedFile(FilePath)) {
            C.Event(Client, QLFEventMgrType_OnFileBanned);
            return;
        }
        Allowed = !C.DM.QFEngine_IsInstallDirAndDoWeProtect(FilePath) && checks.CheckSTORFile(FilePath) &&
                  kind != platform::PathKind::Directory;
        // Overwriting an existing file also needs the right to delete it.
        if (Allowed && kind == platform::PathKind::File) Allowed = checks.CheckDELEFile(FilePath);  // replacing
        // The replaced file's size is taken off the quota now, because its bytes are about to be
        // written over. For example, usage 1000 with a 300-byte target becomes 700 before the new
        // bytes are counted.
        if (Allowed && u->FDiskQuotaEnabled && kind == platform::PathKind::File) u->ChangeQuotaCurrent(-facts.size);
    }
    C.Log(Client, Allowed ? QLFLogAction_Upload_Allow : QLFLogAction_Upload_Deny, platform::ExtractFileName(FilePath));
}

// --- blocks ---------------------------------------------------------------------------------

void TQLFHostTransfers::StorDataAvailable(QFTP_TFtpCtrlSocket* Client, int32_t& Len) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u) return;
    u->FStatsIdleSec = 0;
    // Counted before the quota check, so the server statistics and session counters include a
    // block that is then refused.
    C.Stats->UploadData(Len);
    u->FStatsBytesUp += Len;
    u->FStatsXferPercentDown += Len;
    if (u->FDiskQuotaEnabled && u->PQLFUserAccount) {
        if (QLFQuotaWouldExceed(u->PQLFUserAccount->DiskQuotaUsage, Len, u->FDiskQuotaMax)) {
            C.Event(Client, QLFEventMgrType_OnAccountQuotaExceeded);
            // Aborts the transfer. StorSessionClosed then sees QuotaError and sends the "452"
            // reply.
            Client->AbortForQuota();
            return;  // this block is neither written nor counted, so the usage stays as it is
        }
        u->ChangeQuotaCurrent(Len);
    }
    // FUploadReceived counts only blocks that passed the quota, and StorSessionClosed credits the
    // ratio from it.
    u->FUploadReceived += Len;
}

void TQLFHostTransfers::UploadAllowance(QFTP_TFtpCtrlSocket* Client, int64_t& Allowed) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u || !u->FDiskQuotaEnabled || !u->PQLFUserAccount) return;
    // Caps what the engine may accept to the room left in the quota. For example, a maximum of
    // 1000 with usage 800 allows at most 200 bytes.
    Allowed = std::min(Allowed, u->FDiskQuotaMax - u->PQLFUserAccount->DiskQuotaUsage);
}

void TQLFHostTransfers::UpdateXfer(QFTP_TFtpCtrlSocket* Client, int32_t Count) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u) return;
    u->FStatsIdleSec = 0;
    const auto cmd = Client->CurCmdType;
    // Only data sent for RETR, or during NOOP and STAT while a RETR runs, is counted, and only
    // while the data socket is connected, so directory listings are never charged.
    if ((cmd != QFTP_ftpcRETR && cmd != QFTP_ftpcNOOP && cmd != QFTP_ftpcSTAT) ||
        Client->FDataSocket->State() != QFTP_wsConnected)
        return;
    u->FStatsBytesDown += Count;
    u->FStatsXferPercentDown += Count;
    // Under even count methods, credit is taken per block as data goes out. Free files are never
    // charged.
    if (!u->FIsRequestedDownloadAFreeFile && u->FPrivateP2PRatioEnabled && (u->FPrivateP2PRatioCountMethod % 2) == 0)
        u->SetPrivateP2PRatioCreditValue(u->GetPrivateP2PRatioCreditValue() - Count);
}

void TQLFHostTransfers::RetrDataSent(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    if (TQLFOnlineUser* u = QLFSessionOf(Client); u && Error == 0) u->FStatsIdleSec = 0;
}

void TQLFHostTransfers::UpdateQuota(QFTP_TFtpCtrlSocket* Client, int64_t Delta) {
    if (TQLFOnlineUser* u = QLFSessionOf(Client); u && u->FDiskQuotaEnabled) u->ChangeQuotaCurrent(Delta);
}

// --- transfer ends ----------------------------------------------------------------------------

void TQLFHostTransfers::RetrSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u || Error != 0 || Client->FilePath.empty()) return;
    u->FStatsIdleSec = 0;
    u->FStatsXferBytesDown = Client->SendSize;
    // The counter starts at the REST offset, so RetrSessionClosed gets the bytes of this transfer
    // as counter minus offset. For example, REST 1000 followed by 500 bytes sent gives 1500 - 1000
    // = 500.
    u->FStatsXferPercentDown = Client->RestartPos;
    u->FStatsXferStartDateTime = platform::NowDateTime();
    const bool free = u->FIsRequestedDownloadAFreeFile;
    u->SetActivity(free ? tFreeDownload : tDownload,
                   (free ? "Downloading a free file " : "Downloading ") + platform::text::ToLower(Client->FilePath));
    C.Log(Client, free ? QLFLogAction_DL_FreeFile : QLFLogAction_DL_Start, "");
}

void TQLFHostTransfers::RetrSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u) return;
    u->FStatsIdleSec = 0;
    // An abort or a socket error both count as a failed download.
    const bool failed = Client->AbortingTransfer() || Error != 0;
    if (failed) ++u->FStatsFailedDown;
    // Listings are data transfers too, but they are neither counted as files nor charged.
    const bool file = Client->CurCmdType != QFTP_ftpcLIST && Client->CurCmdType != QFTP_ftpcNLST &&
                      Client->CurCmdType != QFTP_ftpcMLSD && !Client->FilePath.empty();
    // Charged before the status lines, so that they show the credit that is left.
    if (file && !failed && !u->FIsRequestedDownloadAFreeFile)
        u->SetPrivateP2PRatioCreditValue(QLFRatioCreditAfterDownload(u->Ratio(), u->GetPrivateP2PRatioCreditValue()));
    const std::string lines = StatusLines(*u, failed ? "426-" : "226-");
    // These "226-" or "426-" continuation lines go out before the final reply, which the engine
    // sends after this hook.
    if (!lines.empty()) C.Server->SendAnswer(Client, lines);
    if (file) {
        const int64_t bytes = u->FStatsXferPercentDown - Client->RestartPos;
        ++u->FStatsFilesDown;
        C.Stats->DownloadEnded(bytes);
        u->SetActivity(tIdle, "Idle");
        int64_t secs = 0;
        const std::string stats = StatsText(u->FStatsXferStartDateTime, bytes, &secs, &u->FStatsLastXferSpeed);
        if (failed) {
            C.Log(Client, QLFLogAction_DL_Abort, " " + stats);
        } else {
            if (C.Logging->bIsLogUserXFer) u->QLFTXList_Downloads.AddElement(Client->FilePath, stats);
            u->FStatsElapsedTimeDown += secs;
            // The +1 keeps the first transfer from dividing by zero. For example, 5000 bytes over
            // 4 s gives 5000 / 5 = 1000.
            u->FStatsAvgBytesPerSecDown = u->FStatsBytesDown / (u->FStatsElapsedTimeDown + 1);
            C.Log(Client, QLFLogAction_DL_Done, " " + stats);
            if (C.HitsDownloads) C.HitsDownloads->AddDownload(Client->FilePath, u->FAccountName, time(nullptr));
            C.Event(Client, QLFEventMgrType_OnFileDownloaded);
        }
    }
    // Reset so that the next transfer, or the next listing, starts from clean counters and is not
    // taken for a free file.
    u->FStatsXferPercentDown = 0;
    u->FStatsXferBytesDown = 0;
    u->FIsRequestedDownloadAFreeFile = false;
    // Delayed, so that the final reply the engine sends after this hook still goes out.
    if (QLFGlobals.QLFTerminate.IsPendingClientDisconnects()) Client->CloseDelayed();
}

void TQLFHostTransfers::StorSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u || Error != 0) return;
    u->SetActivity(tUpload, "Uploading " + platform::text::ToLower(Client->FileName) + " in " +
                                platform::text::ToLower(Client->Directory()));
    u->FStatsXferStartDateTime = platform::NowDateTime();
    // The upload uses the same position counter as downloads, starting at the REST offset.
    u->FStatsXferPercentDown = Client->RestartPos;
    u->FUploadReceived = 0;
    C.Log(Client, QLFLogAction_UL_Start, "");
}

void TQLFHostTransfers::StorSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    if (!u) return;
    // Every closed STOR counts as an uploaded file, whether it failed or not.
    ++u->FStatsFilesUp;
    C.Stats->UploadEnded();
    const bool aborted = Client->AbortingTransfer();
    // What was really written: a REST offset past the file's end is cut back to the
    // end when the file opens, so the counter less the offset could credit bytes never sent.
    const int64_t received = u->FUploadReceived;
    u->FUploadReceived = 0;
    // An upload that brought nothing earns nothing, not even under file-count ratios.
    const bool credited = !Client->QuotaError && u->FPrivateP2PRatioEnabled && received > 0;
    if (credited)
        u->SetPrivateP2PRatioCreditValue(
            QLFRatioCreditAfterUpload(u->Ratio(), u->GetPrivateP2PRatioCreditValue(), received));
    // A disk error takes precedence, and its own text is shown as the reason.
    const std::string why = aborted && !Client->DiskError ? std::string("Transfer Aborted") : Client->TransferError;
    int64_t size = 0;
    // The size on disk after the transfer. It is used for the empty-file cleanup, the quota
    // give-back and the logged statistics.
    platform::FileSizeOf(Client->FilePath, &size);
    // A new file that the quota refused before anything was written is not left
    // behind empty; gone before the reply, so the client never sees it.
    if (Client->QuotaError && !u->FUploadTargetExisted && size == 0) platform::RemoveFile(Client->FilePath);
    int partial = -1;  // the log line of a partial upload, written after the transfer's own
    // Partial uploads go before the reply too, which then tells the usage that is left.
    if (aborted && C.Settings().OptionsDeletePartialUploads() && platform::FileExists(Client->FilePath)) {
        const bool deleted = platform::RemoveFile(Client->FilePath);
        if (deleted) {
            // The whole file is gone, and a deleted upload earns nothing.
            if (u->FDiskQuotaEnabled) u->ChangeQuotaCurrent(-size);
            if (credited)
                u->SetPrivateP2PRatioCreditValue(
                    QLFRatioCreditUndoUpload(u->Ratio(), u->GetPrivateP2PRatioCreditValue(), received));
        }
        // Set even when deletion failed, so the log still records what became of the partial file.
        partial = deleted ? QLFLogAction_UL_Partial_Deleted : QLFLogAction_UL_Partial_NotDeleted;
    }
    // A refusal over data-channel TLS replaces every other reply.
    const std::string tlsRefusal = C.Server->DataTlsAnswer(Client);
    if (!tlsRefusal.empty()) {
        C.Server->SendAnswer(Client, tlsRefusal);
    } else if (Client->QuotaError) {
        // The quota event has sent its "452-" line; these end the reply.
        std::string s = u->FPrivateP2PRatioEnabled ? "452-" + RatioText(*u) + "\r\n" : "";
        C.Server->SendAnswer(Client, s + "452 " + QuotaText(*u));
    } else {
        // A data connection that broke is a failed upload, with or without status lines.
        const std::string lines = StatusLines(*u, aborted || Error != 0 ? "426-" : "226-");
        if (!lines.empty()) C.Server->SendAnswer(Client, lines);
        if (aborted)
            C.Server->SendAnswer(Client, "426 Connection closed; " + why + ".");
        else if (Error != 0)
            C.Server->SendAnswer(Client, "426 Connection closed; transfer aborted. Error #" + std::to_string(Error));
        else
            C.Server->SendAnswer(Client, "226 File received ok.");
    }
    // Counted as failed when aborted, or on a disk or quota error, even if the reply above was
    // 226.
    if (aborted || Client->DiskError || Client->QuotaError) ++u->FStatsFailedUp;
    int64_t secs = 0;
    const std::string stats =
        StatsText(u->FStatsXferStartDateTime, size - Client->RestartPos, &secs, &u->FStatsLastXferSpeed);
    u->FStatsElapsedTimeUp += secs;
    u->FStatsAvgBytesPerSecUp = u->FStatsBytesUp / (u->FStatsElapsedTimeUp + 1);
    if (aborted) {
        C.Log(Client, QLFLogAction_UL_Abort, " " + stats);
    } else {
        if (C.Logging->bIsLogUserXFer) u->QLFTXList_Uploads.AddElement(Client->FilePath, stats);
        C.Log(Client, QLFLogAction_UL_Done, " " + stats);
        if (C.HitsUploads) C.HitsUploads->AddUpload(Client->FilePath, size, u->FAccountName, time(nullptr));
    }
    // Logged after the transfer's own done or abort line.
    if (partial >= 0) C.Log(Client, partial, "");
    u->SetActivity(tIdle, "Idle");
    u->FStatsXferPercentDown = 0;
    // An aborted upload raises the failure event, and any other upload, including one with an
    // error, raises the uploaded event.
    C.Event(Client, aborted ? QLFEventMgrType_OnFileUploadFailed : QLFEventMgrType_OnFileUploaded);
    // Delayed, so that the final reply above still goes out.
    if (QLFGlobals.QLFTerminate.IsPendingClientDisconnects()) Client->CloseDelayed();
}

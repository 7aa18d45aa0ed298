// Unthrottled transfers on the pump threads: handing one over, letting the
// hooks see what the pump moved, and taking it back. The loop starts every
// transfer itself; only one that outlasts its first batch is handed over.
#include <algorithm>

#include "ftp/qftp_ftpsrv.h"
#include "platform/file_io.h"
#include "platform/socket_api.h"

namespace {
// Less than this left to move is finished sooner on the loop than handed over.
constexpr int64_t kPumpMinBytes = 256 << 10;
// Upload credit granted ahead of the hooks' counting: a refusal stops the
// upload within this, and the file is cut back to what was allowed.
constexpr int64_t kGrantBytes = 64 << 20;
}  // namespace

QFTP_TPumpPool* QFTP_TFtpServer::Pumps() {
    if (FPumpThreads < 0) return nullptr;
    if (!FPumps) {
        try {
            FPumps = std::make_unique<QFTP_TPumpPool>(Loop(), FPumpThreads);
        } catch (const std::exception& e) {
            RaiseNotice(FQLFOnError, std::string("Transfers stay on the main thread: ") + e.what());
            FPumpThreads = -1;
            return nullptr;
        }
    }
    return FPumps.get();
}

int64_t QFTP_TFtpServer::UploadAllowance(QFTP_TFtpCtrlSocket* Client) {
    int64_t allowed = INT64_MAX;
    if (FOnUploadAllowance) FOnUploadAllowance(this, Client, allowed);
    return std::max<int64_t>(0, allowed);
}

void QFTP_TFtpServer::StartPump(QFTP_TFtpCtrlSocket* Client, int64_t limit) {
    QFTP_TPumpJob* job = Client->PumpJob.get();
    job->sock = Client->FDataSocket->HSocket();
    job->endpoint = EndpointId();
    job->msgId = FTPSRV_PUMP_NEWS;
    job->wParam = Client->FID;
    Client->PumpMoved = 0;
    // A download ends when the client closes, as it does on the loop; an upload's pump reads to the close itself.
    const bool download = Client->PumpJob->kind == QFTP_TPumpJob::kSend;
    Client->FDataSocket->Lend([this, Client] { ReclaimPump(Client); }, download);
    FPumps->Start(job, limit);
}

bool QFTP_TFtpServer::LendDownload(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TStream& stream = *Client->DataStream;
    const int64_t left = stream.Size() - stream.Position();
    if (Client->MaxSpeedEnabled || Client->ChunkedOnly || stream.FileHandle() < 0 || left < kPumpMinBytes ||
        Client->FDataSocket->State() != QFTP_wsConnected || !Client->FDataSocket->DirectSend() || !Pumps())
        return false;
    Client->PumpJob = std::make_unique<QFTP_TPumpJob>();
    Client->PumpJob->kind = QFTP_TPumpJob::kSend;
    Client->PumpJob->file = stream.FileHandle();
    StartPump(Client, left);
    return true;
}

bool QFTP_TFtpServer::LendUpload(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    int pipeRead = -1, pipeWrite = -1;
    if (Client->MaxSpeedEnabled || !Client->HasOpenedFile || !Client->DataStream || data->MustClose() ||
        !data->DirectReceive() ||
        data->State() != QFTP_wsConnected || Client->AbortingTransfer() || data->ReadCount() < kPumpMinBytes)
        return false;
    const int64_t allowed = UploadAllowance(Client);
    if (allowed < kPumpMinBytes || !Client->UploadPipe(&pipeRead, &pipeWrite) || !Pumps()) return false;
    Client->PumpJob = std::make_unique<QFTP_TPumpJob>();
    Client->PumpJob->kind = QFTP_TPumpJob::kReceive;
    Client->PumpJob->file = Client->DataStream->FileHandle();
    Client->PumpJob->pipeRead = pipeRead;
    Client->PumpJob->pipeWrite = pipeWrite;
    Client->PumpStartPos = Client->DataStream->Position();
    StartPump(Client, std::min(allowed, kGrantBytes));
    return true;
}

// The hooks see the pump's bytes in the chunks they would have seen on the
// loop. Returns what an upload's hooks accepted (all of a download).
int64_t QFTP_TFtpServer::CountPumped(QFTP_TFtpCtrlSocket* Client, int64_t n, bool evenIfAborting) {
    if (n <= 0) return 0;
    QFTP_TWSocket* data = Client->FDataSocket.get();
    const bool upload = Client->PumpJob->kind == QFTP_TPumpJob::kReceive;
    data->CountMoved(n, upload);
    const int32_t chunk = std::max<int32_t>(1, Client->RcvSize_Dflt);
    const uint32_t id = Client->FID;
    if (!upload) {
        Client->DataStream->Advance(n);
        Client->PumpMoved += n;
        for (int64_t done = 0; done < n && FOnUpdateXfer;) {
            int32_t count = int32_t(std::min<int64_t>(chunk, n - done));
            done += count;
            FOnUpdateXfer(this, Client, count);
            if (FindClient(id) != Client) break;
        }
        return n;
    }
    // Bytes already in the file are counted even when the transfer is being
    // stopped: the file keeps them unless a hook refuses them.
    int64_t accepted = 0;
    auto stopped = [&] { return Client->QuotaError || (!evenIfAborting && Client->AbortingTransfer()); };
    for (int64_t off = 0; off < n; off += chunk) {
        if (stopped()) break;
        int32_t len = int32_t(std::min<int64_t>(chunk, n - off));
        const int32_t got = len;
        if (FOnStorDataAvailable) FOnStorDataAvailable(this, Client, data, nullptr, len, 0);
        if (stopped()) break;  // refused whole, as the loop would have refused it
        len = std::clamp(len, 0, got);
        accepted += len;
        if (len < got) break;
    }
    Client->PumpMoved += accepted;
    return accepted;
}

void QFTP_TFtpServer::PumpNews(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TPumpJob* job = Client->PumpJob.get();
    if (!job || !FPumps) return;  // taken back since
    const QFTP_TPumpJob::News news = FPumps->TakeNews(job);
    const uint32_t id = Client->FID;
    const int64_t accepted = CountPumped(Client, news.moved, false);
    if (FindClient(id) != Client || Client->PumpJob.get() != job) return;
    if (accepted < news.moved) return CutPumpedUpload(Client);
    if (news.end != QFTP_TPumpJob::kRunning) return EndPumped(Client, news);
    if (job->kind == QFTP_TPumpJob::kReceive)  // the grant moves on with the counting
        FPumps->SetLimit(job, Client->PumpMoved + std::min(UploadAllowance(Client), kGrantBytes));
}

void QFTP_TFtpServer::EndPumped(QFTP_TFtpCtrlSocket* Client, const QFTP_TPumpJob::News& news) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    const bool upload = Client->PumpJob->kind == QFTP_TPumpJob::kReceive;
    if (upload && news.end == QFTP_TPumpJob::kLimit) return ContinueUpload(Client);
    Client->PumpJob.reset();
    data->TakenBack();
    switch (news.end) {
        case QFTP_TPumpJob::kLimit:  // a download's every byte is with the system
        case QFTP_TPumpJob::kEndOfFile:  // the file shrank: the close reports the shortfall
            return EndOfData(Client);
        case QFTP_TPumpJob::kPeerClosed: return data->Close();
        case QFTP_TPumpJob::kSocketError: return data->LoseConnection(platform::WsaFromErrno(news.error));
        case QFTP_TPumpJob::kFileError: return UploadDiskFailed(Client);
        default: return;
    }
}

// The grant is used up: a fresh one, or the loop takes the next chunk to its hooks.
void QFTP_TFtpServer::ContinueUpload(QFTP_TFtpCtrlSocket* Client) {
    const int64_t allowed = UploadAllowance(Client);
    Client->FDataSocket->TakenBack();
    if (allowed >= kPumpMinBytes) {
        Client->PumpStartPos += Client->PumpMoved;
        StartPump(Client, std::min(allowed, kGrantBytes));
        return;
    }
    Client->PumpJob.reset();
    Client->FDataSocket->ArmReadNotice();
}

// A hook refused some of what the pump already wrote: the file goes back to
// what was accepted, and the upload ends as the loop would have ended it.
void QFTP_TFtpServer::CutPumpedUpload(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    std::unique_ptr<QFTP_TPumpJob> job = std::move(Client->PumpJob);
    job->TakeBack();
    data->TakenBack();
    data->CountMoved(FPumps->TakeNews(job.get()).moved, true);
    const int64_t end = Client->PumpStartPos + Client->PumpMoved;
    auto* file = dynamic_cast<QFTP_TFtpFileStream*>(Client->DataStream.get());
    if (!file || !file->SetSize(end) || file->Seek(end) != end) return UploadDiskFailed(Client);
    if (!Client->AbortingTransfer()) return data->ArmReadNotice();
    Client->DataStream.reset();
    Client->ReleaseBatchBuf();
    data->Close();
}

void QFTP_TFtpServer::ReclaimPump(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    if (!Client->PumpJob) return data->TakenBack();
    QFTP_TPumpJob* job = Client->PumpJob.get();
    job->TakeBack();
    data->TakenBack();
    const QFTP_TPumpJob::News news = FPumps->TakeNews(job);
    const int64_t accepted = CountPumped(Client, news.moved, true);
    const bool upload = job->kind == QFTP_TPumpJob::kReceive;
    Client->PumpJob.reset();
    if (news.end == QFTP_TPumpJob::kFileError) MarkDiskFailed(Client);  // the end under way reports it
    if (upload && accepted < news.moved) {
        const int64_t end = Client->PumpStartPos + Client->PumpMoved;
        if (auto* file = dynamic_cast<QFTP_TFtpFileStream*>(Client->DataStream.get())) file->SetSize(end);
    }
}

void QFTP_TFtpServer::ReturnToLoop(QFTP_TFtpCtrlSocket* Client) {
    if (!Client->PumpJob) return;
    const bool upload = Client->PumpJob->kind == QFTP_TPumpJob::kReceive;
    ReclaimPump(Client);
    QFTP_TWSocket* data = Client->FDataSocket.get();
    if (data->State() != QFTP_wsConnected) return;
    if (!upload) return data->ArmWriteNotice();
    if (auto* file = dynamic_cast<QFTP_TFtpFileStream*>(Client->DataStream.get()))
        file->Seek(Client->PumpStartPos + Client->PumpMoved);
    data->ArmReadNotice();
}

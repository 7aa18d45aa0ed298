#include "ftp/qftp_ftpsrvc.h"

#include <cstring>
#include <string_view>

#include "platform/system.h"

QFTP_TFtpCtrlSocket::QFTP_TFtpCtrlSocket(platform::EventLoop& loop)
    : QFTP_TCustomWSocket(loop), FDataSocket(std::make_unique<QFTP_TWSocket>(loop)) {
    FDataSocket->Name = "DataWSocket";
    FDataSocket->MultiThreaded = true;
    SetRcvSize(kDefaultRcvSize);
    SetCmdRcvSize(kDefaultCmdRcvSize);
    DeferSends = true;
    // An exception escaping a notice handler never closes a control connection.
    OnBgException = [](QFTP_TCustomWSocket*, const std::exception&, bool& CanClose) { CanClose = false; };
}

QFTP_TFtpCtrlSocket::~QFTP_TFtpCtrlSocket() {
    FDestroying = true;
    // The pump lets go of the descriptors before they are closed below.
    if (PumpJob) PumpJob->TakeBack();
    if (HashJob) HashJob->cancel = true;  // its thread stops; the message finds nobody
    if (FDataSocket) FDataSocket->TakenBack();
    DataStream.reset();
    FDataSocket.reset();
    platform::PipeClose(FPipe);
}

void QFTP_TFtpCtrlSocket::SetRcvSize(int32_t size) {
    if (size < 0) size = 0;
    if (size == FRcvSize) return;
    FRcvBuf.reset();  // RcvBuf makes it anew
    FRcvSize = size;
}

void QFTP_TFtpCtrlSocket::SetCmdRcvSize(int32_t size) {
    if (size < 0) size = 0;
    if (size == FCmdRcvSize) return;
    FCmdRcvBuf.reset();  // made when something arrives
    FCmdRcvSize = size;
    FCmdRcvCnt = 0;
}

void QFTP_TFtpCtrlSocket::StartConnection() {
    FConnectedSince = platform::NowDateTime();
    XTransfer = 0;
    FLastCommand = 0;
    FCommandCount = 0;
    FFtpState = QFTP_ftpcWaitingUserCode;
}

void QFTP_TFtpCtrlSocket::SendAnswer(const std::string& Answer) {
    try {
        std::string line;
        line.reserve(Answer.size() + 2);
        line.append(Answer).append("\r\n");
        SendStr(line);
    } catch (...) {
        // a closed socket reports itself through OnSessionClosed
    }
}

void QFTP_TFtpCtrlSocket::Dup(int NewHSocket) {
    QFTP_TCustomWSocket::Dup(NewHSocket);
    FPeerAddr = QFTP_TCustomWSocket::GetPeerAddr();
}

void QFTP_TFtpCtrlSocket::TriggerSessionConnected(uint16_t Error) {
    FPeerAddr = QFTP_TCustomWSocket::GetPeerAddr();
    QFTP_TCustomWSocket::TriggerSessionConnected(Error);
}

void QFTP_TFtpCtrlSocket::TriggerDnsLookupDone(uint16_t Error) {
    if (OnDNSLookUpDone) OnDNSLookUpDone(this, Error);
}

void QFTP_TFtpCtrlSocket::TriggerCommand(const char* CmdBuf, int CmdLen) {
    if (!OnCommand) return;
    // Only empty and blank lines pass unanswered; control bytes make an unknown command.
    bool blank = true;
    for (int i = 0; i < CmdLen && blank; ++i) blank = CmdBuf[i] == ' ' || CmdBuf[i] == '\t' || CmdBuf[i] == '\r';
    if (!blank) OnCommand(this, CmdBuf, CmdLen);
}

bool QFTP_TFtpCtrlSocket::RepliesBackedUp() const { return QueuedBytes() > kReplyBacklogBytes; }

// Lines are answered as they complete, any number per receive. While the
// peer leaves replies unread beyond a bound, reading stops (its notice is
// not re-armed without a receive) and resumes once they are sent.
bool QFTP_TFtpCtrlSocket::TriggerDataAvailable(uint16_t Error) {
    (void)Error;
    if (FCmdRcvSize < 2 || FLinesHeld) return true;
    // The line buffer lives only while a line is incomplete or waiting: idle sessions hold none.
    if (!FCmdRcvBuf) FCmdRcvBuf = std::make_unique<char[]>(size_t(FCmdRcvSize));
    const long room = FCmdRcvSize - FCmdRcvCnt - 1;
    if (room <= 0) return true;
    const long n = Receive(FCmdRcvBuf.get() + FCmdRcvCnt, room);
    if (n > 0) {
        FCmdRcvCnt += int32_t(n);
        FCmdRcvBuf[FCmdRcvCnt] = 0;
        ProcessLines();
        // One line longer than the whole buffer: the connection goes.
        if (!FLinesHeld && FCmdRcvCnt >= FCmdRcvSize - 1) {
            FDataSocket->Close();
            Close();
        }
    }
    if (FCmdRcvCnt == 0 && !FLinesHeld) FCmdRcvBuf.reset();
    return true;
}

void QFTP_TFtpCtrlSocket::TriggerDataSent(uint16_t Error) {
    QFTP_TCustomWSocket::TriggerDataSent(Error);
    ResumeLines();
}

void QFTP_TFtpCtrlSocket::HoldCommands(bool hold) {
    FCommandsHeld = hold;
    if (!hold) ResumeLines();
}

void QFTP_TFtpCtrlSocket::ResumeLines() {
    if (!FLinesHeld || FCommandsHeld || RepliesBackedUp() || State() != QFTP_wsConnected) return;
    FLinesHeld = false;
    ProcessLines();
    if (!FLinesHeld) TriggerDataAvailable(0);  // reading, and its notices, start again
}

void QFTP_TFtpCtrlSocket::RunLine(char* line, int32_t len) {
    if (len > 0 && line[len - 1] == '\r') --len;
    FLastCommand = platform::NowDateTime();
    ++FCommandCount;
    const char saved = line[len];
    line[len] = 0;
    TriggerCommand(line, len);
    line[len] = saved;
}

void QFTP_TFtpCtrlSocket::ProcessLines() {
    char* buf = FCmdRcvBuf.get();
    int32_t done = 0;
    while (done < FCmdRcvCnt && State() == QFTP_wsConnected) {
        if (FCommandsHeld || RepliesBackedUp()) {
            FLinesHeld = true;
            break;
        }
        char* start = buf + done;
        char* lf = static_cast<char*>(std::memchr(start, '\n', size_t(FCmdRcvCnt - done)));
        // Without a line feed, data that ends in a CR is a whole line too.
        if (!lf && buf[FCmdRcvCnt - 1] != '\r') break;
        const int32_t len = lf ? int32_t(lf - start) : FCmdRcvCnt - done;
        done += len + (lf ? 1 : 0);
        RunLine(start, len);
        if (FCmdRcvBuf.get() != buf) return;  // resized by a handler: the rest is gone with it
        if (FDropInput) {
            FDropInput = false;
            FCmdRcvCnt = 0;
            buf[0] = 0;
            return;
        }
    }
    if (done == 0) return;
    std::memmove(buf, buf + done, size_t(FCmdRcvCnt - done));
    FCmdRcvCnt -= done;
    buf[FCmdRcvCnt] = 0;
}

bool QFTP_TTarget::Is(const std::string& path) const {
    auto bare = [](const std::string& p) -> std::string_view {
        std::string_view v(p);
        while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
        return v;
    };
    return bare(Path) == bare(path);
}

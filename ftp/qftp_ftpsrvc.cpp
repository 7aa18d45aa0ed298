#include "ftp/qftp_ftpsrvc.h"

#include <cstring>

#include "platform/system.h"

QFTP_TFtpCtrlSocket::QFTP_TFtpCtrlSocket(platform::EventLoop& loop)
    : QFTP_TCustomWSocket(loop), FDataSocket(std::make_unique<QFTP_TWSocket>(loop)) {
    FDataSocket->Name = "DataWSocket";
    FDataSocket->MultiThreaded = true;
    SetRcvSize(kDefaultRcvSize);
    SetCmdRcvSize(kDefaultCmdRcvSize);
    // An exception escaping a notice handler never closes a control connection.
    OnBgException = [](QFTP_TCustomWSocket*, const std::exception&, bool& CanClose) { CanClose = false; };
}

QFTP_TFtpCtrlSocket::~QFTP_TFtpCtrlSocket() {
    FDestroying = true;
    DataStream.reset();
    FDataSocket.reset();
}

void QFTP_TFtpCtrlSocket::SetRcvSize(int32_t size) {
    if (size < 0) size = 0;
    if (size == FRcvSize) return;
    FRcvBuf.reset(size > 0 ? new char[size_t(size)] : nullptr);
    FRcvSize = size;
}

void QFTP_TFtpCtrlSocket::SetCmdRcvSize(int32_t size) {
    if (size < 0) size = 0;
    if (size == FCmdRcvSize) return;
    FCmdRcvBuf.reset(size > 0 ? new char[size_t(size)] : nullptr);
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
    bool blank = true;
    for (int i = 0; i < CmdLen && blank; ++i) blank = uint8_t(CmdBuf[i]) < 33;
    if (!blank) OnCommand(this, CmdBuf, CmdLen);
}

// Assembles command lines in one fixed buffer. A line that fills the buffer
// without being processed closes the connection.
bool QFTP_TFtpCtrlSocket::TriggerDataAvailable(uint16_t Error) {
    (void)Error;
    if (!FCmdRcvBuf || FCmdRcvSize < 2) return true;
    long room = FCmdRcvSize - FCmdRcvCnt - 1;
    if (room <= 0) return true;
    long n = Receive(FCmdRcvBuf.get() + FCmdRcvCnt, room);
    if (n <= 0) return true;
    FCmdRcvCnt += int32_t(n);
    FCmdRcvBuf[FCmdRcvCnt] = 0;
    const bool full = FCmdRcvCnt >= FCmdRcvSize - 1;
    if (full) {
        FDataSocket->Close();
        Close();
    }
    const char* buf = FCmdRcvBuf.get();
    bool process;
    if (std::strlen(buf) < 2)
        process = full;
    else
        process = full || buf[FCmdRcvCnt - 1] == '\r' || buf[FCmdRcvCnt - 2] == '\r';
    if (process) ProcessLines();
    return true;
}

void QFTP_TFtpCtrlSocket::ProcessLines() {
    for (;;) {
        char* buf = FCmdRcvBuf.get();
        const int32_t cnt = FCmdRcvCnt;
        char* lf = static_cast<char*>(std::memchr(buf, '\n', size_t(cnt)));
        int32_t lineLen = lf ? int32_t(lf - buf) : cnt;
        FLastCommand = platform::NowDateTime();
        ++FCommandCount;
        int32_t len = lineLen;
        if (len > 1 && buf[len - 1] == '\r') --len;
        char saved = buf[len];
        buf[len] = 0;
        TriggerCommand(buf, len);
        buf[len] = saved;
        if (!lf || lineLen == cnt - 1) {
            FCmdRcvCnt = 0;
            FCmdRcvBuf[0] = 0;
            return;
        }
        int32_t rest = cnt - lineLen - 1;
        std::memmove(buf, lf + 1, size_t(rest));
        FCmdRcvCnt = rest;
        buf[rest] = 0;
    }
}

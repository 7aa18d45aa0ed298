// Data connections and transfers: PORT, PASV, REST, RETR, STOR, APPE, ABOR
// and the listings, which travel the download path.
#include <algorithm>

#include "ftp/qftp_ftpsrv.h"
#include "platform/file_io.h"
#include "platform/net_address.h"
#include "platform/path_resolve.h"
#include "platform/socket_api.h"
#include "platform/text.h"

namespace {

constexpr const char* kBadParams = "501 Bad or missing parameters.";

// Private addresses: 127.0.0.1, 10/8, 172.16/12, 192.168/16.
bool IsLocalAddress(const std::string& ip) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
        return false;
    const uint32_t v = (a << 24) | (b << 16) | (c << 8) | d;
    return v == 0x7F000001u || (v >= 0x0A000000u && v <= 0x0AFFFFFFu) || (v >= 0xAC100000u && v <= 0xAC1FFFFFu) ||
           (v >= 0xC0A80000u && v <= 0xC0A8FFFFu);
}

std::string ErrorText(uint16_t e) {
    switch (e) {
        case 0: return "Aborting";
        case 10053: return "Connection aborted (" + std::to_string(e) + ").";
        case 10054: return "Connection reset (" + std::to_string(e) + ").";
        case 10057: return "Not connected (" + std::to_string(e) + ").";
        default: return "(" + std::to_string(e) + ").";
    }
}

// An IPv4 client on a dual-stack listener has plain IPv4 addresses (NetAddress):
// only a real IPv6 connection counts here.
bool OnIPv6(QFTP_TFtpCtrlSocket* Client) { return Client->LocalIP().find(':') != std::string::npos; }

// The connection's network protocol as EPSV and EPRT number it (RFC 2428).
std::string NetProtocol(QFTP_TFtpCtrlSocket* Client) { return OnIPv6(Client) ? "2" : "1"; }

std::string ProtocolRefusal(QFTP_TFtpCtrlSocket* Client) {
    return "522 Network protocol not supported, use (" + NetProtocol(Client) + ")";
}

// PASV and PORT carry four IPv4 bytes: on IPv6 the client must use the extended forms.
bool RefusedOnIPv6(QFTP_TFtpCtrlSocket* Client, const char* command, const char* instead, std::string& Answer) {
    if (!OnIPv6(Client)) return false;
    Answer = std::string("522 ") + command + " is IPv4 only: use " + instead + ".";
    return true;
}

// Passive, or an address from PORT; the default port 20 alone names no peer.
bool HasDataTarget(const QFTP_TFtpCtrlSocket* Client) {
    return Client->PassiveMode || (!Client->DataAddr.empty() && !Client->DataPort.empty());
}

bool ParseInt64(const std::string& s, int64_t* v) {
    if (s.empty()) return false;
    size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (i == s.size()) return false;
    int64_t r = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9' || r > (INT64_MAX - 9) / 10) return false;
        r = r * 10 + (s[i] - '0');
    }
    *v = s[0] == '-' ? -r : r;
    return true;
}

}  // namespace

// --- PORT, PASV, REST --------------------------------------------------------------------

bool QFTP_TFtpServer::RefusedAfterEpsvAll(QFTP_TFtpCtrlSocket* Client, std::string& Answer) {
    if (!Client->EpsvAll) return false;
    Answer = "503 EPSV ALL was given: use EPSV.";
    return true;
}

bool QFTP_TFtpServer::SetActiveTarget(QFTP_TFtpCtrlSocket* Client, const std::string& addr, int port,
                                      const char* command, std::string& Answer) {
    const bool own = platform::SameHostText(addr, Client->GetPeerAddr());
    if (FBlockFXP && (!own || port < 1024)) {
        Answer = !own
                     ? std::string("530 ") + command + " command only accepts client IP address (" +
                           Client->GetPeerAddr() + "). The FTP-CLIENT is coming from IP:" + Client->GetPeerAddr() +
                           ", but asked for the " + command + " command to connect to " + addr +
                           ". (FXP is BLOCKED in Management -> Settings -> Security)"
                     : std::string("501 Invalid ") + command + " command.";
        Client->DataAddr.clear();
        Client->DataPort.clear();
        return false;
    }
    // The client's own address as the connection knows it: a link-local one keeps its scope.
    Client->DataAddr = own ? Client->GetPeerAddr() : addr;
    Client->DataPort = std::to_string(port);
    Client->PassiveMode = Client->PassiveStart = Client->PassiveConnected = false;
    return true;
}

void QFTP_TFtpServer::CommandPORT(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    if (RefusedAfterEpsvAll(Client, Answer) || RefusedOnIPv6(Client, "PORT", "EPRT", Answer)) return;
    std::vector<std::string> t = platform::text::Split(Params, ',');
    for (std::string& s : t) s = platform::text::TrimBlanks(s);
    if (t.size() < 6) {
        Answer = "501 Syntax error in parameters.";
        return;
    }
    Client->FDataSocket->Close();
    int64_t n[6];
    for (int i = 0; i < 6; ++i)
        if (!ParseInt64(t[size_t(i)], &n[i])) {
            Answer = i < 4 ? "501 Syntax error in parameters." : "501 Invalid PORT command.";
            return;
        }
    const std::string addr = std::to_string(n[0] & 255) + "." + std::to_string(n[1] & 255) + "." +
                             std::to_string(n[2] & 255) + "." + std::to_string(n[3] & 255);
    const int port = int((n[4] & 255) * 256 + (n[5] & 255));
    if (SetActiveTarget(Client, addr, port, "PORT", Answer)) Answer = "200 Port command successful.";
}

// EPRT |1|address|port| or |2|address|port| (RFC 2428): the delimiter is the
// first character; the protocol must be the control connection's own.
void QFTP_TFtpServer::CommandEPRT(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    const std::string p = platform::text::TrimBlanks(Params);
    if (RefusedAfterEpsvAll(Client, Answer)) return;
    const char d = p.empty() ? 0 : p[0];
    const std::vector<std::string> f = d < 33 || d > 126 ? std::vector<std::string>() : platform::text::Split(p, d);
    int64_t port = 0;
    if (f.size() != 5 || !f[0].empty() || !f[4].empty() || !ParseInt64(f[3], &port) || port < 1 || port > 65535) {
        Answer = "501 Syntax error in parameters.";
        return;
    }
    if (f[1] != NetProtocol(Client)) {
        Answer = ProtocolRefusal(Client);
        return;
    }
    // IPv4 in dotted form only, IPv6 in its own text ("::ffff:a.b.c.d" included, which names an IPv4 host).
    const std::string addr = platform::CanonicalAddress(f[2]);
    if (addr.empty() || (f[1] == "1") == (f[2].find(':') != std::string::npos)) {
        Answer = "501 Syntax error in parameters.";
        return;
    }
    Client->FDataSocket->Close();
    if (SetActiveTarget(Client, addr, int(port), "EPRT", Answer)) Answer = "200 EPRT command successful.";
}

int QFTP_TFtpServer::OpenPassive(QFTP_TFtpCtrlSocket* Client, std::string& Answer) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    const std::string local = Client->LocalIP();
    if (!Client->HasOpenedFile) data->OnSessionClosed = nullptr;  // closing an idle socket reports nothing
    data->Close();
    data->OnSessionAvailable = [this, Client](QFTP_TCustomWSocket*, uint16_t) { ClientPassiveSessionAvailable(Client); };
    data->OnSessionConnected = nullptr;
    data->OnSessionClosed = nullptr;
    data->OnDataAvailable = nullptr;
    // The search starts after the port given last: a port just used holds the closed
    // connections of the last minute, and binding it again walks all of them. Ports
    // our own sessions still listen on come round again only after the whole range.
    int chosen = -1;
    bool outOfDescriptors = false;
    const int low = FPASV_PortLow, high = FPASV_PortHigh;
    const int span = low > 0 && high >= low ? high - low + 1 : 0;
    const int start = FPASV_NextPort >= low && FPASV_NextPort <= high ? FPASV_NextPort - low : 0;
    for (int i = 0; i < span; ++i) {
        const int port = low + (start + i) % span;
        const int use = port;
        try {
            data->SetAddr(local);
            data->SetLocalAddr(local);
            data->SetBufSize(Client->RcvSize_Dflt);
            data->SetPort(std::to_string(use));
            data->Listen(1);
            chosen = use;
            FPASV_NextPort = port + 1;
            QLFPMPNAT_RequestPort(use, false);
            break;
        } catch (const std::exception&) {
            Trace("TQFTPFtpServer.CommandPASV()::FIND-UNUSED-DATA-PORT::Client.DataSocket.Port:[" + std::to_string(use) + "]");
            outOfDescriptors = QFTP_TCustomWSocket::OutOfDescriptors(data->LastError());
            data->Close();
            if (outOfDescriptors) break;  // no other port would do better
        }
    }
    if (outOfDescriptors) {
        NoteOverload();
        Answer = "425 Can't open data connection.";
        return -1;
    }
    if (chosen < 0)
        throw QFTP_FtpServerException("ERROR: Insufficent PASSIVE-MODE ports are available. Please increase the number "
                                      "of ports available under Management -> Settings -> NAT/Firewall -> Passive "
                                      "Data-Port Range");
    Client->PassiveMode = true;
    Client->PassiveStart = Client->PassiveConnected = false;
    return chosen;
}

void QFTP_TFtpServer::CommandPASV(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    if (RefusedAfterEpsvAll(Client, Answer) || RefusedOnIPv6(Client, "PASV", "EPSV", Answer)) return;
    const int port = OpenPassive(Client, Answer);
    if (port < 0) return;
    std::string ip = !FPASV_IP.empty() && !IsLocalAddress(Client->GetPeerAddr()) ? FPASV_IP : Client->LocalIP();
    std::replace(ip.begin(), ip.end(), '.', ',');
    Answer = "227 Entering Passive Mode (" + ip + "," + std::to_string(port / 256) + "," + std::to_string(port % 256) + ")";
}

// EPSV (RFC 2428): the reply names only the port; the client connects to the
// address it already talks to, which is what makes it work through NAT (and
// over IPv6: the listener is on the control connection's own local address).
void QFTP_TFtpServer::CommandEPSV(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    const std::string p = platform::text::ToUpper(platform::text::TrimBlanks(Params));
    if (p == "ALL") {
        Client->EpsvAll = true;
        Answer = "200 EPSV ALL command successful.";
        return;
    }
    if (!p.empty() && p != NetProtocol(Client)) {
        Answer = ProtocolRefusal(Client);
        return;
    }
    const int port = OpenPassive(Client, Answer);
    if (port >= 0) Answer = "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)";
}

void QFTP_TFtpServer::CommandREST(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    int64_t v = 0;
    if (Params.empty() || !ParseInt64(platform::text::TrimBlanks(Params), &v)) {
        Answer = kBadParams;
        Client->RestartPos = 0;
        return;
    }
    if (v < 0) {
        Answer = "501 Required byte offset parameter bad or missing.";
        Client->RestartPos = 0;
        return;
    }
    Client->RestartPos = v;
    Answer = "350 REST supported. Ready to resume at byte offset " + std::to_string(v) + ".";
}

void QFTP_TFtpServer::ClientPassiveSessionAvailable(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    int fd = data->Accept();
    // At the open-file limit a session's own data connection takes the spare room.
    if (fd == platform::kInvalidSocket && !AcceptOutOfDescriptors(data, fd)) return;
    if (fd == platform::kInvalidSocket) return;
    data->OnSessionClosed = nullptr;
    data->OnSessionAvailable = nullptr;
    data->OnDataAvailable = nullptr;
    data->OnDataSent = nullptr;
    data->LingerOnOff = QFTP_wsLingerOff;
    data->Dup(fd);  // one connection per PASV: the listener goes
    if (FBlockFXP && data->GetPeerAddr() != Client->GetPeerAddr()) {
        const std::string peer = data->GetPeerAddr();
        Client->PassiveMode = Client->PassiveStart = Client->PassiveConnected = false;
        data->Close();
        SendAnswer(Client, "530 PASV command only accepts connection from client IP address (" + Client->GetPeerAddr() +
                               "!=" + peer + ").");
        return;
    }
    Client->PassiveConnected = true;
    StartDataTls(Client);
    if (data->State() != QFTP_wsConnected || !Client->PassiveStart) return;
    if (Client->CurCmdType == QFTP_ftpcSTOR || Client->CurCmdType == QFTP_ftpcAPPE)
        ClientStorSessionConnected(Client, 0);
    else
        ClientRetrSessionConnected(Client, 0);
}

// The active connection: to the client's PORT address, from the control port minus one.
void QFTP_TFtpServer::ConnectActive(QFTP_TFtpCtrlSocket* Client, bool upload) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    if (data->State() == QFTP_wsConnected) {
        Client->SetAbortingTransfer(true);
        data->Close();
        Client->SetAbortingTransfer(false);
    }
    data->OnSessionConnected = [this, Client, upload](QFTP_TCustomWSocket* s, uint16_t e) {
        if (e == 0) StartDataTls(Client);
        if (s->State() != QFTP_wsConnected) return;
        upload ? ClientStorSessionConnected(Client, e) : ClientRetrSessionConnected(Client, e);
    };
    data->OnSessionConnectError = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientRetrSessionConnectError(Client, e); };
    const std::string localPort = std::to_string(std::max(0, std::atoi(FPort.c_str()) - 1));
    const std::string addr = Client->DataAddr, port = Client->DataPort;
    for (const std::string& lp : {localPort, std::string("0")}) {
        try {
            data->LingerOnOff = QFTP_wsLingerOff;
            data->SetAddr(addr);
            data->SetPort(port);
            data->SetLocalAddr(Client->LocalIP());
            data->SetLocalPort(lp);
            data->Connect();
            return;
        } catch (const std::exception&) {
            // The preferred port may be taken (or privileged): any port serves. The
            // failed attempt never was a session, so its close must not end the transfer.
            auto closed = std::move(data->OnSessionClosed);
            data->Close();
            data->OnSessionClosed = std::move(closed);
        }
    }
    throw QFTP_FtpServerException("Cannot open data connection.");
}

void QFTP_TFtpServer::ClientRetrSessionConnectError(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    if (IsLocalAddress(Client->DataAddr) && !IsLocalAddress(Client->GetPeerAddr())) {
        data->OnSessionClosed = nullptr;
        SendAnswer(Client, "425 Cannot open data connection : you supplied a local ip in PORT command, switch to PASV "
                           "mode. (" + std::to_string(Error) + ")");
        data->Abort();
    } else if (Error != 0) {
        data->OnSessionClosed = nullptr;
        SendAnswer(Client, "425 Cannot open data connection (" + std::to_string(Error) + ").");
        data->Abort();
    }
}

// --- downloads and listings ----------------------------------------------------------------

void QFTP_TFtpServer::StartDataTransfer(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    data->SetBufSize(Client->RcvSize_Dflt);
    Client->SetAbortingTransfer(false);
    Client->DataSent = false;
    Client->BatchTuned = Client->ChunkedOnly = false;
    Client->TransferError = "Transfer Ok";
    if (Client->PassiveMode) {
        data->OnSessionConnectError = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientRetrSessionConnectError(Client, e); };
        data->OnSessionClosed = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientRetrSessionClosed(Client, e); };
        data->OnDataSent = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientRetrDataSent(Client, e); };
        data->OnDataAvailable = nullptr;
        if (Client->PassiveConnected)
            ClientRetrSessionConnected(Client, 0);
        else
            Client->PassiveStart = true;
        return;
    }
    data->OnSessionClosed = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientRetrSessionClosed(Client, e); };
    data->OnDataSent = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientRetrDataSent(Client, e); };
    data->OnDataAvailable = nullptr;
    ConnectActive(Client, false);
}

void QFTP_TFtpServer::CommandRETR(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    if (!HasDataTarget(Client)) {
        Answer = "550 Retr failed. No port specified.";
        return;
    }
    if (DataProtectionRefused(Client, Answer)) return;
    try {
        Client->HasOpenedFile = false;
        Client->FileName = Params;
        std::string path = ResolvePath(Client, Params, nullptr);
        const platform::PathFacts facts = Client->FactsOf(path);
        if (!Validate(FOnValidateGet, Client, path, true) || facts.kind == platform::PathKind::Other) {
            Answer = "550 Cannot RETR. No permission.";
            Client->RestartPos = 0;
            return;
        }
        Client->FilePath = path;
        if (facts.kind != platform::PathKind::File) {
            Answer = "550 '" + Params + "' : No Such File.";
            Client->RestartPos = 0;
            return;
        }
        if (!Client->PassiveMode)
            SendAnswer(Client, "150 Opening data connection for " + platform::ExtractFileName(path) + " (" +
                                   std::to_string(facts.size) + " bytes).");
        StartDataTransfer(Client);
    } catch (const std::exception&) {
        Answer = "426 Cannot retrieve.";
        Client->SetAbortingTransfer(true);
        Client->FDataSocket->Close();
        Client->RestartPos = 0;
    }
}

void QFTP_TFtpServer::CommandListing(QFTP_TFtpCtrlSocket* Client, std::string& Params, std::string& Answer,
                                     QFTP_TListFormat format) {
    ReclaimPump(Client);  // a transfer still running loses its stream here
    Client->DataStream.reset();
    Client->ListError = false;
    if (!HasDataTarget(Client)) {
        Answer = "550 List failed. No port specified.";
        return;
    }
    if (DataProtectionRefused(Client, Answer)) return;
    auto stream = std::make_unique<QFTP_TMemoryStream>();
    std::string msg;
    bool canList = true;
    if (FOnBuildDirectory) FOnBuildDirectory(this, Client, Params, stream.get(), format, msg, canList);
    stream->Seek(0);
    Client->DataStream = std::move(stream);
    Client->HasOpenedFile = true;
    Client->FilePath.clear();
    if (!Client->PassiveMode) SendAnswer(Client, "150 Opening data connection for directory list.");
    StartDataTransfer(Client);
}

void QFTP_TFtpServer::CommandLIST(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    CommandListing(Client, Params, Answer, QFTP_listLong);
}

void QFTP_TFtpServer::CommandNLST(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    CommandListing(Client, Params, Answer, QFTP_listNames);
}

// RFC 3659: the listing for programs, over the data connection like LIST.
void QFTP_TFtpServer::CommandMLSD(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    CommandListing(Client, Params, Answer, QFTP_listMachine);
}

// Chunk size for the next block: the default, or what is left of this second's budget.
void QFTP_TFtpServer::SizeChunk(QFTP_TFtpCtrlSocket* Client, bool sending) {
    int32_t size = Client->RcvSize_Dflt;
    if (Client->MaxSpeedEnabled) size = std::min(size, sending ? Client->FRemainToSend : Client->FRemainToReceive);
    Client->SetRcvSize(std::max(0, size));
}

void QFTP_TFtpServer::ClientRetrSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    data->socketMode = sockWrite;
    data->OnSessionClosed = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientRetrSessionClosed(Client, e); };
    data->OnDataSent = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientRetrDataSent(Client, e); };
    const bool listing = Client->CurCmdType == QFTP_ftpcLIST || Client->CurCmdType == QFTP_ftpcNLST ||
                         Client->CurCmdType == QFTP_ftpcMLSD;
    // The file is opened first: its size as opened is what the reply, the
    // restart offset and the host's counters go by (it may have changed since RETR).
    std::unique_ptr<QFTP_TStream> file;
    bool openFailed = false;
    const bool needsFile = !Client->HasOpenedFile && !Client->FilePath.empty() && !Client->DataStream;
    if (needsFile) {
        try {
            file = std::make_unique<QFTP_TFtpFileStream>(Client->FilePath, QFTP_TFtpFileStream::fRead);
        } catch (const std::exception&) {
            openFailed = true;
        }
    }
    const int64_t size = file ? file->Size() : 0;
    Client->SendSize = size;
    if (Client->PassiveMode) {
        const std::string who = platform::AddressWithPort(data->GetPeerAddr(), data->GetPeerPort());
        SendAnswer(Client, listing ? "150 Data connection accepted from " + who + "; transfer starting."
                                   : "150 Data connection accepted from " + who + "; transfer starting for " +
                                         platform::ExtractFileName(Client->FilePath) + " (" + std::to_string(size) +
                                         " bytes).");
    }
    Client->DataSessionActive = true;
    Client->PassiveMode = false;
    if (!listing) Client->RestartPos = std::clamp<int64_t>(Client->RestartPos, 0, size);
    if (FOnRetrSessionConnected) FOnRetrSessionConnected(this, Client, data, Error);
    if (openFailed) {
        data->Close();  // the closed handler reports the failed transfer
        return;
    }
    if (file) {
        ReclaimPump(Client);  // no pump may send from a stream that is replaced
        file->Seek(Client->RestartPos);
        Client->DataStream = std::move(file);
        Client->HasOpenedFile = true;
    }
    data->ApplySocketMode();
    SizeChunk(Client, true);
    SendNextDataChunk(Client);
}

void QFTP_TFtpServer::SendNextDataChunk(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    const int32_t want = Client->RcvSize();
    if (want > 0 && !Client->MaxSpeedEnabled && Client->DataStream && data->AllSent() && !Client->ChunkedOnly)
        return SendBatch(Client);
    long n = 0;
    if (Client->DataStream && want > 0) n = Client->DataStream->Read(Client->RcvBuf(), want);
    if (want == 0) {
        data->Send(nullptr, 0);  // only re-arms the data-sent notice
        return;
    }
    if (n <= 0) return EndOfData(Client);
    if (data->Send(Client->RcvBuf(), int(n)) > 0 && FOnUpdateXfer) {
        int32_t count = int32_t(n);
        FOnUpdateXfer(this, Client, count);
    }
}

// An unthrottled download or listing goes from the page cache (or memory)
// straight to the socket, as much per notice as the socket takes; the hooks
// still see one count per chunk, as if each chunk had been sent on its own.
void QFTP_TFtpServer::SendBatch(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    const int32_t chunk = Client->RcvSize();
    QFTP_TStream& stream = *Client->DataStream;
    const int64_t total = stream.Size() - stream.Position();
    const bool first = !Client->BatchTuned, tune = first && total > kBatchTuneMinBytes;
    Client->BatchTuned = true;  // decided once per transfer: a small file is never worth the buffer calls
    // Full segments only until the end, where the FIN rides on the last one (EndOfData):
    // a small file leaves in one packet instead of two.
    // (Not under TLS: a batch's records already leave in one write, and a corked tail
    // would wait for the next batch, which waits for room.)
    if (first && total > 0 && data->DirectSend()) platform::SockSetCork(data->HSocket(), true);
    if (tune) {
        // A loopback peer drains a small buffer at once, and a small buffer keeps the
        // copies in the processor's cache; a distant one needs what the system's own
        // sizing gives it for the round trip.
        int32_t snd = FDataSndBufBytes;
        if (snd == 0 && platform::IsLoopbackText(data->GetPeerAddr())) snd = kLoopbackSndBufBytes;
        if (snd > 0) platform::SockSetBufSizes(data->HSocket(), snd, 0);
    }
    bool wouldBlock = false;
    long n;
    if (stream.FileHandle() >= 0) {
        const int64_t left = stream.Size() - stream.Position();
        if (left <= 0) return EndOfData(Client);
        n = data->SendFile(stream.FileHandle(), long(std::min<int64_t>(left, kBatchBytes)), &wouldBlock);
        if (n == QFTP_TWSocket::kSendFileUnsupported) {
            Client->ChunkedOnly = true;  // a file system without sendfile: read and send it
            return SendNextDataChunk(Client);
        }
    } else {
        const std::string_view rest = stream.Unread();
        n = data->SendNow(rest.data(), long(std::min<size_t>(rest.size(), kBatchBytes)), &wouldBlock);
    }
    if (n == 0) return EndOfData(Client);
    if (n < 0) return;  // the write notice or the closed handler takes it from here
    stream.Advance(n);
    const uint32_t id = Client->FID;
    for (long done = 0; done < n && FOnUpdateXfer;) {
        int32_t count = int32_t(std::min<long>(chunk, n - done));
        done += count;
        FOnUpdateXfer(this, Client, count);
        if (FindClient(id) != Client) return;
    }
    if (data->State() != QFTP_wsConnected) return;
    // All of it handed to the system: close now instead of asking for one more notice.
    // (Under TLS the last batch may still wait in the queue: its data-sent notice ends it.)
    if (stream.Position() >= stream.Size() && data->AllSent()) return EndOfData(Client);
    if (n < kBatchBytes) {
        // The socket is full: a pump takes a long transfer from here, or the loop waits until it drains.
        if (!LendDownload(Client)) data->ArmWriteNotice();
    } else
        data->Send(nullptr, 0);  // a data-sent notice from the loop, so other sessions get their turn
}

void QFTP_TFtpServer::EndOfData(QFTP_TFtpCtrlSocket* Client) {
    if (Client->DataSent) return;
    QFTP_TWSocket* data = Client->FDataSocket.get();
    // An empty file or listing still needs its TLS handshake done before the end:
    // the handshake's end brings a data-sent notice, and this again.
    if (data->Tls() && !data->TlsEstablished()) return;
    Client->DataSent = true;
    // Everything is with the system: the end of data leaves now, with the last segment.
    if (data->State() == QFTP_wsConnected && data->AllSent()) data->ShutdownWrite();
    Post(FTPSRV_CLOSE_DATA, Client->FID);
}

void QFTP_TFtpServer::ClientRetrDataSent(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    SizeChunk(Client, true);
    if (Client->AbortingTransfer()) {
        Client->DataStream.reset();
        return;
    }
    if (FOnRetrDataSent) FOnRetrDataSent(this, Client, Client->FDataSocket.get(), Error);
    if (Client->RcvSize() > 0) SendNextDataChunk(Client);
}

void QFTP_TFtpServer::ClientRetrSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    ReclaimPump(Client);
    QFTP_TWSocket* data = Client->FDataSocket.get();
    Client->DataSessionActive = Client->PassiveStart = Client->PassiveConnected = false;
    Client->DataPort = "20";
    Client->DataAddr.clear();
    bool aborted = Client->AbortingTransfer();
    if (Client->DataStream) {
        // Cut short (the client closed early, or the file shrank): the host hooks must
        // see it as the failure the reply below reports.
        if (Client->DataStream->Position() < Client->DataStream->Size()) {
            aborted = true;
            Client->SetAbortingTransfer(true);
        }
        Client->DataStream.reset();
        Client->HasOpenedFile = false;
    }
    if (FindClient(Client->FID) != Client || Client->ListError) {
        Client->RestartPos = 0;
        return;
    }
    const bool retr = Client->CurCmdType == QFTP_ftpcRETR;
    const std::string tlsRefusal = DataTlsAnswer(Client);
    if (!tlsRefusal.empty()) {
        Client->SetAbortingTransfer(true);
        if (FOnRetrSessionClosed) FOnRetrSessionClosed(this, Client, data, Error);
        SendAnswer(Client, tlsRefusal);
    } else if (aborted) {
        if (FOnRetrSessionClosed) FOnRetrSessionClosed(this, Client, data, Error);
        SendAnswer(Client, "426 Cannot retrieve. Failed. " + ErrorText(Error));
    } else if (Error != 0) {
        Client->SetAbortingTransfer(true);
        if (retr && FOnRetrSessionClosed) FOnRetrSessionClosed(this, Client, data, Error);
        SendAnswer(Client, "426 Cannot retrieve. " + ErrorText(Error));
    } else {
        if (FOnRetrSessionClosed) FOnRetrSessionClosed(this, Client, data, 0);
        SendAnswer(Client, "226 Transfer ok");
    }
    Client->RestartPos = 0;
}

// --- uploads ----------------------------------------------------------------------------

void QFTP_TFtpServer::CommandSTOR(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    StartUpload(Client, Params, Answer, false);
}

void QFTP_TFtpServer::CommandAPPE(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    StartUpload(Client, Params, Answer, true);
}

void QFTP_TFtpServer::StartUpload(QFTP_TFtpCtrlSocket* Client, const std::string& Params, std::string& Answer, bool appe) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    if (!HasDataTarget(Client)) {
        Answer = appe ? "550 Appe failed. No port specified." : "550 Stor failed. No port specified.";
        return;
    }
    if (DataProtectionRefused(Client, Answer)) return;
    Client->FileName = Params;
    Client->HasOpenedFile = false;
    Client->SetAbortingTransfer(false);
    Client->QuotaError = false;
    Client->TransferError = "Transfer Ok";
    std::string path = ResolvePath(Client, Params, nullptr);
    const char* refused = appe ? "550 Cannot APPE. No permission." : "550 Cannot STOR. No permission.";
    if (!appe) {
        std::string parent = platform::IncludeTrailingSlash(platform::ExtractFileDir(path));
        if (!Validate(FOnValidatePermission, Client, parent, true) ||
            Client->FactsOf(path).kind == platform::PathKind::Other) {
            Answer = refused;
            Client->FDataSocket->Close();
            Client->RestartPos = 0;
            return;
        }
    }
    bool allowed = true;
    const bool append = appe || Client->RestartPos > 0;
    const QFTP_TValidatePutEvent& hook = append ? FOnValidateAppend : FOnValidatePut;
    if (hook) hook(this, Client, path, allowed, appe);
    if (!allowed) {
        Answer = refused;
        Client->RestartPos = 0;
        return;
    }
    Client->FilePath = path;
    if (appe) {
        const platform::PathFacts facts = Client->FactsOf(path);
        if (facts.kind != platform::PathKind::File)
            QFTP_TFtpFileStream create(path, QFTP_TFtpFileStream::fWrite);  // a missing target starts empty
        Client->RestartPos = facts.kind == platform::PathKind::File ? facts.size : 0;
    }
    QFTP_TWSocket* data = Client->FDataSocket.get();
    data->OnSessionClosed = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientStorSessionClosed(Client, e); };
    data->OnDataAvailable = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientStorDataAvailable(Client, e); };
    data->OnDataSent = nullptr;
    const std::string appeLine = "150 APPE supported. Ready to append file \"" + Params + "\" at offset " +
                                 std::to_string(Client->RestartPos) + ".";
    if (Client->PassiveMode) {
        // The connected handler sends the one 150 reply (two would break clients).
        if (Client->PassiveConnected)
            ClientStorSessionConnected(Client, 0);
        else
            Client->PassiveStart = true;
        return;
    }
    ConnectActive(Client, true);
    Answer = appe ? appeLine : "150 Opening data connection for " + Params + ".";
}

void QFTP_TFtpServer::ClientStorSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    data->socketMode = sockRead;
    data->OnSessionClosed = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientStorSessionClosed(Client, e); };
    data->OnDataAvailable = [this, Client](QFTP_TCustomWSocket*, uint16_t e) { ClientStorDataAvailable(Client, e); };
    data->RealCloseOnClose = false;  // the peer's close must not lose the data still to read
    if (Client->PassiveMode) {
        const std::string who = platform::AddressWithPort(data->GetPeerAddr(), data->GetPeerPort());
        SendAnswer(Client, Client->CurCmdType == QFTP_ftpcAPPE
                               ? "150 APPE supported. Ready to append file \"" + Client->FileName + "\" at offset " +
                                     std::to_string(Client->RestartPos) + ". (" + who + ")"
                               : "150 Data connection accepted from " + who + "; transfer starting for " +
                                     Client->FileName + ".");
    }
    Client->DataSessionActive = true;
    Client->PassiveMode = false;
    Client->DiskError = false;
    Client->DataStream.reset();
    Client->HasOpenedFile = false;
    if (platform::GetPathKind(Client->FilePath) == platform::PathKind::None) {
        try {
            QFTP_TFtpFileStream create(Client->FilePath, QFTP_TFtpFileStream::fWrite);
        } catch (...) {
        }
    }
    if (FOnStorSessionConnected) FOnStorSessionConnected(this, Client, data, Error);
    data->ApplySocketMode();
}

void QFTP_TFtpServer::OpenUploadTarget(QFTP_TFtpCtrlSocket* Client) {
    auto f = std::make_unique<QFTP_TFtpFileStream>(Client->FilePath, QFTP_TFtpFileStream::fWrite);
    const int64_t size = f->Size();
    if (size < Client->RestartPos) {
        Client->RestartPos = size;
        f->Seek(size);
    } else {
        // Only a file that is longer is cut: cutting an empty new file would make
        // ext4 write the whole upload out when it is closed, stalling the loop.
        if (size > Client->RestartPos) f->SetSize(Client->RestartPos);
        f->Seek(Client->RestartPos);
    }
    Client->DataStream = std::move(f);
    Client->HasOpenedFile = true;
}

// An unthrottled upload takes everything waiting (up to a batch) per notice and
// writes it at once; the hook still sees, and may cut or refuse, each chunk.
void QFTP_TFtpServer::ClientStorDataAvailable(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    SizeChunk(Client, false);
    const int32_t chunk = Client->RcvSize();
    if (chunk == 0) return;  // the speed timer resumes the transfer
    // Unthrottled uploads go from the socket through a pipe into the file: the
    // bytes are never copied through this process. The hooks still see each chunk's length.
    int pipeRead = -1, pipeWrite = -1;
    const bool piped = !Client->MaxSpeedEnabled && data->DirectReceive() && Client->UploadPipe(&pipeRead, &pipeWrite);
    char* buf = piped ? nullptr : Client->MaxSpeedEnabled ? Client->RcvBuf() : Client->BatchBuf();
    const long want = Client->MaxSpeedEnabled ? chunk : QFTP_TFtpCtrlSocket::kBatchBytes;
    const long n = piped ? data->ReceiveToPipe(pipeWrite, want) : data->Receive(buf, want);
    try {
        if (n == 0 && !Client->HasOpenedFile && Client->RestartPos == 0) {
            QFTP_TFtpFileStream empty(Client->FilePath, QFTP_TFtpFileStream::fWrite);
            if (empty.Size() > 0) empty.SetSize(0);  // an empty upload leaves an empty file
        }
        if (n > 0) {
            // Accepted bytes not yet written: [from, to) of buf.
            long from = 0, to = 0;
            auto flush = [&] {
                if (to == from) return;
                if (!Client->HasOpenedFile) OpenUploadTarget(Client);
                const long wrote =
                    piped ? platform::FileWriteFromPipe(Client->DataStream->FileHandle(), pipeRead, to - from)
                          : Client->DataStream->Write(buf + from, to - from);
                if (wrote != to - from) throw std::runtime_error("write failed");
                from = to;
            };
            for (long off = 0; off < n; off += chunk) {
                if (Client->AbortingTransfer()) break;
                int32_t len = int32_t(std::min<long>(chunk, n - off));
                const int32_t got = len;
                if (FOnStorDataAvailable) FOnStorDataAvailable(this, Client, data, piped ? nullptr : buf + off, len, Error);
                if (Client->AbortingTransfer()) break;
                len = std::clamp(len, 0, got);
                to = off + len;
                if (len < got) {
                    flush();
                    // The rest of this chunk was cut by the hook.
                    if (piped && !platform::PipeDiscard(pipeRead, got - len)) throw std::runtime_error("pipe lost");
                    from = to = off + got;
                }
            }
            flush();
            if (Client->AbortingTransfer()) {
                Client->DataStream.reset();
                Client->ReleaseBatchBuf();  // what the pipe still holds is dropped with it
                data->Close();
                return;
            }
        }
    } catch (const std::exception&) {
        return UploadDiskFailed(Client);
    }
    if (n <= 0 && data->MustClose())
        data->Close();
    else if (piped && n > 0)
        LendUpload(Client);  // a long upload goes on on a pump
}

void QFTP_TFtpServer::UploadDiskFailed(QFTP_TFtpCtrlSocket* Client) {
    MarkDiskFailed(Client);
    Client->ReleaseBatchBuf();
    Post(FTPSRV_ABORT_TRANSFER, Client->FID);
}

void QFTP_TFtpServer::MarkDiskFailed(QFTP_TFtpCtrlSocket* Client) {
    Client->TransferError = "Not Enough Disk Space. Aborting.";
    Client->SetAbortingTransfer(true);
    Client->DiskError = true;
}

void QFTP_TFtpServer::ClientStorSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    ReclaimPump(Client);
    if (FindClient(Client->FID) != Client) return;
    Client->DataSessionActive = Client->PassiveStart = Client->PassiveConnected = false;
    Client->DataPort = "20";
    Client->DataAddr.clear();
    Client->DataStream.reset();
    Client->HasOpenedFile = false;
    Client->ReleaseBatchBuf();
    try {
        if (FOnStorSessionClosed) FOnStorSessionClosed(this, Client, Client->FDataSocket.get(), Error);
    } catch (...) {
    }
    Client->RestartPos = 0;
}

void QFTP_TFtpServer::CommandABOR(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    // A transfer still waiting for its data connection (ours connecting to the PORT address,
    // or the client's not yet at the PASV listener) is under way too: left alone, it would
    // start after the 226 and wait for data the client no longer sends.
    const bool waiting =
        data->State() == QFTP_wsConnecting || (Client->PassiveStart && data->State() == QFTP_wsListening);
    if (data->State() == QFTP_wsConnected || Client->HasOpenedFile || waiting) {
        Client->TransferError = "ABORT requested by client";
        Client->SetAbortingTransfer(true);
        data->Abort();
        Client->PassiveMode = false;  // its listener went too: the next transfer needs a new PASV
    }
    Answer = "226 ABOR command successful.";
}

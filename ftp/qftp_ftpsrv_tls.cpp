// FTPS (RFC 4217): AUTH, PBSZ, PROT and CCC, TLS on data connections, and
// the listeners of implicit FTPS, where TLS starts before the greeting.
#include "ftp/qftp_ftpsrv.h"
#include "ftp/qftp_tls.h"
#include "platform/socket_api.h"
#include "platform/text.h"

namespace {
// The reply PBSZ and PROT give when the control connection has no TLS.
constexpr const char* kNotProtected = "503 The control connection is not protected: use AUTH TLS first.";
}

void QFTP_TFtpServer::CommandAUTH(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    // The mechanism is compared in upper case, so "auth tls" passes.
    const std::string mech = platform::text::ToUpper(platform::text::TrimBlanks(Params));
    if (!FTls) {
        Answer = "502 TLS is not configured on this server.";
        return;
    }
    if (mech != "TLS" && mech != "SSL" && mech != "TLS-C" && mech != "TLS-P") {
        Answer = "504 AUTH " + mech + " is not supported; use AUTH TLS.";
        return;
    }
    // The checks run in a fixed order: TLS configured, mechanism known, not already active, not
    // yet logged in, then handshake load. Each failure replies without touching the session.
    if (Client->TlsActive()) {
        Answer = "503 TLS is already active on this connection.";
        return;
    }
    if (Client->Logged || Client->FFtpState == QFTP_ftpcReady) {
        Answer = "503 AUTH must come before the login.";
        return;
    }
    // At the handshake cap the client gets 421 and a close request instead of another handshake.
    if (QFTP_TCustomWSocket::TlsPendingHandshakes() >= QFTP_TCustomWSocket::TlsMaxPendingHandshakes) {
        Answer = "421 Too many TLS handshakes in progress, try again later.";
        PostCloseRequest(Client);
        return;
    }
    // A new identity after AUTH (RFC 4217 4.2); commands sent along with AUTH
    // in clear must not run as if they had come protected.
    Client->FFtpState = QFTP_ftpcWaitingUserCode;
    Client->FUserName.clear();
    // PBSZ and PROT must be given again under the new TLS session before data can be protected.
    Client->ProtP = Client->PbszDone = false;
    Client->DropPendingInput();
    // The 234 reply is sent directly, before StartTls, so it still goes out in clear. Answer is
    // not set, so no second reply follows.
    SendAnswer(Client, "234 AUTH " + mech + " successful.");
    Client->StartTls(FTls, nullptr);
}

void QFTP_TFtpServer::CommandPBSZ(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    if (!Client->TlsActive()) {
        Answer = kNotProtected;
        return;
    }
    Client->PbszDone = true;
    // Any parameter is accepted and the reply is always 0.
    Answer = "200 PBSZ=0";  // a stream protocol has no buffer size (RFC 4217 9)
}

void QFTP_TFtpServer::CommandPROT(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (!Client->TlsActive()) {
        Answer = kNotProtected;
        return;
    }
    // PROT is refused until PBSZ has been given on this TLS session.
    if (!Client->PbszDone) {
        Answer = "503 PBSZ must come before PROT.";
        return;
    }
    const std::string level = platform::text::ToUpper(platform::text::TrimBlanks(Params));
    if (level == "C" || level == "P") {
        // C clears ProtP and P sets it; S and E are recognised but refused with 536.
        Client->ProtP = level == "P";
        Answer = "200 Protection level set to " + level + ".";
    } else if (level == "S" || level == "E") {
        Answer = "536 Protection level " + level + " is not supported.";
    } else {
        Answer = "504 Unknown protection level.";
    }
}

void QFTP_TFtpServer::CommandCCC(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    // TLS on the control connection is never dropped: an active session gets 534, and one without
    // TLS gets 533.
    Answer = Client->TlsActive() ? "534 CCC refused: the control connection stays protected."
                                 : "533 The control connection is not protected.";
}

bool QFTP_TFtpServer::DataProtectionRefused(QFTP_TFtpCtrlSocket* Client, std::string& Answer) {
    // The refusal applies only when the session requires protected data and PROT P has not been
    // given. It returns true after setting the 521 reply.
    if (!Client->DataMustBeProtected || Client->ProtP) return false;
    Answer = "521 Data connection cannot be opened with this PROT setting: use PROT P.";
    return true;
}

void QFTP_TFtpServer::StartDataTls(QFTP_TFtpCtrlSocket* Client) {
    QFTP_TWSocket* data = Client->FDataSocket.get();
    // Data TLS starts only with PROT P and an active TLS session on the control connection, which
    // is handed to the data socket's StartTls.
    if (!Client->ProtP || !Client->Tls()) return;
    if (!data->StartTls(FTls, Client->Tls())) {
        // Too many handshakes now: the transfer fails as a refused data connection.
        data->LoseConnection(platform::WSAECONNABORTED);
        return;
    }
    // This runs only after the data connection's TLS has started.
    Client->Tls()->RenewTicketIfOld(int64_t(time(nullptr)));
}

std::string QFTP_TFtpServer::DataTlsAnswer(QFTP_TFtpCtrlSocket* Client) {
    const std::string& why = Client->FDataSocket->TlsFailure();
    // An empty result means the data TLS did not fail; otherwise the 522 reply carries the
    // socket's reason.
    return why.empty() ? "" : "522 Data connection refused: " + why + ".";
}

// --- implicit FTPS ---------------------------------------------------------------------

std::unique_ptr<QFTP_TWSocket> QFTP_TFtpServer::SetUpImplicitListener(const std::string& Addr) {
    auto sock = std::make_unique<QFTP_TWSocket>(Loop());
    // The name carries the number of listeners already set up, so each one gets its own name.
    sock->Name = "ImplicitTlsSocket" + std::to_string(FImplicitSockets.size());
    // Any exception during setup becomes a notice and a null result; the socket is destroyed when
    // this function returns.
    try {
        sock->SetPort(std::to_string(FImplicitPort));
        sock->SetAddr(Addr);
        sock->SetLocalAddr(Addr);
        sock->OnSessionAvailable = [this](QFTP_TCustomWSocket* s, uint16_t e) { ServSocketSessionAvailable(s, e); };
        sock->Listen(kListenBacklog);
        // The NAT port is requested only once Listen has succeeded.
        QLFPMPNAT_RequestPort(FImplicitPort, true);
    } catch (const std::exception& e) {
        RaiseNotice(FQLFOnError, "Implicit FTPS cannot listen on " + Addr + ":" + std::to_string(FImplicitPort) +
                                     ": " + e.what());
        return nullptr;
    }
    return sock;
}

bool QFTP_TFtpServer::IsImplicitListener(const QFTP_TCustomWSocket* s) const {
    // A linear search over the implicit listeners, matching by pointer.
    for (const auto& l : FImplicitSockets)
        if (l.get() == s) return true;
    return false;
}

// The whole session is protected from the first byte: PBSZ 0 and PROT P hold already.
bool QFTP_TFtpServer::BeginImplicitTls(QFTP_TFtpCtrlSocket* Client) {
    // If TLS cannot start, the PBSZ and PROT flags are left unset.
    if (!Client->StartTls(FTls, nullptr)) return false;
    Client->PbszDone = Client->ProtP = true;
    return true;
}

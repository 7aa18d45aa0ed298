// Signatures of the engine's hooks. Every hook is optional; an unassigned one
// leaves the in/out arguments at the values the engine passed in.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "ftp/qftp_types.h"

class QFTP_TFtpServer;
class QFTP_TFtpCtrlSocket;
class QFTP_TWSocket;
class QFTP_TStream;

using QFTP_TServerEvent = std::function<void(QFTP_TFtpServer* Sender)>;
using QFTP_TDebugEvent = std::function<void(QFTP_TFtpServer* Sender, const std::string& sMsg)>;
using QFTP_TClientEvent = std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client)>;
using QFTP_TClientErrorEvent =
    std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, uint16_t Error)>;
using QFTP_TClientTextEvent =
    std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, std::string& Text)>;
using QFTP_TClientCommandEvent = std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client,
                                                    std::string& Keyword, std::string& Params, std::string& Answer)>;
using QFTP_TAllowedEvent = std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, bool& Allowed)>;
using QFTP_TAuthenticateEvent =
    std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, const std::string& UserName,
                       const std::string& Password, int32_t& QLF_Authenticated)>;
using QFTP_TBuildFilePathEvent =
    std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, const std::string& Directory,
                       const std::string& FileName, std::string& Result, bool& LinkError)>;
using QFTP_TChangeDirectoryEvent =
    std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, const std::string& Directory,
                       bool& Allowed, QFTP_cwdError& Error)>;
using QFTP_TMakeDirectoryEvent = std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client,
                                                    const std::string& Directory, bool& Allowed)>;
using QFTP_TDirMadeEvent = std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client,
                                              std::string& FilePath, bool Created)>;
using QFTP_TValidateEvent = std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client,
                                               std::string& FilePath, bool& Allowed)>;
using QFTP_TValidatePutEvent = std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client,
                                                  std::string& FilePath, bool& Allowed, bool AppeCmd)>;
// The listing of Params in Format, written to Stream. For QFTP_listEntry (MLST)
// one line without CR LF, nothing when LIST of the path would show nothing of it.
using QFTP_TBuildDirectoryEvent =
    std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, std::string& Params,
                       QFTP_TStream* Stream, QFTP_TListFormat Format, std::string& MsgToSend, bool& CanList)>;
using QFTP_TDataEvent = std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client,
                                           QFTP_TWSocket* Data, uint16_t Error)>;
// An upload chunk of Len bytes (the hook may lower Len to cut it). Buf is null when an
// unthrottled upload moves the bytes to the file without reading them in.
using QFTP_TDataAvailableEvent = std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client,
                                                    QFTP_TWSocket* Data, char* Buf, int32_t& Len, uint16_t Error)>;
// How many more bytes the current upload may store before the data hook would refuse
// them (quota headroom); Allowed comes in as unlimited. Upload pumps never move more.
using QFTP_TUploadAllowanceEvent =
    std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, int64_t& Allowed)>;
using QFTP_TUpdateQuotaEvent =
    std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, int64_t Count)>;
using QFTP_TUpdateXferEvent =
    std::function<void(QFTP_TFtpServer* Sender, QFTP_TFtpCtrlSocket* Client, int32_t& Count)>;

// Notices: one text, or the exception itself.
using TQFTP_QLFEventInfo = std::function<void(QFTP_TFtpServer* Sender, const std::string& sMsg)>;
using TQFTP_QLFEventError = TQFTP_QLFEventInfo;
using TQFTP_QLFEventException = std::function<void(QFTP_TFtpServer* Sender, const std::exception& E)>;

// The router port-mapping client the server asks for its listening ports.
class QFTP_INatPortMapper {
public:
    virtual ~QFTP_INatPortMapper() = default;
    // Asks for the port to be forwarded; the answer comes later and is the
    // mapper's to report. keep: a listener's port, kept until released.
    virtual void RequestTcpPort(int port, bool keep) = 0;
    // A listener's port is no longer listened on.
    virtual void ReleaseTcpPort(int port) = 0;
};

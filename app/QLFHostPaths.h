// Paths and rights: a client's names mapped to physical paths and back
// (relative mode, virtual folders), the change of directory, and the rights
// decisions of the file commands.
#pragma once

#include <string>

#include "app/QLFHostCore.h"

class TQLFHostPaths {
public:
    explicit TQLFHostPaths(TQLFHostCore& core) : C(core) {}

    // Paths are shown from the home folder rather than the disk's root.
    bool RelativeMode(QFTP_TFtpCtrlSocket* Client) const;
    // The physical path of FileName given in Directory; LinkError: it names a
    // virtual folder itself, which the command may not remove or rename.
    void BuildFilePath(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, const std::string& FileName,
                       std::string& Result, bool& LinkError);
    // The client's spelling of a physical folder, before any lower-casing.
    std::string VirtualPath(QFTP_TFtpCtrlSocket* Client, const std::string& Dir);
    // What the client is shown for a physical path (PWD, listings, messages).
    void AskForDirToShow(QFTP_TFtpCtrlSocket* Client, std::string& DirToShow);
    std::string Shown(QFTP_TFtpCtrlSocket* Client, const std::string& path);
    // Rebuilds the session's virtual folders for Path.
    void BuildSessionLinks(QFTP_TFtpCtrlSocket* Client, const std::string& Path);

    void ChangeDirectory(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, bool& Allowed,
                         QFTP_cwdError& Error);
    void ValidateDele(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    void ValidateDeleDir(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    void MakeDirectory(QFTP_TFtpCtrlSocket* Client, const std::string& Directory, bool& Allowed);
    void DirMade(QFTP_TFtpCtrlSocket* Client, const std::string& Directory);
    void ValidateRename(QFTP_TFtpCtrlSocket* Client, bool& Allowed);
    void ValidateListing(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    void ValidatePermission(QFTP_TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);

private:
    TQLFHostCore& C;
};

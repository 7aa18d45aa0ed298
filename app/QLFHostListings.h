// Listings: the LIST, NLST, MLSD and MLST text of a session, from its rights
// and its virtual folders, with the folder cache the listings share.
#pragma once

#include <string>

#include "app/QLFHostCore.h"
#include "app/QLFHostPaths.h"
#include "listing/QLFTypesFtpDirCache.h"

class TQLFHostListings {
public:
    TQLFHostListings(TQLFHostCore& core, TQLFHostPaths& paths) : C(core), FPaths(paths) {}

    void BuildDirectory(QFTP_TFtpCtrlSocket* Client, std::string& Params, QFTP_TStream* Stream,
                        QFTP_TListFormat Format, std::string& MsgToSend, bool& CanList);
    // Once a second: cached folders past their time are dropped.
    void Tick() { FDirCache.UpdateList(); }
    void ClearDirCache() { FDirCache.EraseList(); }

private:
    TQLFHostCore& C;
    TQLFHostPaths& FPaths;
    TQLFDirCacheList FDirCache;
};

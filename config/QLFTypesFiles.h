// The registry of program files and their locations, the storage-directory
// rules, marker files and the command-line helpers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/QLFTypesINIStorage.h"

enum TQLFFileType {
    QLFFileStorageLocation,
    QLFFileEXE,
    QLFFileHitsMaster,
    QLFFileHitsDownloads,
    QLFFileHitsUploads,
    QLFFileTopStat,
    QLFFileSettingsMain,
    QLFFileSettingsLog,
    QLFFileSettingsUI,
    QLFFileSettingsUsers,
    QLFFileSettingsGroups,
    QLFFileClassicSettingsMain,
    QLFFileClassicSettingsUsers,
    QLFFileClassicSettingsGroups,
    QLFFileLogMain,
    QLFFileLogTransfers,
    QLFFileLogXferFiles,
    QLFFileLogDebug,
    QLFFileLogMemCheck,
};

enum TQLFFileLocation {
    QLFFileLocationEXE,
    QLFFileLocationAPPDATA,
    QLFFileLocationV2013LocalAPPData,
    QLFFileLocationV2012LocalAPPData,
    QLFFileLocationV2011LocalAPPData,
    QLFFileLocationV2010LocalAPPData,
    QLFFileLocationV2010ProgramFiles,
    QLFFileLocationV221,
    QLFFileLocationV23,
    QLFFileLocationV23126,
};

// Command-line switches: "name=value" with optional leading dashes, and
// whole parameters compared without regard to case.
bool QLFFindSwitchValue(const std::vector<std::string>& args, const std::string& name, std::string* value);
bool QLFHasParam(const std::vector<std::string>& args, const std::string& name);

// Splits a command line at blanks, honouring double quotes.
class TQLFCmdLineParams {
public:
    explicit TQLFCmdLineParams(const char* sAFullCmdLine);
    int GetParamCount() const { return FCmdLineParts.Count(); }
    std::string GetParamStr(int Index) const;

private:
    std::string FFullCmdLine;
    TQLFStringList FCmdLineParts;
};

class TQLFFiles {
public:
    static constexpr const char* kProductName = "Quillfort FTP Server";

    // args: the program's parameters without the program name.
    TQLFFiles(std::vector<std::string> args, bool runningAsService);

    std::string GetFilePath(TQLFFileType kind, TQLFFileLocation location) const;
    static const char* FileName(TQLFFileType kind);  // empty for the directory kinds and the trace file

    bool IsStoragePathOverridden() const;
    bool GetStoragePathOverride(std::string& sPath) const;
    bool SetStoragePathOverride(const std::string& sPath) const;
    bool DelStoragePathOverride() const;
    std::string GetStoragePathOverrideFileName() const;
    std::string GetRemoteDebugFileName() const;
    bool IsRemoteDebugON() const;
    bool SetRemoteDebug(bool bVal, std::string* sErrMsg = nullptr) const;
    bool TestWriteAccess(const std::string& sOverrideStoragePathTargetDirForTest, std::string& sErrMsg) const;

    std::string DefaultStorageDir() const;  // with a trailing "/"
    // The same, worked out without creating any directory.
    std::string PlannedDefaultStorageDir() const { return DefaultStorageDir(false); }
    std::string StorageDir() const { return GetFilePath(QLFFileStorageLocation, QLFFileLocationAPPDATA); }
    // The directory StorageDir() would give, worked out without creating any directory.
    std::string PlannedStorageDir() const { return ResolveStorageDir(false); }
    std::string ExeDir() const;
    const std::vector<std::string>& Args() const { return FArgs; }

private:
    // create: make the directories on the way, else only judge whether they could be made.
    std::string ResolveStorageDir(bool create) const;
    std::string DefaultStorageDir(bool create) const;
    std::string MachineWideDir(bool create = true) const;
    std::string LocationDir(TQLFFileLocation location) const;
    std::string LogDir() const;

    std::vector<std::string> FArgs;
    bool FRunningAsService;
};

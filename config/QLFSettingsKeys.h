// The keys of the main settings file: one row per key with its section,
// name, default and property. Reading, writing and the key list all come
// from these tables.
#pragma once

// X(property, section, key, default)
#define QLF_SETTINGS_BOOL(X)                                                                              \
    X(AdvancedFXPBlock, "FtpServer", "FXP_Block", false)                                                  \
    X(AutoStartActivateOnExecute, "FtpServer", "AutoStart", true)                                         \
    X(SystemAllowMultipleInstances, "FtpServer", "AllowMultipleInstance", false)                          \
    X(UACAutoStartWindowsSystemServiceEnabledKey, "FtpServer", "WindowsSystemServiceEnabled", false)      \
    X(UACAutoStartWindowsSystemServiceUserLogOffAndServiceCouldNotBeStartedKey, "FtpServer",              \
      "WindowsSystemServiceUserLogOffAndServiceCouldNotBeStarted", false)                                 \
    X(UACAutoStartWindowsSystemServiceUserLogOffAndServiceCouldNotBeStartedAckd, "FtpServer",             \
      "WindowsSystemServiceUserLogOffAndServiceCouldNotBeStartedAcknowledged", false)                     \
    X(OptionsBlockBannedIP, "FtpServer", "IP_Block", false)                                               \
    X(OptionsResolveIPToHost, "FtpServer", "IP_Resolve", false)                                           \
    X(OptionsRefuseMultiConnFromSameIP, "FtpServer", "SameIPconnection", false)                           \
    X(OptionsLimitLoginAttemptsEnabled, "FtpServer", "UserPass_Block", false)                             \
    X(OptionsLimitLoginAttemptsKick, "FtpServer", "UserPass_Kick", true)                                  \
    X(OptionsLimitLoginAttemptsKickAndBan, "FtpServer", "UserPass_Ban", false)                            \
    X(AdvancedAntiHammerEnable, "FtpServer", "Hammer_BlockIP", false)                                     \
    X(AdvancedAntiHammerBlockInsteadOfBan, "FtpServer", "Hammer_BlockInsteadOfBan", true)                 \
    X(AdvancedAntiHammerDoNotReplyToHammerers, "FtpServer", "Hammer_DoNotReply", true)                    \
    X(OptionsEncryptAccountPasswds, "FtpServer", "Password_Encrypt", false)                               \
    X(OptionsCaseInsensitiveLogin, "FtpServer", "Login_Insensitive", false)                               \
    X(OptionsCaseInsensitivePasswd, "FtpServer", "PassWord_Insensitive", false)                           \
    X(OptionsProtectInstallDir, "FtpServer", "ProtectFTPDirectory", true)                                 \
    X(OptionsProtectInstallDirChildren, "FtpServer", "ProtectFTPSubDirectory", true)                      \
    X(OptionsLowerCaseAllDirsAndFiles, "FtpServer", "LowerCaseFileDir", false)                            \
    X(OptionsShowRelativePath, "FtpServer", "ShowRelativePath", false)                                    \
    X(OptionsDeletePartialUploads, "FtpServer", "PartialUploadDelete", false)                             \
    X(PassiveEnabled, "FtpServer", "PASV_Mode", true)                                                     \
    X(PassiveIPAddrDynIPEnabled, "FtpServer", "PASV_Dynamic", false)                                      \
    X(DirCacheEnabled, "FtpServer", "Cache_Enabled", false)                                               \
    X(StatGenEnabled, "FtpServer", "Stat_Enabled", false)                                                 \
    X(SummaryStats_HitMeter_UploadedFiles, "FtpServer", "LogTransfersUploadedFiles", true)                \
    X(SummaryStats_HitMeter_DownloadedFiles, "FtpServer", "LogTransfersDownloadedFiles", true)            \
    X(LogOptions_LogScrn_IsLoggingOn, "FtpServer", "LoggingToScreen", true)                               \
    X(LogOptions_LogFile_IsLoggingOn, "FtpServer", "LoggingToFile", true)                                 \
    X(DynIPEnabled, "FtpServer", "IPChange_Enabled", false)                                               \
    X(NATPMP_Enabled, "FtpServer", "NATPMP_Enabled", false)                                               \
    X(OptionsShowClientNotLoggedIn, "FtpServer", "ShowClientNotLogged", true)                             \
    X(OptionsShowMessagesReceived, "FtpServer", "ShowReceivedMessage", false)                             \
    X(SystemStartupDriveScan, "FtpServer", "ScanDrivesAtStartup", false)                                  \
    X(Window_ShowMaximized, "FtpServer", "ShowMaximized", false)                                          \
    X(Window_Closed, "FtpServer", "Closed", false)                                                        \
    X(Window_MainToolbarShowCaption, "FtpServer", "MainToolbarShowCaption", true)                         \
    X(Window_TrayOnStartup, "FtpServer", "TrayOnStartup", false)                                          \
    X(Window_ViewServerLogOnExecute, "FtpServer", "ViewServerLogOnExecute", false)                        \
    X(Window_ShowLoadingStatus, "FtpServer", "ShowLoadingStatus", true)                                   \
    X(Window_ConfirmExit, "FtpServer", "Confirm_Exit", true)                                              \
    X(Window_SwitchTimeLeftProgression, "FtpServer", "Switch_TimeLeftProgression", true)                  \
    X(Window_DeleteToRecycleBin, "FtpServer", "Delete_ToRecycleBin", true)                                \
    X(Window_AlwaysMinimizeToTray, "FtpServer", "Always_MinimizeToTray", false)                           \
    X(Window_StayOnTop, "FtpServer", "StayOnTop", false)                                                  \
    X(Window_ClassicMainMenu, "FtpServer", "ClassicMainMenu", false)                                      \
    X(Window_HotTrackEffect, "FtpServer", "HotTrack_Effect", false)                                       \
    X(Window_DisableLogWhenMinimized, "FtpServer", "DisableLogwhenminimized", false)                      \
    X(LogOptions_LogScrn_WordWrap, "FtpServer", "WordWrap", false)                                        \
    X(SystemSMTPUseTLSSSL, "SMTP", "SMTPUseTLSSSL", false)                                                \
    X(MultiIP_ListenOnlyOnSelectedIPs, "Multi-Homed IP", "Listen_OnSelectedIP", false)                    \
    X(LogOptions_ShowPasswdInLog, "LogOptions", "ShowPassword", false)                                    \
    X(LogOptions_ShowMDTM, "LogOptions", "ShowMDTM", true)                                                \
    X(LogScreen_UseStdSyntax, "LogScreen", "UseStdSyntax", true)                                          \
    X(LogScreen_UseCustomSyntax, "LogScreen", "UseCustomSyntax", false)                                   \
    X(LogScreen_UseColor, "LogScreen", "UseColor", false)                                                 \
    X(SummaryStats_ThirdParty_UserStatsEnabled, "LogThirdParty", "LogThirdPartyUserStats", false)         \
    X(SummaryStats_ThirdParty_FilesXferEnabled, "LogThirdParty", "LogThirdPartyFilesTransferred", false)  \
    X(SummaryStats_UserGroupStats_UserStatsEnabled, "LogSummaries", "LogSummaryStatsUsers", true)         \
    X(SummaryStats_UserGroupStats_GroupStatsEnabled, "LogSummaries", "LogSummaryStatsGroup", true)        \
    X(SchedulerEnabled, "Scheduler", "EnableScheduler", false)                                            \
    X(FtpsRequireTLSForLogins, "FTPS", "RequireTLSForLogins", false)                                      \
    X(FtpsRequireTLSForAnonymous, "FTPS", "RequireTLSForAnonymous", false)                                \
    X(SchedulerAllowMachinePowerActions, "Scheduler", "AllowMachinePowerActions", false)                  \
    QLF_SETTINGS_LOG_SWITCHES(X, LogScrn_, "LogScreen")                                                   \
    QLF_SETTINGS_LOG_SWITCHES(X, LogFile_, "LogFile")

// The per-kind logging switches, present for the screen and for the file.
#define QLF_SETTINGS_LOG_SWITCHES(X, P, S)                         \
    X(P##FTPClient_Connected, S, "TriedConnection", true)          \
    X(P##FTPClient_LoggedIn, S, "Connection", true)                \
    X(P##FTPClient_Disconnect, S, "Disconnection", true)           \
    X(P##FTPClient_CHDIR, S, "ChgDir", true)                       \
    X(P##FTPClient_MKDIR, S, "MakeDir", true)                      \
    X(P##FTPClient_STOR_Start, S, "Upload", true)                  \
    X(P##FTPClient_STOR_Done, S, "UploadClose", true)              \
    X(P##FTPClient_RETR_Start, S, "Download", true)                \
    X(P##FTPClient_RETR_Done, S, "DownloadClose", true)            \
    X(P##FTPClient_DELE, S, "CmdDele", true)                       \
    X(P##FTPServer_PROTOCOL, S, "ShowServerAnswer", true)          \
    X(P##FTPClient_PROTOCOL, S, "ShowClientCommand", true)

// Integer keys, in the same row shape as the boolean table with a number as the default. The
// section column, not the property's prefix, decides where a key is read from and written to. For
// example, LogOptions_IPLogging_IPList_LogAllOnlyOrNone lives in LogFile, and
// LogOptions_MaxNumLines lives in LogScreen. Key names are used exactly as written, including the
// spaces in "Server Mode" and the lower-case "width", "x" and "y".
#define QLF_SETTINGS_INT(X)                                                         \
    X(SystemControlPort, "FtpServer", "Port", 21)                                   \
    X(SystemMaxNumberOfUsers, "FtpServer", "MaxUser", 0)                            \
    X(AdvancedAllowXferDir, "FtpServer", "Server Mode", 0)                          \
    X(AdvancedServerPriority, "FtpServer", "Server Priority", 1)                    \
    X(AdvancedRecvBuffer, "FtpServer", "Receive Buffer", 4096)                      \
    X(AdvancedDataSendBufferKB, "FtpServer", "DataSendBufferKB", 0)                 \
    X(AdvancedTransferThreads, "FtpServer", "TransferThreads", 0)                   \
    X(FtpsImplicitPort, "FTPS", "ImplicitPort", 0)                                  \
    X(AdvancedHashMaxSizeMB, "FtpServer", "HashMaxSizeMB", 4096)                    \
    X(SystemSMTPStartTLS, "SMTP", "SMTPStartTLS", 1)                                \
    X(EventActionsMailTimeoutSec, "EventActions", "MailTimeoutSeconds", 30)         \
    X(EventActionsWebPostTimeoutSec, "EventActions", "WebPostTimeoutSeconds", 30)   \
    X(EventActionsProgramTimeoutSec, "EventActions", "ProgramTimeoutSeconds", 60)   \
    X(EventActionsQueueSize, "EventActions", "QueueSize", 256)                      \
    X(OptionsLimitLoginAttempts, "FtpServer", "UserPass_Max", 5)                    \
    X(AdvancedAntiHammerBlockIPForXMin, "FtpServer", "Hammer_TimeToBlock", 5)       \
    X(AdvancedAntiHammerBlockIPNumAttempts, "FtpServer", "Hammer_MaxConnections", 5) \
    X(AdvancedAntiHammerBlockIPInXSeconds, "FtpServer", "Hammer_TimeInterval", 30)  \
    X(DirCacheMaxCachedDirs, "FtpServer", "Cache_MaxDirToCache", 20)                \
    X(DirCacheExpiresAfter, "FtpServer", "Cache_MaxTimeValidity", 5)                \
    X(StatGenRefreshEveryXMin, "FtpServer", "Stat_RefreshValue", 60)                \
    X(SummaryStats_HitMeter_MaxFileSize, "FtpServer", "LogTransfersMaxSize", 10)    \
    X(SummaryStats_HitMeter_MaxRecords, "FtpServer", "LogTransfersMaxRecords", 100000) \
    X(DynIPCheckEveryXMin, "FtpServer", "IPChange_MaxTime", 10)                     \
    X(Window_Width, "FtpServer", "width", 800)                                      \
    X(Window_Height, "FtpServer", "height", 600)                                    \
    X(Window_X, "FtpServer", "x", 0)                                                \
    X(Window_Y, "FtpServer", "y", 0)                                                \
    X(Window_MainToolbarSize, "FtpServer", "MainToolbarSize", 2)                    \
    X(SystemSMTPPort, "SMTP", "SMTPPort", 25)                                       \
    X(LogOptions_IPLogging_IPList_LogAllOnlyOrNone, "LogFile", "LogIPMethod", 0)    \
    X(LogOptions_LoggingMethod, "LogOptions", "LogFileMethod", 0)                   \
    X(LogOptions_IPLoggingWhere, "LogOptions", "ApplyIPLoggingRulesTo", 0)          \
    X(LogOptions_MaxNumLines, "LogScreen", "LogMaxLine", 1000)                      \
    X(LogScreen_ServerColor, "LogScreen", "ServerColor", 32768)                     \
    X(LogScreen_ClientColor, "LogScreen", "ClientColor", 16711680)                  \
    X(LogScreen_DefaultColor, "LogScreen", "DefaultColor", 0)                       \
    X(LogScreen_FontSize, "LogScreen", "Log_FontSize", 8)

// String keys, with a string literal as the default; several of those defaults are empty. The
// LogSyntax default continues onto the next source line through the macro's line continuation, yet
// it is still a single literal. Its % tokens are stored as plain text in the default. The list
// table that follows keeps only three columns and has no default.
#define QLF_SETTINGS_STR(X)                                                                         \
    X(PassiveIPAddrFixedIP, "FtpServer", "PASV_ModeIP", "0.0.0.0")                                  \
    X(PassiveIPAddrDynIPHostname, "FtpServer", "PASV_Hostname", "")                                 \
    X(NATPMP_Gateway, "FtpServer", "NATPMP_Gateway", "")                                            \
    X(ExternalIP_URL, "FtpServer", "ExternalIP_URL", "")                                            \
    X(FtpsCertificateFile, "FTPS", "CertificateFile", "")                                           \
    X(FtpsPrivateKeyFile, "FTPS", "PrivateKeyFile", "")                                             \
    X(FtpsDataSessionReuse, "FTPS", "DataSessionReuse", "enforced")                                 \
    X(FtpsMinProtocol, "FTPS", "MinProtocol", "TLSv1.2")                                            \
    X(SystemSMTPCAFile, "SMTP", "SMTPCAFile", "")                                                   \
    X(EventActionsWebPostCAFile, "EventActions", "WebPostCAFile", "")                               \
    X(StatGen_AccountsNotToInclude, "FtpServer", "Stat_AccountToNotInclude", "")                    \
    X(SystemSMTPServer, "SMTP", "SMTPServer", "")                                                   \
    X(SystemSMTPLoginName, "SMTP", "SMTPLoginName", "")                                             \
    X(SystemSMTPYourName, "SMTP", "SMTPYourName", "")                                               \
    X(SystemSMTPYourEmail, "SMTP", "SMTPYourEmail", "")                                             \
    X(LogAdvanced_LogSyntax_Custom, "LogScreen", "LogSyntax",                                       \
      "%DATE_EX_YMD %TIME_24H - %RUNMODE - %PROTOCOL_DIR - %NAME %ID [%IP] - %LOG")                 \
    X(LogScreen_FontName, "LogScreen", "Log_FontName", "")                                          \
    X(InternalEntropyKey, "LastData", "LastData1", "")

// X(property, section, key)
#define QLF_SETTINGS_LIST(X)                                           \
    X(MultiIP_IPMaskList, "Multi-Homed IP", "IPs")                     \
    X(LogOptions_IPLogging_IPList, "Multi-Homed IP", "LogIPList")      \
    X(FreeFiles_ListOfFiles, "FreeFiles", "Files")

// The server counters (connections, bytes and files moved, uptime), the
// connection-number sequence and the machine description. One object lives
// for the whole run; the all-time counters are kept in section "Stats" of
// the main settings file. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class TQLFINIStorage;

struct TQLFStat_Connections {
    double Max = 0;       // most simultaneous clients seen
    double Total = 0;     // connections received, all time
    double Anon = 0;      // anonymous logins, all time
    double Accepted = 0;  // logins, all time
    double Refused = 0;   // connections and logins refused, all time
    int32_t LastHour = 0;     // the clock hour whose bucket was last cleared
    double ClientNow = 0;     // connections since the program started
    double ThisSession = 0;   // connections since start or the last reset
    std::array<int32_t, 24> NumLogins24H{};  // connections per clock hour

    int64_t Last24H() const;  // the sum of the hourly buckets
};

struct TQLFStat_Transfers {
    double Downloaded = 0, Uploaded = 0;  // bytes, all time
    double Total = 0;
};

struct TQLFStat_UptimeData {
    int32_t Days = 0, Hours = 0, Mins = 0, Secs = 0;  // listening since start
    double KBUp = 0, KBDown = 0;                      // bytes since start, despite the names
    double FilesUp = 0, FilesDown = 0;
    double OverallUptime = 0;  // seconds listening, all time

    int64_t UptimeSeconds() const { return Secs + Mins * 60 + Hours * 3600 + int64_t(Days) * 86400; }
};

struct TQFStat_MachineSpecs {
    std::string CPU = "Unknown";
    int64_t Mem = 0;              // physical memory in megabytes
    std::string OS = "Unknown";   // "Linux 6.1 6.1.0-18-amd64"
};

// The machine description's shapes.
std::string QLFDescribeCPU(int count, const std::string& name, int mhz);  // "2xAMD EPYC 2096 Mhz"
std::string QLFDescribeOS(const std::string& name, int major, int minor, const std::string& release);

class TQLFStatVars {
public:
    static constexpr int32_t kMaxConnID = 999999;
    static constexpr const char* kSection = "Stats";

    TQLFStat_Connections Connections;
    TQLFStat_Transfers Transfers;
    TQLFStat_UptimeData UptimeData;
    TQFStat_MachineSpecs MachineSpecs;

    // The next connection number, 1 to 999999 and round again.
    int32_t GetConnIDSeq();
    int32_t ConnIDSeq() const { return FConnIDSeq; }
    // Clears the since-start counters and describes the machine; once at start.
    void Init();
    void FillMachineSpecs();

    // --- counter updates, named after the moments that cause them
    void ClientConnected(int hour);           // hour: the local clock hour 0..23
    void ClientAdmitted(int clientCount);     // passed the address and hammering checks
    void ConnectionRefused() { ++Connections.Refused; }
    void LoginAccepted(bool bAnonymous);
    void LoginRefused() { ++Connections.Refused; }
    void UploadData(int64_t bytes);
    void UploadEnded() { ++UptimeData.FilesUp; }
    void DownloadEnded(int64_t bytes);
    void UptimeTick();                        // once a second while listening
    void HourTick(int hour);                  // once a second: clears a new hour's bucket

    // The server-statistics reset; the engine's GlobalBytes and the account
    // statistics are the caller's.
    void ResetServerCounters();

    // Section "Stats" of the main settings file, one key at a time, written
    // through the settings' own memory copy so that its next whole-file save
    // keeps these values. Missing keys read as 0. Save: false when a write failed.
    void LoadFromIni(TQLFINIStorage& settings);
    bool SaveToIni(TQLFINIStorage& settings);

private:
    int32_t FConnIDSeq = 0;
};

/*
 * Keeps the server's counters current as connection, login, transfer and timer events arrive, and
 * moves the all-time ones to and from section "Stats". A table pairs each stored key with an
 * accessor that returns a reference to its field, so loading and saving are one loop each over the
 * same eight rows and cannot drift apart. Init runs once at start to zero the since-start figures
 * and describe the machine. UptimeTick and HourTick, driven every second, advance the uptime clock
 * and recycle the hourly login buckets.
 */
#include "monitor/QLFTypesStats.h"

#include <cmath>
#include <numeric>

#include "config/QLFTypesINIStorage.h"
#include "platform/sysinfo.h"

namespace {

// The stored counters: one row per key of section "Stats".
struct TQLFStatKey {
    // Returns a reference, so the same row serves both reading the counter (save) and assigning it
    // (load).
    const char* key;
    double& (*field)(TQLFStatVars&);
};

// The unary plus turns each capture-less lambda into a plain function pointer, the type that
// TQLFStatKey::field holds.
#define QLF_STAT_FIELD(expr) +[](TQLFStatVars& s) -> double& { return s.expr; }
const TQLFStatKey kStatKeys[] = {
    {"ConnectionsMax", QLF_STAT_FIELD(Connections.Max)},
    {"ConnectionsTotal", QLF_STAT_FIELD(Connections.Total)},
    {"ConnectionsAnonymous", QLF_STAT_FIELD(Connections.Anon)},
    {"ConnectionsAccepted", QLF_STAT_FIELD(Connections.Accepted)},
    {"ConnectionsRefused", QLF_STAT_FIELD(Connections.Refused)},
    {"Dl", QLF_STAT_FIELD(Transfers.Downloaded)},
    {"Upl", QLF_STAT_FIELD(Transfers.Uploaded)},
    {"OverallUptime", QLF_STAT_FIELD(UptimeData.OverallUptime)},
};
#undef QLF_STAT_FIELD

// Whole counts as plain digits: the shared float form would write 5e+09.
std::string CounterText(double v) {
    // Whole values below 9e15 convert to int64_t exactly, so 5000000000 is written "5000000000".
    // Fractions and larger values fall back to the shared float form.
    if (v == std::floor(v) && std::fabs(v) < 9.0e15) return std::to_string(int64_t(v));
    return QLFIni::FloatToStr(v);
}

}  // namespace

// Summed in int64_t, so 24 full int32_t buckets cannot overflow the total.
int64_t TQLFStat_Connections::Last24H() const {
    return std::accumulate(NumLogins24H.begin(), NumLogins24H.end(), int64_t(0));
}

std::string QLFDescribeCPU(int count, const std::string& name, int mhz) {
    return std::to_string(count) + "x" + name + " " + std::to_string(mhz) + " Mhz";
}

std::string QLFDescribeOS(const std::string& name, int major, int minor, const std::string& release) {
    return name + " " + std::to_string(major) + "." + std::to_string(minor) + " " + release;
}

int32_t TQLFStatVars::GetConnIDSeq() {
    // The number is incremented first and then wrapped, so the first call returns 1 and the number
    // after 999999 is 1, never 0.
    if (++FConnIDSeq > kMaxConnID) FConnIDSeq = 1;
    return FConnIDSeq;
}

void TQLFStatVars::Init() {
    // Only the since-start figures are cleared; the all-time counters keep what LoadFromIni read.
    UptimeData.Days = UptimeData.Hours = UptimeData.Mins = UptimeData.Secs = 0;
    UptimeData.KBUp = UptimeData.KBDown = UptimeData.FilesUp = UptimeData.FilesDown = 0;
    Transfers.Total = 0;
    FillMachineSpecs();
}

void TQLFStatVars::FillMachineSpecs() {
    // Reset to "Unknown" and 0 first, so a failed CPU or OS query leaves those defaults rather
    // than an older text.
    MachineSpecs = TQFStat_MachineSpecs{};
    platform::CpuInfo cpu;
    if (platform::ReadCpuInfo(&cpu)) MachineSpecs.CPU = QLFDescribeCPU(cpu.Count, cpu.Name, cpu.MHz);
    // Bytes to megabytes by integer division, truncating: 8589934592 bytes gives 8192.
    MachineSpecs.Mem = platform::PhysicalMemoryBytes() / 1048576;
    platform::OSVersionInfo os;
    if (platform::ReadOSVersion(&os)) MachineSpecs.OS = QLFDescribeOS(os.Name, os.Major, os.Minor, os.Release);
}

void TQLFStatVars::ClientConnected(int hour) {
    ++Connections.ClientNow;
    // An hour outside 0..23 still counts in the totals but lands in no bucket.
    if (hour >= 0 && hour < 24) ++Connections.NumLogins24H[size_t(hour)];
    ++Connections.Total;
    ++Connections.ThisSession;
}

void TQLFStatVars::ClientAdmitted(int clientCount) {
    // Max only rises here; ResetServerCounters is the only place it goes back to zero.
    if (clientCount > Connections.Max) Connections.Max = clientCount;
}

void TQLFStatVars::LoginAccepted(bool bAnonymous) {
    ++Connections.Accepted;
    if (bAnonymous) ++Connections.Anon;
}

void TQLFStatVars::UploadData(int64_t bytes) {
    Transfers.Uploaded += double(bytes);
    // Bytes are added per chunk of data, and the file itself is counted later by UploadEnded.
    // DownloadEnded does both in one call.
    UptimeData.KBUp += double(bytes);
}

void TQLFStatVars::DownloadEnded(int64_t bytes) {
    Transfers.Downloaded += double(bytes);
    UptimeData.KBDown += double(bytes);
    ++UptimeData.FilesDown;
}

void TQLFStatVars::UptimeTick() {
    TQLFStat_UptimeData& u = UptimeData;
    ++u.OverallUptime;
    // Each early return stops the carry. At 0 days 23:59:59 one tick rolls Secs, Mins and Hours to
    // 0 and makes Days 1.
    if (++u.Secs < 60) return;
    u.Secs = 0;
    if (++u.Mins < 60) return;
    u.Mins = 0;
    if (++u.Hours <= 23) return;
    u.Hours = 0;
    ++u.Days;
}

void TQLFStatVars::HourTick(int hour) {
    // A bucket is zeroed only on the first tick of a new clock hour. It then keeps counting, and
    // the other 23 buckets still hold the previous day's hours, so Last24H covers a rolling day.
    if (hour == Connections.LastHour || hour < 0 || hour >= 24) return;
    Connections.LastHour = hour;
    Connections.NumLogins24H[size_t(hour)] = 0;
}

void TQLFStatVars::ResetServerCounters() {
    TQLFStat_Connections& c = Connections;
    // ClientNow and the since-start uptime clock are left alone.
    c.ThisSession = c.Anon = c.Accepted = c.Refused = c.Total = c.Max = 0;
    c.NumLogins24H.fill(0);
    Transfers.Downloaded = Transfers.Uploaded = 0;
    UptimeData.KBUp = UptimeData.KBDown = UptimeData.OverallUptime = 0;
}

void TQLFStatVars::LoadFromIni(TQLFINIStorage& settings) {
    TQLFDirectINIFile ini(settings.FileName(), &settings);
    // Each key is read with a default of 0, so a missing key sets its counter to zero.
    for (const TQLFStatKey& k : kStatKeys) k.field(*this) = ini.ReadFloat(kSection, k.key, 0);
}

bool TQLFStatVars::SaveToIni(TQLFINIStorage& settings) {
    TQLFDirectINIFile ini(settings.FileName(), &settings);
    bool ok = true;
    // The write comes before "&& ok", so every key is still attempted after a failure. The result
    // is false if any one write failed.
    for (const TQLFStatKey& k : kStatKeys) ok = ini.WriteString(kSection, k.key, CounterText(k.field(*this))) && ok;
    return ok;
}

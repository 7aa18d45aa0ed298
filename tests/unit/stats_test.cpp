/*
 * Exercises the run statistics: counters driven by connection, login, transfer and clock events,
 * hourly buckets for the last day, wrapping connection numbers, resetting, and saving to and
 * loading from the [Stats] section of the main settings file. It also tests the parsers that
 * describe this machine's CPU, memory, OS and drives. Busy builds a fixed run of events that
 * several tests compare against, and Restart reopens the settings file as a new run would.
 */
#include "monitor/QLFTypesStats.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "config/QLFTypesSettings.h"
#include "platform/sysinfo.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// The main settings file in a temporary storage directory; Restart opens it
// again as a new run of the program would.
struct Fixture {
    TempDir dir;
    TQLFFiles files{{"--storagepath=" + dir.path}, false};
    // Declared after dir and files, so both are constructed before Restart opens the first store.
    std::unique_ptr<TQLFSettings> settings = Restart();
    std::unique_ptr<TQLFSettings> Restart() {
        return std::make_unique<TQLFSettings>(nullptr, files.GetFilePath(QLFFileSettingsMain, QLFFileLocationAPPDATA),
                                              &files);
    }
};

// A run that moved some data.
TQLFStatVars Busy() {
    TQLFStatVars s;
    for (int i = 0; i < 3; ++i) s.ClientConnected(10);
    s.ClientAdmitted(2);
    s.ConnectionRefused();
    s.LoginAccepted(true);
    s.LoginAccepted(false);
    s.LoginRefused();
    s.UploadData(1000);
    s.UploadEnded();
    s.DownloadEnded(5000000000LL);  // above 32 bits
    for (int i = 0; i < 61; ++i) s.UptimeTick();
    return s;
}

TEST(TQLFStatVars, CountersMoveWithTheirEvents) {
    TQLFStatVars s = Busy();
    const TQLFStat_Connections& c = s.Connections;
    EXPECT_EQ(c.ClientNow, 3);
    EXPECT_EQ(c.ThisSession, 3);
    EXPECT_EQ(c.Total, 3);
    EXPECT_EQ(c.Max, 2);
    // Refused counts both the refused connection and the refused login.
    EXPECT_EQ(c.Refused, 2);
    EXPECT_EQ(c.Accepted, 2);
    // Of the two accepted logins exactly one counts as anonymous.
    EXPECT_EQ(c.Anon, 1);
    EXPECT_EQ(c.NumLogins24H[10], 3);
    EXPECT_EQ(c.Last24H(), 3);
    EXPECT_EQ(s.Transfers.Uploaded, 1000);
    EXPECT_EQ(s.UptimeData.KBUp, 1000);
    EXPECT_EQ(s.Transfers.Downloaded, 5000000000.0);
    // DownloadEnded alone both adds the bytes and counts the file, while uploads split these
    // between UploadData and UploadEnded.
    EXPECT_EQ(s.UptimeData.KBDown, 5000000000.0);
    EXPECT_EQ(s.UptimeData.FilesUp, 1);
    EXPECT_EQ(s.UptimeData.FilesDown, 1);
    EXPECT_EQ(s.UptimeData.Mins, 1);
    EXPECT_EQ(s.UptimeData.Secs, 1);
    EXPECT_EQ(s.UptimeData.OverallUptime, 61);
    s.ClientAdmitted(1);  // a lower count keeps the maximum
    EXPECT_EQ(c.Max, 2);
}

TEST(TQLFStatVars, UptimeClockCarriesIntoDays) {
    TQLFStatVars s;
    // 86400 + 3600 + 60 + 1 = 90061 ticks, which carry into one day, one hour, one minute and one
    // second.
    for (int i = 0; i < 86400 + 3600 + 60 + 1; ++i) s.UptimeTick();
    const TQLFStat_UptimeData& u = s.UptimeData;
    EXPECT_EQ((std::array{u.Days, u.Hours, u.Mins, u.Secs}), (std::array{1, 1, 1, 1}));
    EXPECT_EQ(u.UptimeSeconds(), 90061);
}

TEST(TQLFStatVars, AnHourBucketIsClearedWhenItsHourComesRoundAgain) {
    TQLFStatVars s;
    s.HourTick(10);
    s.ClientConnected(10);  // 10:15
    // Hours 11 to 33 modulo 24 visit every hour but 10, so bucket 10 survives a full day while the
    // connection at hour 20 adds a second one.
    for (int h = 11; h < 34; ++h) {
        s.HourTick(h % 24);
        s.HourTick(h % 24);  // every second of the hour: cleared once
        if (h == 20) s.ClientConnected(20);
    }
    EXPECT_EQ(s.Connections.Last24H(), 2);
    s.HourTick(10);  // 10:00:00 the next day
    EXPECT_EQ(s.Connections.NumLogins24H[10], 0);
    EXPECT_EQ(s.Connections.Last24H(), 1);
}

TEST(TQLFStatVars, ConnectionNumbersRunToSixDigitsAndStartAgain) {
    TQLFStatVars s;
    EXPECT_EQ(s.GetConnIDSeq(), 1);
    EXPECT_EQ(s.GetConnIDSeq(), 2);
    while (s.ConnIDSeq() < TQLFStatVars::kMaxConnID) s.GetConnIDSeq();
    EXPECT_EQ(s.GetConnIDSeq(), 1);
}

TEST(TQLFStatVars, ResetClearsTheServerCountersOnly) {
    TQLFStatVars s = Busy();
    s.ResetServerCounters();
    const TQLFStat_Connections& c = s.Connections;
    for (double v : {c.ThisSession, c.Anon, c.Accepted, c.Refused, c.Total, c.Max, s.Transfers.Downloaded,
                     s.Transfers.Uploaded, s.UptimeData.KBUp, s.UptimeData.KBDown, s.UptimeData.OverallUptime})
        EXPECT_EQ(v, 0);
    EXPECT_EQ(c.Last24H(), 0);
    // The live connection count, the file counts and the running clock survive a reset;
    // OverallUptime is cleared while UptimeSeconds stays at 61.
    EXPECT_EQ(c.ClientNow, 3);
    EXPECT_EQ(s.UptimeData.FilesUp, 1);
    EXPECT_EQ(s.UptimeData.FilesDown, 1);
    EXPECT_EQ(s.UptimeData.UptimeSeconds(), 61);
}

TEST(TQLFStatVars, StoredCountersSurviveARestart) {
    Fixture f;
    TQLFStatVars before = Busy();
    ASSERT_TRUE(before.SaveToIni(*f.settings));
    const std::string text = testfiles::Read(f.settings->FileName());
    EXPECT_NE(text.find("[Stats]"), std::string::npos);
    // The download total is written as a whole number with all its digits, beyond the 32-bit
    // range.
    EXPECT_NE(text.find("Dl=5000000000"), std::string::npos);

    f.settings = f.Restart();
    TQLFStatVars after;
    after.LoadFromIni(*f.settings);
    EXPECT_EQ(after.Connections.Max, 2);
    EXPECT_EQ(after.Connections.Total, 3);
    EXPECT_EQ(after.Connections.Anon, 1);
    EXPECT_EQ(after.Connections.Accepted, 2);
    EXPECT_EQ(after.Connections.Refused, 2);
    EXPECT_EQ(after.Transfers.Downloaded, 5000000000.0);
    EXPECT_EQ(after.Transfers.Uploaded, 1000);
    EXPECT_EQ(after.UptimeData.OverallUptime, 61);
    // What is not stored starts again.
    EXPECT_EQ(after.Connections.ClientNow, 0);
    EXPECT_EQ(after.Connections.Last24H(), 0);
    EXPECT_EQ(after.UptimeData.KBDown, 0);
}

TEST(TQLFStatVars, ASettingsSaveKeepsTheLatestCounters) {
    Fixture f;
    TQLFStatVars s = Busy();
    s.SaveToIni(*f.settings);
    s.UploadData(24);
    s.SaveToIni(*f.settings);
    // The counters saved last must survive this full-file write: 1000 + 24 reads back as 1024.
    f.settings->SetSystemControlPort(2121);  // the settings write their whole file

    f.settings = f.Restart();
    TQLFStatVars after;
    after.LoadFromIni(*f.settings);
    EXPECT_EQ(after.Transfers.Uploaded, 1024);
    EXPECT_EQ(f.settings->SystemControlPort(), 2121);
}

TEST(TQLFStatVars, MissingOrBrokenKeysReadAsZero) {
    Fixture f;
    // Written straight to disk before reopening, so the loader sees a non-number and a missing
    // key.
    testfiles::Write(f.settings->FileName(), "[Stats]\r\nConnectionsTotal=abc\r\nDl=7\r\n");
    f.settings = f.Restart();
    TQLFStatVars s;
    // The stale 99 shows that a broken key sets the field to 0 rather than leaving it alone.
    s.Connections.Total = 99;
    s.LoadFromIni(*f.settings);
    EXPECT_EQ(s.Connections.Total, 0);
    EXPECT_EQ(s.Connections.Max, 0);
    EXPECT_EQ(s.Transfers.Downloaded, 7);
}

TEST(TQLFStatVars, MachineDescriptionShapes) {
    platform::CpuInfo cpu;
    ASSERT_TRUE(platform::ParseCpuInfo("processor\t: 0\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 2449.998\n\n"
                                       "processor\t: 1\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 2450.001\n",
                                       &cpu));
    // The shape is count, 'x', model name, clock, ' Mhz'; the expected 2450 matches either line's
    // MHz rounded.
    EXPECT_EQ(QLFDescribeCPU(cpu.Count, cpu.Name, cpu.MHz), "2xAMD EPYC 7B13 2450 Mhz");
    EXPECT_FALSE(platform::ParseCpuInfo("processor : 0\n", &cpu));
    // MemTotal is given in kB, so 16384 kB gives 16384 × 1024 bytes, and later lines are ignored.
    EXPECT_EQ(platform::ParseMemTotalBytes("MemTotal:       16384 kB\nMemFree: 1 kB\n"), 16384 * 1024);
    EXPECT_EQ(QLFDescribeOS("Linux", 6, 1, "6.1.0-18-amd64"), "Linux 6.1 6.1.0-18-amd64");

    // Whatever this machine is, the description has its shape or stays unknown.
    TQLFStatVars s;
    s.UptimeData.Secs = 5;
    // Init restarts the clock; the specs then come from the real machine, so only their shape can
    // be checked.
    s.Init();
    EXPECT_EQ(s.UptimeData.Secs, 0);
    const std::string& desc = s.MachineSpecs.CPU;
    EXPECT_TRUE(desc == "Unknown" || (std::isdigit(uint8_t(desc[0])) && desc.find('x') != std::string::npos &&
                                      desc.ends_with(" Mhz")))
        << desc;
    std::istringstream os(s.MachineSpecs.OS);
    std::string name, version, release, more;
    EXPECT_TRUE(os >> name >> version >> release && !(os >> more) && version.find('.') != std::string::npos)
        << s.MachineSpecs.OS;
    EXPECT_GE(s.MachineSpecs.Mem, 0);
}

TEST(TQLFStatVars, DrivesAreTheRealFileSystems) {
    const std::string mounts =
        "proc /proc proc rw 0 0\n"
        "overlay / overlay rw 0 0\n"
        "/dev/sda1 /srv/my\\040files ext4 rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "server:/x /mnt/nfs nfs4 rw 0 0\n"
        "/dev/sr0 /media/cd iso9660 ro 0 0\n";
    // In this filesystem list ext4 and iso9660 lack the nodev mark.
    const std::string nodev = "nodev\tproc\nnodev\ttmpfs\nnodev\toverlay\nnodev\tnfs4\n\text4\n\tiso9660\n";
    std::vector<platform::MountedDrive> all = platform::ParseMounts(mounts, nodev);
    std::vector<std::string> real;
    for (const auto& d : all)
        if (d.Real) real.push_back(d.MountPoint);
    // Expected are the overlay root, the ext4 disk with \040 decoded to a space, and the NFS
    // share; proc, tmpfs and the CD are left out.
    EXPECT_EQ(real, (std::vector<std::string>{"/", "/srv/my files", "/mnt/nfs"}));
    struct {
        const char* path;
        const char* mount;
    } cases[] = {{"/srv/my files/pub", "/srv/my files"}, {"/srv/my filesX", "/"}, {"/tmp/a", "/tmp"}, {"/", "/"}};
    for (const auto& c : cases) {
        const platform::MountedDrive* d = platform::FindMountOf(c.path, all);
        ASSERT_NE(d, nullptr) << c.path;
        EXPECT_EQ(d->MountPoint, c.mount) << c.path;
    }
    EXPECT_EQ(platform::FindMountOf("relative", all), nullptr);
}

}  // namespace

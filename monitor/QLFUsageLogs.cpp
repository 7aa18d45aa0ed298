// The usage logs written at disconnect and the texts they are made of.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "monitor/QLFTypesLogging.h"
#include "monitor/QLFLoggingDebug.h"
#include "platform/eventlog.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace {

// The value is printed with two decimals, and a comma is put before every third digit of the whole
// part, counting from the right. The isdigit test keeps a comma from following a minus sign. For
// example, 1234567.891 becomes "1,234,567.89".
std::string Grouped(double v) {  // "#,##0.00"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    size_t dot = s.find('.');
    std::string whole = s.substr(0, dot), out;
    int n = 0;
    for (size_t i = whole.size(); i-- > 0;) {
        out.insert(out.begin(), whole[i]);
        if (++n % 3 == 0 && i > 0 && std::isdigit(uint8_t(whole[i - 1]))) out.insert(out.begin(), ',');
    }
    return out + s.substr(dot);
}

}  // namespace

std::string QLFFormatBytes(double bytes) {
    // From 1000 MiB up the value is shown in GB, from 10 MiB in MB, below that in KB. 1048576000
    // bytes gives "0.98 GB" and 52428800 bytes gives "50.00 MB".
    if (bytes >= 1048576000.0) return Grouped(bytes / 1073741824.0) + " GB";
    if (bytes >= 10485760.0) return Grouped(bytes / 1048576.0) + " MB";
    return Grouped(bytes / 1024.0) + " KB";
}

std::string QLFFormatBitRate(double bytesPerSec) {
    // The value is converted to bits with decimal units, and each bound belongs to the lower unit:
    // 125000 bytes per second is 1000000 bits, shown as "1000.00 kbps".
    double bits = bytesPerSec * 8;
    char buf[64];
    if (bits <= 1000000)
        std::snprintf(buf, sizeof buf, "%.2f %s", bits / 1000, "kbps");
    else if (bits <= 1000000000)
        std::snprintf(buf, sizeof buf, "%.2f %s", bits / 1000000, "Mbps");
    else
        std::snprintf(buf, sizeof buf, "%.2f %s", bits / 1000000000, "Gbps");
    return buf;
}

std::string QLFFormatDateTime(double dt) {
    // dt counts days from 30 December 1899, and day 25569 is 1 January 1970, so this gives Unix
    // seconds rounded to the nearest. gmtime_r then formats the value as it stands, with no
    // time-zone shift.
    time_t secs = time_t((dt - 25569.0) * 86400.0 + 0.5);
    tm t{};
    gmtime_r(&secs, &t);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%x %X", &t);
    return std::string(buf, n);
}

std::string QLFFormatHMS(double days) {
    // Negative spans print as zero, and hours do not wrap at 24: 1.5 days gives "36:00:00".
    long secs = long(std::llround(std::max(0.0, days) * 86400.0));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", secs / 3600, (secs / 60) % 60, secs % 60);
    return buf;
}

std::string QLFUsageLine(double connectedSince, double now, const std::string& account, int64_t bytesDown,
                         int64_t bytesUp, int64_t filesDown, int64_t filesUp, const std::string& downloadTime,
                         const std::string& uploadTime) {
    // Whole days are dropped from the seconds, but the duration field keeps them. The +1 below
    // keeps the average finite: 9100 bytes over 90 s gives 9100/91 = "100.000", and 0 s with 1000
    // bytes gives "1000.000".
    const long secs = long(std::llround(std::max(0.0, now - connectedSince) * 86400.0)) % 86400;  // days not counted
    const int64_t total = bytesDown + bytesUp;
    char avg[64];
    std::snprintf(avg, sizeof avg, "%.3f", double(total) / double(secs + 1));
    // One record of eleven fields separated by '#': start, account, duration, bytes down, up and
    // total, files down and up, the average, then the two transfer times.
    return QLFFormatDateTime(connectedSince) + "#" + account + "#" + QLFFormatHMS(now - connectedSince) + "#" +
           std::to_string(bytesDown) + "#" + std::to_string(bytesUp) + "#" + std::to_string(total) + "#" +
           std::to_string(filesDown) + "#" + std::to_string(filesUp) + "#" + avg + "#" + downloadTime + "#" +
           uploadTime;
}

bool QLFAppendToLogFile(const std::string& path, const std::string& text, std::string& sErrorMsg) {
    // The log's folder is created first, so the first entry written into a new folder can succeed.
    platform::ForceDirectories(platform::ExtractFileDir(path));
    int err = 0;
    int fd = platform::FileOpenAppend(path, &err);
    if (fd < 0) {
        sErrorMsg = platform::FileErrorText(err);
        return false;
    }
    // A short write counts as a failure. The descriptor is closed on both outcomes.
    bool ok = platform::FileWrite(fd, text.data(), long(text.size())) == long(text.size());
    if (!ok) sErrorMsg = platform::FileErrorText(errno);
    platform::FileClose(fd);
    return ok;
}

// --- transferred files ---------------------------------------------------------------

void TQLFTXFile::SetStat(const std::string& stat) {
    FStat = stat;
    std::string s = stat;
    // Turns a status such as "(duration - size - speed)" into parts: each " - " becomes '~', the
    // brackets are stripped, and the text is split on '~'.
    for (size_t p; (p = s.find(" - ")) != std::string::npos;) s.replace(p, 3, "~");
    s = platform::text::TrimBlanks(s);
    if (!s.empty() && s.front() == '(') s.erase(0, 1);
    if (!s.empty() && s.back() == ')') s.pop_back();
    const std::vector<std::string> parts = platform::text::Split(s, '~');
    auto number = [](const std::string& t) {
        std::string digits;
        for (char c : t)
            if (std::isdigit(uint8_t(c)) || c == '.') digits += c;
        // Only digits and dots are kept, so "512 KB" reads as 512, and a part with no digits reads
        // as 0.
        return digits.empty() ? 0.0 : std::atof(digits.c_str());
    };
    FXferDuration = platform::text::TrimBlanks(parts[0]);
    // The number is taken as kilobytes: 512 gives 524288 bytes, shown as "512.00 KB". A speed of
    // 100 gives 819200 bits, shown as "819.20 kbps".
    FXferSize = parts.size() > 1 ? QLFFormatBytes(number(parts[1]) * 1024) : "";
    FXferSpeed = parts.size() > 2 ? QLFFormatBitRate(number(parts[2]) * 1024) : "";
}

void TQLFTXList::AddElement(const std::string& sFile, const std::string& sStat) {
    TQLFTXFile f;
    f.FileName = sFile;
    f.SetStat(sStat);
    FItems.push_back(std::move(f));
}

bool TQLFTXList::SaveToFile(const std::string& sFile, bool TXType, std::string& sErrorMsg, double dtConnectedDate,
                            const std::string& sUser, double now) const {
    // An empty list writes nothing and reports success.
    if (FItems.empty()) return true;
    // A header line holds the user, the connect time and now. Each file follows as " DL<n>=" or "
    // UL<n>=" with the raw status, and two blank lines close the block.
    std::string text = "[" + sUser + " - " + QLFFormatDateTime(dtConnectedDate) + " - " + QLFFormatDateTime(now) + "]\r\n";
    for (size_t i = 0; i < FItems.size(); ++i)
        text += std::string(TXType ? " DL" : " UL") + std::to_string(i) + "=" + FItems[i].FileName + "|" +
                FItems[i].FStat + "\r\n";
    text += "\r\n\r\n";
    return QLFAppendToLogFile(sFile, text, sErrorMsg);
}

void QLFFuncOS_NTEventLog_LogMsg(const std::string& sMsg) {
    // The message goes to the system log and also to the debug trace.
    platform::SysLogError(sMsg);
    QLFTrace("QLFFuncOS_NTEventLog_LogMsg()::sMsg ", sMsg);
}

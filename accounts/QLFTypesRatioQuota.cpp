/*
 * Works out upload/download ratio credit and formats the ratio and disk quota status lines. Credit
 * is a plain double held by the caller: QLFRatioCheckDownload decides a download against it, and
 * the CreditAfter/Undo functions return the new value to store. File methods count whole files,
 * and byte methods count bytes weighted by Down/Up. Nothing is kept between calls.
 */
#include "accounts/QLFTypesRatioQuota.h"

#include <cmath>
#include <cstdio>

namespace {

// Only methods 1 and 3 count files and only 0 and 2 count bytes, so any other Method value is
// neither and leaves the credit untouched.
bool CountsFiles(uint8_t method) { return method == QLFRatio_FilesPerSession || method == QLFRatio_FilesPerAccount; }
bool CountsBytes(uint8_t method) { return method == QLFRatio_BytesPerSession || method == QLFRatio_BytesPerAccount; }

// A zero in a ratio would divide by zero and turn the credit infinite, which
// would grant every download; a zero counts as one instead.
double Up(const TQLFRatio& r) { return r.Up == 0 ? 1.0 : double(r.Up); }
double Down(const TQLFRatio& r) { return r.Down == 0 ? 1.0 : double(r.Down); }

// Down/Up held in single precision, as the byte credit has always been counted.
double ByteFactor(const TQLFRatio& r) { return double(float(Down(r)) / float(Up(r))); }

// snprintf cuts the text at 63 characters, which is ample for one number and a unit.
std::string Format(const char* fmt, double a, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, unit);
    return buf;
}

// One value of the quota line with its unit; kiloThreshold is where KiBytes start.
std::string QuotaValue(double v, double kiloThreshold) {
    // The comparisons are strict, so exactly 1048576 bytes is shown as 1024 KiBytes.
    if (v > 1048576.0) return Format("%.0f %s", v / 1048576.0, "MiBytes");
    if (v > kiloThreshold) return Format("%.0f %s", v / 1024.0, "KiBytes");
    return Format("%.0f %s", v, "Bytes");
}

}  // namespace

TQLFRatioDownloadDecision QLFRatioCheckDownload(const TQLFRatio& r, double Credit, int64_t FileSize, int64_t RestartPos) {
    TQLFRatioDownloadDecision d;
    char buf[96];
    if (CountsFiles(r.Method)) {
        // Truncation asks for one whole file of credit: 0.9 is refused, and 1.5 is allowed.
        d.Allowed = std::trunc(Credit) > 0;
        if (!d.Allowed) {
            // With Up 3 and Down 1 this asks for 3 files; with Up 1 and Down 4 it still asks for
            // at least 1.
            const double need = std::max(1.0, Up(r) / Down(r));
            std::snprintf(buf, sizeof buf, "You need to Upload : %.0f file(s).", need);
            d.NeedText = buf;
        }
    } else if (CountsBytes(r.Method)) {
        const double wanted = double(FileSize) - double(RestartPos);
        d.Allowed = wanted <= Credit;
        if (!d.Allowed) {
            // The missing bytes are scaled back to upload bytes: wanting 1000 with credit 400 at
            // Up 2 and Down 1 asks for 600 * 2 = 1200 bytes.
            std::snprintf(buf, sizeof buf, "You need to Upload : %.0f byte(s).", std::round((wanted - Credit) * Up(r) / Down(r)));
            d.NeedText = buf;
        }
    }
    return d;
}

double QLFRatioCreditAfterUpload(const TQLFRatio& r, double Credit, int64_t Bytes) {
    if (CountsFiles(r.Method)) return Credit + Down(r) / Up(r);
    // With Up 1 and Down 3, a 100-byte upload adds 300 bytes of credit.
    if (CountsBytes(r.Method)) return Credit + double(Bytes) * ByteFactor(r);
    return Credit;
}

double QLFRatioCreditUndoUpload(const TQLFRatio& r, double Credit, int64_t Bytes) {
    // Passing a zero credit gives exactly the amount an upload adds, so the undo subtracts the
    // same Down/Up or byte-weighted value.
    return Credit - (QLFRatioCreditAfterUpload(r, 0, Bytes));
}

double QLFRatioCreditAfterDownload(const TQLFRatio& r, double Credit) {
    // A file method uses up one whole file per download.
    return CountsFiles(r.Method) ? Credit - 1 : Credit;
}

std::string QLFRatioStatusText(const TQLFRatio& r, double Credit) {
    const bool account = r.Method == QLFRatio_BytesPerAccount || r.Method == QLFRatio_FilesPerAccount;
    const char* whose = account ? "ftp-account" : "current connection";
    const char* unit;
    double value = Credit;
    if (CountsFiles(r.Method)) {
        unit = "Files ";
    } else if (CountsBytes(r.Method)) {
        if (Credit > 1048576) {
            unit = "MBytes", value = Credit / 1048576;
        } else if (Credit > 1024) {
            unit = "Kbytes", value = Credit / 1024;
        } else {
            unit = "bytes ";
        }
    } else {
        return "";
    }
    char buf[192];
    std::snprintf(buf, sizeof buf, "INFO: Private P2P: Using P2P-Ratio of %d to %d. Credit is %.0f %s for %s.", int(r.Up),
                  int(r.Down), value, unit, whose);
    return buf;
}

std::string QLFQuotaStatusText(int64_t Usage, int64_t Max) {
    // Usage switches to KiBytes only above 9999 bytes, while Max and Available switch above 1024.
    // Available is Max minus Usage and goes negative once usage passes the maximum.
    return "INFO: Disk Quota: Current Status is " + QuotaValue(double(Usage), 9999) + " (Max:" +
           QuotaValue(double(Max), 1024) + ") Available:" + QuotaValue(double(Max) - double(Usage), 1024);
}

// Cost of the account files at scale: writes a users file of N accounts in G
// groups (each group with a few directories), then times loading both lists
// (at start, and again as a reload does), finding accounts by name, unique ID
// and login, and saving the users file. Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "accounts/QLFTypesAuth.h"
#include "platform/file_io.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the milliseconds elapsed on the monotonic clock since t0, as a fraction.
double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Pads the number to six digits, so 42 gives "000042" and every name up to 999999 has the same
// length.
std::string Num(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06d", i);
    return buf;
}

// Eight characters from the unique-ID alphabet, distinct for every i.
std::string IdOf(int i) {
    // Writes i in base 63, least significant digit first, padded with the first symbol: i = 64
    // gives "11000000".
    static const char kAlphabet[] = "0123456789@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string id;
    for (int k = 0; k < 8; ++k, i /= 63) id += kAlphabet[i % 63];
    return id;
}

// Builds the group file text in CRLF INI form: one section per group, each with identical limits
// and four read-only directory entries under /srv/ftp/<group>/.
std::string GroupsText(int groups) {
    std::string out;
    for (int g = 0; g < groups; ++g) {
        const std::string name = "group" + Num(g);
        out += "[" + name +
               "]\r\nTimeOut=600\r\nMaxUsers=1\r\nMaxConPerIp=1\r\nRatioCredit=0\r\nRatioUp=1\r\nRatioDown=1\r\n"
               "RatioMethod=0\r\nQuotaMax=0\r\nQuotaCurrent=0\r\nMaxSpeedRcv=15360\r\nMaxSpeedSnd=15360\r\n";
        for (int d = 0; d < 4; ++d)
            out += "Dir" + std::to_string(d) + "=/srv/ftp/" + name + "/area" + std::to_string(d) + "/\r\nAttr" +
                   std::to_string(d) + "=R----LS-\r\n";
        out += "\r\n";
    }
    return out;
}

// Builds one CRLF INI section per account and spreads the accounts over the groups round robin:
// user 25 of 20 groups lands in group000005. Every account gets the same fixed password hash and
// statistics.
std::string UsersText(int accounts, int groups) {
    std::string out;
    for (int i = 0; i < accounts; ++i) {
        const std::string name = "user" + Num(i);
        out += "[" + name + "]\r\nUniqueID=" + IdOf(i) + "\r\nLogin=" + name +
               "\r\nPass=$pbkdf2-sha256$20000$00112233445566778899AABBCCDDEEFF$"
               "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\r\n"
               "EnableGroup=1\r\nGroupName=group" +
               Num(i % groups) +
               "\r\nHome-IP=-= All IP Homes =-\r\nTimeout=600\r\nExpireLoginByDateValue=2030-01-01 00:00:00\r\n"
               "MaxConPerIP=1\r\nMaxUsers=0\r\nRatioMethod=0\r\nRatioUp=1\r\nRatioDown=1\r\nRatioCredit=0\r\n"
               "MaxSpeedRcv=15360\r\nMaxSpeedSnd=15360\r\nQuotaCurrent=0\r\nQuotaMax=0\r\n"
               "DefaultGroupRatioCredit=-1\r\nDefaultGroupQuotaCredit=-1\r\nDir0=/srv/ftp/" +
               name + "/\r\nAttr0=RWDAMLSK\r\nInfo_Name=" + name +
               "\r\nInfo_Address=\r\nInfo_City=\r\nInfo_PhoneHome=\r\nInfo_PhoneWork=\r\nInfo_Fax=\r\nInfo_Email=" +
               name +
               "@example.org\r\nInfo_Notes=\r\nStat_Login=12\r\nStat_LastLogin=2024-05-01 10:00:00\r\n"
               "Stat_LastIP=192.0.2.7\r\nStat_KBUp=1048576\r\nStat_KBDown=2097152\r\nStat_FilesUp=3\r\n"
               "Stat_FilesDown=4\r\nStat_FailedUp=0\r\nStat_FailedDown=0\r\n\r\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const int accounts = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int groups = argc > 3 ? std::atoi(argv[3]) : 20;
    const int lookups = argc > 4 ? std::atoi(argv[4]) : 1000;
    // atoi yields 0 for text that is not a number, so such an argument is refused here along with
    // zero and negative values.
    if (accounts < 1 || groups < 1 || lookups < 1) {
        std::fprintf(stderr, "usage: qfacctbench DIR [ACCOUNTS] [GROUPS] [LOOKUPS]\n");
        return 2;
    }
    // Both files in DIR are overwritten on every run.
    const std::string usersFile = dir + "/qfftpserver-users.ini", groupsFile = dir + "/qfftpserver-groups.ini";
    if (!platform::WriteFileAtomic(usersFile, UsersText(accounts, groups), 0600) ||
        !platform::WriteFileAtomic(groupsFile, GroupsText(groups), 0600)) {
        std::fprintf(stderr, "qfacctbench: cannot write the account files in %s\n", dir.c_str());
        return 1;
    }

    TQLFGroupAcctList groupList(groupsFile);
    TQLFUserAcctList userList(false, usersFile);
    auto t0 = Clock::now();
    // Groups are loaded before users, and each load is timed on its own.
    groupList.Load();
    const double groupsMs = MsSince(t0);
    auto t1 = Clock::now();
    userList.Load();
    const double usersMs = MsSince(t1);
    // A reload finds memory the process has used before: a first load also pays for fresh pages.
    auto tr = Clock::now();
    groupList.Load();
    userList.Load();
    const double reloadMs = MsSince(tr);

    // Spread over the whole list: a lookup that scans costs more toward the end.
    int found = 0;
    auto t2 = Clock::now();
    for (int k = 0; k < lookups; ++k) {
        // Lookups are spread evenly over the accounts: with 100000 accounts and 1000 lookups, k =
        // 1 looks up user000100. The 64-bit product keeps k * accounts from overflowing int.
        const int i = int(int64_t(k) * accounts / lookups);
        const std::string name = "user" + Num(i);
        TQLFUserAcct* a = nullptr;
        // Each of the three lookups adds one when it finds the account, so a clean run reaches
        // exactly 3 * lookups.
        found += userList.GetAcctByAcctName(name, a);
        found += userList.GetAcctByUniqueID(IdOf(i), a);
        found += QLFFindAccountForUser(userList, name) != nullptr;
    }
    // The figure is microseconds per k, which means per triple of lookups by name, unique ID and
    // login.
    const double lookupUs = MsSince(t2) * 1000.0 / lookups;

    auto t3 = Clock::now();
    const bool saved = userList.Save();
    const double saveMs = MsSince(t3);

    // The error count adds one for each of four mismatches: the user count, the group count, the
    // number of lookups found, and a failed save.
    std::printf("accounts  %d accounts in %d groups: load %.0f ms (users %.0f ms, groups %.1f ms), reload %.0f ms, "
                "save %.0f ms, by name + ID + login %.2f us, errors %d\n",
                userList.Count(), groupList.Count(), groupsMs + usersMs, usersMs, groupsMs, reloadMs, saveMs, lookupUs,
                (userList.Count() != accounts) + (groupList.Count() != groups) + (found != 3 * lookups) + !saved);
    std::printf("raw:\n  acct_load_ms=%.1f acct_reload_ms=%.1f acct_save_ms=%.1f acct_lookup_us=%.3f accounts=%d\n",
                groupsMs + usersMs, reloadMs, saveMs, lookupUs, accounts);
    return 0;
}

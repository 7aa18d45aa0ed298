// Writes settings through the settings object as fast as it can, forever,
// so a test can kill it at any moment and check the file it leaves.
// With --mail-password it stores the line read from standard input as the
// encrypted mail password instead, and ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "config/QLFTypesSettings.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s STORAGE_DIR\n", argv[0]);
        return 2;
    }
    TFQLFDM_SettingsAndFiles dm({std::string("--storagepath=") + argv[1]}, false);
    TQLFSettings& s = dm.QLFSettings();
    if (argc > 2 && std::string(argv[2]) == "--mail-password") {
        std::string password;
        std::getline(std::cin, password);
        s.SetSystemSMTPLoginPass(password);
        return 0;
    }
    TQLFStringList files;
    for (int i = 0; i < 50; ++i) files.Add("file;" + std::to_string(i) + ".bin");
    for (long n = 0;; ++n) {
        s.SetSystemServerName("Writer " + std::to_string(n));
        s.SetSystemControlPort(int32_t(20000 + n % 20000));
        s.SetFreeFiles_ListOfFiles(files);
        if (n == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}

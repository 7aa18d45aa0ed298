// Process entry of the FTP server.
#include "app/QLFBootstrap.h"

int main(int argc, char** argv) { return QLFMainEntry(argc, argv); }

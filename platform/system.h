// Process and machine facts the engine asks for.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Raises the soft limit of open descriptors to the hard limit; returns the new soft limit.
long RaiseOpenFilesLimit();
// The open-file limit now in force; -1 for none.
long OpenFilesLimit();
// For helper threads: signals are the main loop's, whenever that starts taking them.
void BlockSignalsInThisThread();
void IgnoreBrokenPipe();
std::string LocalHostName();
// Local time's offset from UTC in minutes (east positive), daylight saving included.
int UtcOffsetMinutes();
// Free bytes for an unprivileged user on the file system holding path; false when unknown.
bool DiskFreeBytes(const std::string& path, int64_t* freeBytes);
// Current local time as days since 30 December 1899, the time as the fraction.
double NowDateTime();

}  // namespace platform

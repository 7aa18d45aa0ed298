// The process entry: run modes, control switches forwarded to the running
// instance, arbitration between desktop and service instances, and what the
// process does after its loop has ended.
#pragma once

int QLFMainEntry(int argc, char** argv);

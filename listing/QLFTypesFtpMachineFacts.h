// The fact part of MLSD and MLST lines (RFC 3659): "type=file;size=5;...; "
// before the name, with only the facts the session chose.
//   type       file, dir, cdir (the listed folder) or pdir (its parent)
//   size       bytes, files only (the RFC gives folders none)
//   modify     YYYYMMDDHHMMSS, UTC
//   perm       the session's rights, as letters (accounts/QLFPermFacts.h)
//   unique     device and inode in hex, "801.a3f": the same object under any name
//   unix.mode  the permission bits in octal, "0644"
#pragma once

#include <string>

#include "ftp/qftp_facts.h"
#include "platform/dir_list.h"

// Appends the facts of an entry and the blank that comes before its name. st is
// the entry as stat saw it; perm null: no perm fact (nobody decides rights).
void QLFAppendMachineFacts(std::string& out, const char* sType, const platform::DirEntry& st,
                           const std::string* perm, QFTP_TMlstFacts facts);

// The server's evidence (--smb): who has a lock directory's files open.
// Samba's own account (smbstatus -B --json, run here or saved by a root
// job), decoded by the reader in src/smb/, and the processes of this host
// that hold the files open (the platform layer's /proc scan), joined to
// what the walk found: by device and inode to its files, by the file's
// directory to its lock directories, by smbd process to sessions and tree
// connects.
#pragma once

#include <string>

#include "platform/platform.h"
#include "model/smb.h"
#include "scan/facts.h"
#include "scan/scan.h"

namespace korvane {
namespace evidence {

// The most smbstatus may write, and the longest it may take.
constexpr std::size_t max_smbstatus_output = model::max_smbstatus_bytes;
constexpr int smbstatus_timeout_ms = 20000;

// The command that --smb runs (found on PATH, without a shell).
extern const char* const smbstatus_argv[3];

// A saved document that --smb=FILE names, checked before the run: false,
// with the reason, when it does not open, cannot be read, is too large or
// is not smbstatus's document.
bool check_saved(const std::string& file, std::string& reason);

// Sets scan.smb from the evidence options.smb asks for (the scan's hook).
void gather(platform::Host& host, const ScanOptions& options, scan::Scan& scan);

}  // namespace evidence
}  // namespace korvane

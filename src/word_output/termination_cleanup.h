// Removal of the output's temporary files when the process is ended from
// outside. A LineWriter registers its temporary file (the descriptor of its
// folder and its name there) before it creates it and withdraws it once the
// file is renamed into place or removed; the handler that
// InstallTerminationCleanup sets for SIGINT, SIGTERM, SIGHUP and SIGQUIT
// removes every file still registered and ends the process with status
// 128 + the signal, as a shell reports a process killed by it.
#pragma once

namespace brisk {

// Installs the handler for the four signals. A signal that was ignored when
// this is called stays ignored (a run under nohup, a background job of a
// script), as the caller's caller asked. Call once from main(), before any
// thread starts; the handler writes nothing unless a note is set below.
void InstallTerminationCleanup();

// A text that the handler writes to standard error before the process ends
// (to finish a progress line, say); null for none. `note` must outlive the
// process's use of it: pass a string literal.
void SetTerminationNote(const char* note) noexcept;

// The registry that LineWriter uses; async-signal-safe and thread-safe.
// Registers `name` in the folder open as `folderFd` and returns its slot, or
// -1 when the table is full (then the file is not removed on a signal) or the
// name is too long. Names are copied.
int RegisterTemporaryFile(int folderFd, const char* name) noexcept;
// Withdraws a slot from RegisterTemporaryFile; -1 does nothing.
void UnregisterTemporaryFile(int slot) noexcept;

}  // namespace brisk

// The defaults a run derives from where its program lies: the folder of
// argv[0] holds log/vardek.log and run/<program>.pid, and the program's
// name is the one the PID guard looks for. Plain path text, lexical (no
// symbolic link resolved); the working directory is asked only for a
// relative argv[0]. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "control/options.h"

namespace vardek {

// Fills CurrentPath, Exe, LogFile and Pidfile from argv[0]; cwd is consulted
// only when the directory part of argv0 is relative. Fails only when the
// working directory cannot be determined.
Error deriveDefaults(Options* o, std::string_view argv0);
// The same with the working directory given, for tests.
void deriveDefaults(Options* o, std::string_view argv0, std::string_view cwd);

// Lexical path cleaning: no "." or ".." elements, no doubled or trailing
// slash; "" becomes ".". Symbolic links are not resolved.
std::string cleanPath(std::string_view path);
// The folder of path: "." for a bare name, "/" for a name in the root.
std::string dirOf(std::string_view path);

}  // namespace vardek

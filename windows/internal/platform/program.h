#pragma once
// What the program is started with, and the console it writes to.

#include <string>
#include <vector>

namespace zelt::platform {

// The words the program was started with after its own name, in UTF-8: on
// Windows as the system splits its UTF-16 command line (argv holds them in
// the ANSI code page, which loses what it has no character for); elsewhere
// argv's.
std::vector<std::string> ProgramArgs(int argc, char** argv);

// Makes a console the program writes to show its UTF-8 text as written
// (Windows' consoles read the ANSI code page unless told); elsewhere nothing.
void UseUtf8Console();

}  // namespace zelt::platform

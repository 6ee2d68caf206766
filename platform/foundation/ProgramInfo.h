// Stands in for the platform's bundle version information of a program: the
// version every program of the project reports (the project's own, set by its
// build) and the two questions every program answers before it does anything
// else, "--help" and "--version".
// It does not do: build numbers, localised texts or option parsing beyond
// those two words.
// Failure: none; a program that is asked neither question goes on as before.
#pragma once

#include <string_view>

// The project's version ("MAJOR.MINOR.PATCH").
const char* TNProgramVersion();

// When the program's first argument is "--help" (or "-h") or "--version",
// prints the usage text, or "NAME VERSION", on standard output and returns
// true: the program then ends with status 0 without starting anything. Any
// other first argument, or none, returns false and prints nothing.
[[nodiscard]] bool TNAnswerHelpOrVersion(int argc, char** argv, std::string_view name, std::string_view usage);

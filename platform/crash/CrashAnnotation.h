// Stands in for the platform's per-process crash annotation read by its crash
// reporter: a message and a signature field. Here the message is also written,
// when set, to standard error and to the process's crash-report file.
// It does not do: symbolication or report upload.
// Failure: an unwritable report file is skipped; standard error still gets the text.
#pragma once

#include <string>

// <device root>/private/var/mobile/Library/Logs/CrashReporter/<program>-<pid>.crash
// unless a path was set.
std::string CrashAnnotationReportPath();
void CrashAnnotationSetReportPathForTesting(std::string path);
// Stores a heap copy of message as the annotation's message, clears its
// signature, and writes the report.
void CrashAnnotationSetMessage(const std::string& message);
const char* CrashAnnotationMessage();

// Runs a piece of code with standard error captured, for checking which events
// it reported. Events without an event source open are written to standard
// error, so the source is closed first (a no-op where none was opened).
#pragma once
#include "events/report.h"
#include <gtest/gtest.h>
#include <string>

template <typename Fn> std::string stderr_of(Fn &&fn)
{
    deregister_event_source();
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Matches an event identifier whether it is printed as "0xCF030137" or "CF030137".
inline bool reported(const std::string &captured, const char *id_hex)
{
    return captured.find(id_hex) != std::string::npos;
}

// Dates of the proleptic Gregorian calendar as days since 1970-01-01, without
// the system's time zones (H. Hinnant's algorithms). Pure; any thread.
#pragma once
#include <cstdint>

int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day);

// Capturing the events that the code under test reports. On Linux the event
// log is standard error, one line per event: "0x" + 8 hex digits + " " + text.
// Under Wine the events go to Wine's event log, where a test cannot read them,
// so event assertions are made only where events_observable() holds.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

bool events_observable(void);
void events_begin(void);
std::string events_end(void);

// Number of events with this identifier whose text holds every one of inserts.
int count_events(const std::string &captured, uint32_t id,
                 std::initializer_list<const char *> inserts = {});

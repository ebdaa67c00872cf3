// "/diagnose": what an administrator needs to know when signing does not work.
// Checks the service, the configuration, the CA folder, the card library, the
// cards, the way to the server and the event source, in that order, and prints
// one line per check on standard output. Changes nothing: no login, no request,
// no configuration written, no event reported. Single-threaded, from the
// command line only.
#pragma once

// Returns the exit code: 0 when every check passed (warnings allowed), 1 when
// any failed, 2 when the report could not be made. json gives one JSON object
// instead of the lines.
int run_diagnose(bool json);

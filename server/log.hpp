// The server log: one time-stamped line per message on standard error.
#pragma once

#include <string_view>

namespace http {

// Loads the local time zone. Called at start-up, because the first log line
// usually comes when descriptors are exhausted and the zone file could not be
// opened any more.
void init_server_log();

// Writes "YYYY/MM/DD hh:mm:ss message\n" in one write under one process-wide
// lock (the line feed only when the message lacks one). A failed write is
// dropped, except that a standard error whose reader has gone ends the process
// by SIGPIPE.
void server_log(std::string_view message);

}  // namespace http

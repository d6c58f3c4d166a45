// Process-wide start-up: the standard descriptors, the start-up line and
// signal dispositions.
#pragma once

#include <exception>
#include <string>

namespace process {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Called
// first, before anything else opens a descriptor: otherwise a socket could
// take a standard stream's number, and a log line meant for standard error
// would be written onto a connection.
void open_standard_descriptors();

// "listening on 0.0.0.0:8090\n" in one unbuffered write to descriptor 2; the
// result is ignored.
void write_startup_line();

// SIGINT, SIGTERM and SIGHUP end the process (SIGINT and SIGHUP stay ignored
// when they were ignored at start); SIGQUIT and SIGABRT write a diagnostic
// dump and exit with status 2; SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM do
// nothing.
void install_signal_dispositions();

// The text of a failure that arrived as an exception, for a log line:
// "cannot allocate memory" for std::bad_alloc, the system's text for a
// std::system_error, else what() says.
std::string exception_text(std::exception_ptr failure);

}  // namespace process

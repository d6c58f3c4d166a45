// Process-wide start-up: the start-up line and signal dispositions.
#pragma once

namespace http {

// "listening on 0.0.0.0:8090\n" in one unbuffered write to descriptor 2; the
// result is ignored.
void write_startup_line();

// SIGINT, SIGTERM and SIGHUP end the process (SIGINT and SIGHUP stay ignored
// when they were ignored at start); SIGQUIT and SIGABRT write a diagnostic
// dump and exit with status 2; SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM do
// nothing.
void install_signal_dispositions();

}  // namespace http

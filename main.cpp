// hello-server: answers /hello on TCP port 8090 with a fixed greeting.
#include <cstdlib>
#include <exception>

#include "server/http/router.hpp"
#include "server/io/log.hpp"
#include "server/process/process.hpp"
#include "server/process/server.hpp"

void hello(http::ResponseWriter& w, const http::Request&) {
  w.write("hello from GO!!!\n");
}

// The route table: what the server answers itself, and what every test
// harness serves beside its own routes.
void routes(http::Router& router) {
  router.handle("/hello", hello);
}

int main() {
  // Before anything opens a descriptor, so that none takes a standard
  // stream's number.
  process::open_standard_descriptors();
  // Dispositions next: whoever sees the start-up line may signal at once.
  process::install_signal_dispositions();
  process::write_startup_line();
  io::init_server_log();

  try {
    http::Router router;
    routes(router);

    process::Server server(router);
    auto failure = server.listen(":8090");
    if (!failure) failure = server.serve();
    // Serving only ends by failure: say which, and say it in the exit status.
    if (failure) io::server_log(*failure);
    return failure ? EXIT_FAILURE : EXIT_SUCCESS;
  } catch (...) {
    // Failures are reported as values; should an allocation still fail on
    // the way, it is one line and the exit status too, not an abort.
    io::server_log("serve: " + process::exception_text(std::current_exception()));
    return EXIT_FAILURE;
  }
}

// hello-server: answers /hello on TCP port 8090 with a fixed greeting.
#include <cstdlib>

#include "server/log.hpp"
#include "server/process.hpp"
#include "server/router.hpp"
#include "server/server.hpp"

void hello(http::ResponseWriter& w, const http::Request&) {
  w.write("hello from GO!!!\n");
}

int main() {
  // Dispositions first: whoever sees the start-up line may signal at once.
  http::install_signal_dispositions();
  http::write_startup_line();
  http::init_server_log();

  http::Router router;
  router.handle("/hello", hello);

  http::Server server(router);
  auto failure = server.listen(":8090");
  if (!failure) failure = server.serve();
  // Serving only ends by failure: say which, and say it in the exit status.
  if (failure) http::server_log(*failure);
  return failure ? EXIT_FAILURE : EXIT_SUCCESS;
}

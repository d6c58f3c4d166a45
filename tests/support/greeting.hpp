// The server's own handler and route table, from main.cpp (built for the
// tests with its `main` renamed so that the test runner's entry point
// stands).
#pragma once

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

void hello(http::ResponseWriter& w, const http::Request& req);
void routes(http::Router& router);

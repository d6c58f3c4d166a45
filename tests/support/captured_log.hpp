// What the server log writes to descriptor 2 while a `CapturedLog` lives, read
// back from a file of its own.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace tests {

class CapturedLog {
 public:
  CapturedLog() {
    char name[] = "/tmp/server-log-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~CapturedLog() {
    dup2(saved_, 2);
    close(saved_);
    close(file_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  // What was written so far, once it holds `needle` or after `timeout`: for
  // a line written by a loop thread while the test waits.
  std::string wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::string out = text();
      if (out.find(needle) != std::string::npos || std::chrono::steady_clock::now() > deadline)
        return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace tests

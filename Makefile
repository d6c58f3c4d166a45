# Entry points; CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run test test-asan test-tsan fuzz bench test-load test-interop static package install clean liburing

all: build

build: liburing
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

run: build
	./$(BUILD)/release/hello-server

test: build
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS)

test-asan: liburing
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DHELLO_SANITIZE=address,undefined >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

test-tsan: liburing
	cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DHELLO_SANITIZE=thread >/dev/null
	cmake --build $(BUILD)/tsan -j $(JOBS)
	ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS) -L threads

clean:
	rm -rf $(BUILD)

# The io_uring engine builds where liburing is found; as root on Debian it is
# installed when missing, elsewhere the server builds with epoll alone.
liburing:
	@[ -e /usr/include/liburing.h ] || [ "$$(id -u)" != 0 ] || ! command -v apt-get >/dev/null || \
	  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq liburing-dev; } \
	  >/dev/null 2>&1 || true

# Fault and load suite against the release binary, in a private network namespace.
test-load: build
	HELLO_BIN=$(BUILD)/release/hello-server python3 tests/load/run_load.py

bench:
	bash bench/run.sh

# Real clients against the release binary, in a private network namespace.
test-interop:
	tests/interop/run.sh

# make install [PREFIX=/usr/local] [DESTDIR=/staging/root]
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/release --prefix "$(PREFIX)"

static:
	cmake -S . -B $(BUILD)/static -DCMAKE_BUILD_TYPE=Release -DHELLO_STATIC=ON -DHELLO_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/static -j $(JOBS) --target hello-server
	tests/interop/check_binary.sh --static $(BUILD)/static/hello-server

package:
	cmake -S . -B $(BUILD)/package -DCMAKE_BUILD_TYPE=Release -DHELLO_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/package -j $(JOBS) --target hello-server
	cd $(BUILD)/package && cpack -G DEB

# Every fuzz target for SECONDS seconds each under ASan+UBSan (clang), in $(BUILD)/fuzz.
fuzz:
	JOBS=$(JOBS) fuzz/run.sh $(if $(SECONDS),$(SECONDS),60) $(abspath $(BUILD))/fuzz

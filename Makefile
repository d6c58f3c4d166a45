# Entry points; CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run test test-asan test-tsan fuzz bench test-load test-interop static package install clean
.PHONY: test-memcheck

all: build

build:
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

run: build
	./$(BUILD)/release/hello-server

test: build
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DHELLO_SANITIZE=address,undefined >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

test-tsan:
	cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DHELLO_SANITIZE=thread >/dev/null
	cmake --build $(BUILD)/tsan -j $(JOBS)
	ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS) -L threads

clean:
	rm -rf $(BUILD)

# Fault and load suite against the release binary, in a private network namespace.
test-load: build
	HELLO_BIN=$(BUILD)/release/hello-server python3 tests/load/run_load.py

# The load suite's valgrind case on a build without pools, so that valgrind
# sees every block and frame given back.
test-memcheck:
	cmake -S . -B $(BUILD)/nopools -DCMAKE_BUILD_TYPE=Release -DHELLO_POOLS=OFF -DHELLO_TESTS=OFF >/dev/null
	cmake --build $(BUILD)/nopools -j $(JOBS) --target hello-server
	HELLO_BIN=$(BUILD)/nopools/hello-server python3 tests/load/run_load.py memcheck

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

# Entry points; CMake does the building. Each build directory comes from a
# preset of CMakePresets.json (configure, build, test, and the workflows that
# run the three), placed under build/.
BUILD := build
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
export CTEST_PARALLEL_LEVEL := $(JOBS)

.PHONY: all build run test test-asan test-tsan fuzz bench test-load test-interop static static-arm64 package install clean
.PHONY: image test-image test-deploy
.PHONY: test-memcheck test-clang format-check liburing

all: build

build: liburing
	cmake --preset release >/dev/null && cmake --build --preset release

run: build
	./$(BUILD)/release/hello-server

test: liburing
	cmake --workflow --preset release

test-asan: liburing
	cmake --workflow --preset asan

test-tsan: liburing
	cmake --workflow --preset tsan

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

# The load suite's valgrind case on a build without pools, so that valgrind
# sees every block and frame given back.
test-memcheck: liburing
	cmake --preset nopools >/dev/null && cmake --build --preset nopools && HELLO_BIN=$(BUILD)/nopools/hello-server python3 tests/load/run_load.py memcheck

bench:
	bash bench/run.sh

# Real clients against the release binary, in a private network namespace.
test-interop:
	tests/interop/run.sh

# make install [PREFIX=/usr/local] [DESTDIR=/staging/root]
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/release --prefix "$(PREFIX)"

# The static builds: the server and its health check (tools/hello-check),
# each with its SPDX document, as the image ships them (their build presets
# name those targets). The stripped server may not grow past 1 MiB: it is
# what a node pulls before a pod can start.
STATIC_MAX_BYTES = 1048576
# $(call static-checks,DIR,COMPILER): serves, is static and small, the health
# check passes and fails as it should, the SPDX documents hold.
define static-checks
	tests/interop/check_binary.sh --static --max-bytes $(STATIC_MAX_BYTES) \
	  --health-check $(1)/hello-check $(1)/hello-server
	tests/sbom/check_sbom.py --cxx $(2) --static libc.a,libstdc++.a,libgcc.a,libgcc_eh.a,crt1.o \
	  $(1)/hello-server.spdx.json $(1)/hello-server
	tests/sbom/check_sbom.py --cxx $(2) --static none --dynamic none \
	  $(1)/hello-check.spdx.json $(1)/hello-check
endef

static: liburing
	cmake --preset static >/dev/null && cmake --build --preset static && $(call static-checks,$(BUILD)/static,c++)

# The same for arm64, by Debian's cross compiler, checked under qemu-user:
# both are installed when missing (as root), or named in one line.
static-arm64:
	packaging/debian-tools.sh static-arm64 g++-aarch64-linux-gnu:aarch64-linux-gnu-g++ \
	  qemu-user-static:qemu-aarch64-static
	cmake --preset static-arm64 >/dev/null && cmake --build --preset static-arm64 && \
	  $(call static-checks,$(BUILD)/static-arm64,aarch64-linux-gnu-g++)

package: liburing
	cmake --preset package >/dev/null && cmake --build --preset package && cd $(BUILD)/package && cpack -G DEB

# Every fuzz target for SECONDS seconds each under ASan+UBSan (clang), in $(BUILD)/fuzz.
fuzz:
	JOBS=$(JOBS) fuzz/run.sh $(if $(SECONDS),$(SECONDS),60) $(abspath $(BUILD))/fuzz

# ---- container image ------------------------------------------------------
# The static builds alone, FROM scratch, for amd64 and arm64: the manifest
# list localhost/hello-server:VERSION and :latest of the two.
image: static static-arm64
	BUILD=$(BUILD) packaging/image.sh

# Builds the image into a private store and runs it in private namespaces,
# the arm64 one under qemu-user.
test-image: static static-arm64
	BUILD=$(BUILD) tests/image/run.sh

# deploy/ played by podman kube play from that image, in private namespaces.
test-deploy: static static-arm64
	BUILD=$(BUILD) tests/deploy/run.sh

# The whole suite built by clang++ with warnings as errors, beside the g++ builds.
test-clang: liburing
	cmake --workflow --preset clang

# Fails when a source file differs from what clang-format makes of it.
FORMATTED = $(shell find main.cpp server tests fuzz bench tools -name '*.cpp' -o -name '*.hpp')
format-check:
	@clang-format --dry-run --Werror $(FORMATTED) && echo "formatting: $(words $(FORMATTED)) files as clang-format has them"

# The two commands of the README: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
PREFIX ?= $(HOME)/.local
# Lets ccache (when present) reuse objects compiled in another checkout of the project: paths
# below the checkout are hashed relative to it, and the build folder is left out of the hash.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build run install uninstall release-archive test check asan fuzz fuzz-smoke interop interop-deps bench clean format

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

# The window and tray on a desktop; headless on its terminal when there is no display.
run: build
	./build/dev/ov-pylon

# The programs, the desktop entry and the icons below PREFIX (default ~/.local).
install: build
	@bash scripts/install.sh "$(PREFIX)"

uninstall:
	@bash scripts/install.sh --uninstall "$(PREFIX)"

# The signed release archive of the built tree (build/release/ov-pylon-VERSION-linux-ARCH.tar.gz
# and its .sig); KEY is the Ed25519 signing key in PEM, VERSION defaults to the build's.
release-archive: build
	@bash scripts/release-archive.sh --key "$(KEY)" $(if $(VERSION),--version "$(VERSION)")

# Unit tests in the optimised build (the namespace tests use the js peers too).
check: build interop-deps
	ctest --preset dev -j $(JOBS)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j $(JOBS)

# Builds the libFuzzer targets with clang and runs each for a short while.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

fuzz-smoke: fuzz
	@bash scripts/fuzz-smoke.sh build/fuzz $(FUZZ_SECONDS)

# js-libp2p peers (versions pinned by tests/interop/package-lock.json) against our stack.
interop-deps: deps
	@cd tests/interop && { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund --loglevel=error; }

interop: build interop-deps
	PYLON_PEER=$(CURDIR)/build/dev/pylon-peer node --test --test-timeout=300000 tests/interop/

test: check interop asan fuzz-smoke

bench: build
	@bash scripts/install-deps.sh --bench
	@bash scripts/bench.sh

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build

# The entry points: `make build`, `make run ARGS="-key YOUR_TOKEN"`, `make test`, `make deb`.
# Each one first installs whatever Debian packages are missing.

JOBS ?= $(shell nproc)
ARGS ?=
# Seconds each fuzz target runs in `make test`.
FUZZ_SECONDS ?= 20

.PHONY: deps build run test test-release test-asan test-tsan test-fuzz bench deb clean

deps:
	@./scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

run: build
	./build/orvane $(ARGS)

test: deps
	./scripts/test.sh all

test-release test-asan test-tsan test-fuzz: deps
	./scripts/test.sh $(@:test-%=%)

bench: build
	@./scripts/install-deps.sh bench
	./bench/run.sh

# The Debian package: build/orvane_<version>_<arch>.deb.
deb: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target orvane
	cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-tsan build-fuzz

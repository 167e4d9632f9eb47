# make run   — install what is missing, build optimised, start the headless server on 127.0.0.1:4177
# make test  — install what is missing, check the include layering, build with ASan + UBSan, run every test
# make bench — install what is missing, build optimised, run the benchmarks
# make fuzz  — install clang-19 and libFuzzer too, build the fuzz targets, fuzz each for FUZZ_SECONDS
JOBS ?= $(shell nproc)
BUILD_RELEASE ?= build/release
BUILD_TEST ?= build/test
BUILD_BENCH ?= build/bench
BUILD_FUZZ ?= build/fuzz
FUZZ_SECONDS ?= 60
# ccache: share cached objects between clones in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

CMAKE_COMMON = -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++

.PHONY: deps run test bench fuzz build clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_RELEASE) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBALUNE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)

run: build
	@scripts/run-server $(BUILD_RELEASE)

test: deps
	@scripts/check-includes
	@cmake -S . -B $(BUILD_TEST) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DORBALUNE_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_TEST) -j $(JOBS)
	@scripts/run-tests $(BUILD_TEST)

bench: deps
	@cmake -S . -B $(BUILD_BENCH) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DORBALUNE_TESTS=OFF -DORBALUNE_BENCH=ON >/dev/null
	@cmake --build $(BUILD_BENCH) -j $(JOBS)
	@scripts/run-benchmarks $(BUILD_BENCH)

# Instrumented for libFuzzer, ASan and UBSan; -O1 with assertions kept, as fuzzing wants.
fuzz:
	@scripts/install-deps --fuzz
	@cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" -DORBALUNE_FUZZ=ON >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target orbalune_fuzz_targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz $(BUILD_FUZZ)

clean:
	rm -rf build

# Thin wrapper over CMake. `make run` installs what building and running need,
# builds the tool and its helper and starts it; `make test` installs
# everything, builds everything and runs every test. Both install only the
# Debian packages that are missing.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps deps-run configure configure-run build tool run test test-sanitize fuzz bench lint \
	format check-format clean deb

all: build

deps:
	@tools/install-deps.sh

deps-run:
	@tools/install-deps.sh run

# Tests and benchmarks are named on: a build folder that `make run` set up
# without them gets them back.
configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DADJUST_BUILD_TESTS=ON -DADJUST_BUILD_BENCH=ON $(CMAKE_FLAGS)

configure-run: deps-run
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DADJUST_BUILD_TESTS=OFF -DADJUST_BUILD_BENCH=OFF $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The tool and its helper only: no test, benchmark or test package.
tool: configure-run
	cmake --build $(BUILD_DIR) -j $(JOBS) --target adjust adjust-settime

run: tool
	$(BUILD_DIR)/app/adjust

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS) --timeout 300

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DADJUST_SANITIZE=ON -DADJUST_BUILD_BENCH=OFF $(CMAKE_FLAGS)"

# libFuzzer targets (clang): their corpora first, then FUZZ_SECONDS of fuzzing each
# (the small parsers a part of it: tests/fuzz/run.sh).
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DADJUST_FUZZ=ON -DADJUST_BUILD_TESTS=OFF -DADJUST_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target adjust_fuzzers
	FUZZ_MODE=regress tests/fuzz/run.sh build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run.sh build-fuzz

# Benchmarks: the tool against floors measured in the same run (see
# bench/README.md). A full run rewrites the table in bench/README.md;
# BENCH_QUICK=1 is the short run CI makes, which leaves the README alone.
bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_programs
	python3 bench/run.py $(BUILD_DIR)/bench/bench.json \
	  $(if $(filter-out 0,$(BENCH_QUICK)),--quick,--readme bench/README.md)
	python3 bench/offsetbench.py $(BUILD_DIR)/bench/bench.json \
	  $(if $(filter-out 0,$(BENCH_QUICK)),--quick) --table $(BUILD_DIR)/bench/offset.md

# clang-tidy and cppcheck over our sources (needs a configured build).
lint: configure
	tools/lint.sh $(BUILD_DIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

check-format:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# The Debian package, checked by lintian: dist/adjust_<version>_<arch>.deb.
# Installs what it needs by itself (tools/make-deb.sh).
deb:
	JOBS=$(JOBS) tools/make-deb.sh

clean:
	rm -rf build build-asan build-fuzz dist

# The user's commands. `make run` and `make test` do all the set-up a fresh machine needs.
JOBS      ?= $(shell nproc)
FLASH     ?= emberlyn-flash.img
BOARD_ARGS ?=
CMAKE_ARGS := -G Ninja $(if $(filter true,$(CI)),-DEMBERLYN_WERROR=ON)

.PHONY: all build debug asan fuzz run test setup clean

all: build

setup:
	@tools/setup --quiet

build/build.ninja: | setup
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

build-debug/build.ninja: | setup
	cmake -S . -B build-debug -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)

build-asan/build.ninja: | setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DEMBERLYN_SANITIZE=ON $(CMAKE_ARGS)

# The libFuzzer targets (clang): only they are built in build-fuzz.
build-fuzz/build.ninja: | setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DEMBERLYN_LIBFUZZER=ON $(CMAKE_ARGS)

build: setup build/build.ninja
	cmake --build build -j $(JOBS)

debug: setup build-debug/build.ninja
	cmake --build build-debug -j $(JOBS)

asan: setup build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

fuzz: setup build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

# The board with its console in this terminal and its drive in $(FLASH).
run: build
	./build/emberlyn --flash $(FLASH) --clock real $(BOARD_ARGS)

# Every test, in the release build and again under the sanitizers; then each fuzzer
# replays its corpus and searches for a bounded time.
test: build asan fuzz
	ctest --test-dir build --output-on-failure -j $(JOBS)
	ctest --test-dir build-fuzz --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_stack_use_after_return=0:detect_leaks=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-debug build-asan build-fuzz

# Thin wrapper over the CMake presets (CMakePresets.json).

MAKEFLAGS += --no-print-directory

BUILD_PACKAGES := cmake make g++ pkgconf libgtest-dev libespeak-ng-dev libsndfile1-dev libasound2-dev
RUN_PACKAGES := $(BUILD_PACKAGES) alsa-utils sox
TEST_PACKAGES := $(BUILD_PACKAGES) espeak-ng valgrind clang-format clang-tidy
BENCH_PACKAGES := $(BUILD_PACKAGES) espeak-ng hyperfine time python3

.PHONY: all run test bench clean

all: run

run:
	@tools/require-packages $(RUN_PACKAGES)
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target velmarith-test
	@tools/speak build/default/driver/velmarith-test build/speech.wav

test:
	tools/require-packages $(TEST_PACKAGES)
	cmake --workflow --preset default
	cmake --workflow --preset sanitize
	cmake --workflow --preset thread

bench:
	@tools/require-packages $(BENCH_PACKAGES)
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target velmarith-test four_calls velmarith scripted_velmarith
	@bench/run build/default

clean:
	rm -rf build

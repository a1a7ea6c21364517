# Thin wrapper over the CMake presets (CMakePresets.json).

MAKEFLAGS += --no-print-directory

BUILD_PACKAGES := cmake make g++ libgtest-dev libgmock-dev
TEST_PACKAGES := $(BUILD_PACKAGES) clang-format clang-tidy

.PHONY: all run test clean

all: run

run:
	tools/require-packages $(BUILD_PACKAGES)
	cmake --preset default >/dev/null
	cmake --build --preset default --target velmarith-test
	build/default/driver/velmarith-test

test:
	tools/require-packages $(TEST_PACKAGES)
	cmake --workflow --preset default
	cmake --workflow --preset sanitize

clean:
	rm -rf build

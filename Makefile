# SPDX-License-Identifier: MIT
# Thin wrapper over the CMake presets (CMakePresets.json).

MAKEFLAGS += --no-print-directory

# What configuring the default preset needs: its tests and lint checks included.
BUILD_PACKAGES := cmake make g++ pkgconf libgtest-dev libespeak-ng-dev libseccomp-dev \
	libsndfile1-dev libasound2-dev libacl1-dev libattr1-dev espeak-ng valgrind clang-format \
	clang-tidy pulseaudio pulseaudio-utils libasound2-plugins bindfs e2fsprogs mount strace \
	alsa-utils sox
RUN_PACKAGES := $(BUILD_PACKAGES)
WINDOWS_PACKAGES := g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 \
	binutils-mingw-w64-x86-64 wine64
# wine's 32-bit loader, which runs the 32-bit program (adds dpkg's i386
# architecture when it is missing).
WINE32_PACKAGES := wine32:i386
# Debian's release architectures, each built by a
# cross_build.ARCH test with the packages that `tests/cross-build install
# ARCH` installs (their architectures added to dpkg's list when missing).
CROSS_ARCHITECTURES := amd64 arm64 armel armhf i386 mips64el mipsel ppc64el s390x
# The i386 preset's build and suites: the memory check needs the i386 C
# library's symbols, and the ALSA device tests its plugins.
I386_PACKAGES := g++-i686-linux-gnu libgtest-dev:i386 libsndfile1-dev:i386 libespeak-ng-dev:i386 \
	libseccomp-dev:i386 libasound2-dev:i386 libacl1-dev:i386 libattr1-dev:i386 \
	libasound2-plugins:i386 libc6-dbg:i386
# The arm64.* tests: the arm64 build's tests (the cross packages above and
# these), and the emulated machine they run in.
ARM64_GUEST_PACKAGES := qemu-system-arm cpio libgtest-dev:arm64 libsndfile1-dev:arm64
BENCH_PACKAGES := $(BUILD_PACKAGES) time python3
COVERAGE_PACKAGES := $(BUILD_PACKAGES) gcovr
FUZZ_PACKAGES := cmake make clang libclang-rt-14-dev pkgconf libespeak-ng-dev libseccomp-dev \
	libasound2-dev gdb binutils python3
MUTANTS_PACKAGES := $(BUILD_PACKAGES) python3
# How long `make fuzz` runs the fuzzer, in seconds.
FUZZ_SECONDS ?= 600
# dpkg-buildpackage refuses to build where build-essential is missing, as it
# is on a fresh minimal system.
RELEASE_PACKAGES := cmake make g++ pkgconf libespeak-ng-dev libseccomp-dev libasound2-dev \
	libacl1-dev libattr1-dev g++-mingw-w64-i686 binutils-mingw-w64-i686 build-essential \
	dpkg-dev debhelper python3 git
# What the tests read the release's packages with, and install them with into a
# scratch root of their own.
RELEASE_TEST_PACKAGES := $(RELEASE_PACKAGES) lintian autopkgtest debootstrap

# A preset's workflow, then the tests it skipped with their reasons (ctest
# names them but does not say why), whether it passed or not.
workflow_with_skips = rm -f build/$(1)/junit.xml; cmake --workflow --preset $(1) || status=$$?; \
	tests/skip-reasons build/$(1)/junit.xml; exit $${status:-0}

.PHONY: all run test bench coverage fuzz mutants release clean

all: run

run:
	@tools/require-packages $(RUN_PACKAGES)
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target velmarith-test
	@tools/speak build/default/driver/velmarith-test build/speech.wav

test:
	tools/require-packages $(BUILD_PACKAGES)
	@# The Windows builds are checked by the default preset's tests, which
	@# report as skipped where these packages cannot be had.
	@if tools/require-packages $(WINDOWS_PACKAGES) $(RELEASE_TEST_PACKAGES); then \
		cmake --workflow --preset win32 && cmake --workflow --preset win64 || exit 1; \
	else \
		echo "Windows builds skipped: MinGW-w64 or wine64 cannot be installed here"; \
	fi
	@tools/require-packages $(WINE32_PACKAGES) || \
		echo "wine32 cannot be installed here: the 32-bit program's run is skipped"
	@tools/i386-support fetch build/i386-support
	@# Each architecture apart: one whose packages the mirror cannot give
	@# (out of step with the machine's C library) leaves the others, and is
	@# built against them unpacked.
	@for arch in $(filter-out $(shell dpkg --print-architecture),$(CROSS_ARCHITECTURES)); do \
		tests/cross-build install $$arch; \
	done
	@tools/require-packages $(ARM64_GUEST_PACKAGES) || \
		echo "the arm64 machine's packages cannot be installed here: the arm64 tests are skipped"
	$(call workflow_with_skips,default)
	$(call workflow_with_skips,sanitize)
	$(call workflow_with_skips,thread)
	@# i386-support's fetch left no emulator where the kernel runs i386 code.
	@# Under qemu-user, threads and signals are the emulator's own (two of
	@# speech_lib's tests fail there), so the suites run natively or not at all.
	@if ! tools/require-packages $(I386_PACKAGES); then \
		echo "i386 suites skipped: their i386 packages cannot be installed here"; \
	elif [ -e build/i386-support/qemu-i386 ] || [ -e build/i386-support/unavailable ]; then \
		echo "i386 suites skipped: this kernel runs no i386 code"; \
	else \
		$(call workflow_with_skips,i386); \
	fi

bench:
	@tools/require-packages $(BENCH_PACKAGES)
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target velmarith-test four_calls first_sample \
		speak_file pretend_sandbox one_process
	@bench/run build/default

# The lines and branches of the library and the engine that no test runs,
# counted afresh over the coverage build's tests (see tools/coverage).
coverage:
	@tools/require-packages $(COVERAGE_PACKAGES)
	@cmake --preset coverage >/dev/null
	@cmake --build --preset coverage
	@tools/coverage build/coverage

# The libFuzzer target on the engine's text path, run for FUZZ_SECONDS; the
# texts that broke eSpeak NG are sorted into distinct faults (see tools/fuzz).
fuzz:
	@tools/require-packages $(FUZZ_PACKAGES)
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@tools/fuzz build/fuzz $(FUZZ_SECONDS)

# Mechanical faults planted in the library, the engine and the program, one
# at a time, each run against the suites that cover its file: the survivors
# and the score (see tools/mutants; MUTANTS=N, SEED=S, JOBS=J).
mutants:
	@tools/require-packages $(MUTANTS_PACKAGES)
	@tools/mutants

# The packages a user takes, in build/release (see docs/releases.md).
release:
	@tools/require-packages $(RELEASE_PACKAGES)
	@tools/make-release

clean:
	rm -rf build

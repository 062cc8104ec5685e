# Front door. Every target first runs scripts/bootstrap, which installs what is missing.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ZC_THIRDPARTY_DIR ?=
export ZC_THIRDPARTY_DIR

ZC_VERSION := $(shell sed -n '/^project/s/.*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# dpkg installs and removes the package in the test: root, or sudo for it.
ZC_ROOT := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: all bootstrap native native-asan native-tsan win64 dist deb test test-native test-tsan test-win64 test-deb bench run run-windows clean

all: dist

bootstrap:
	@scripts/bootstrap

native: bootstrap
	@cmake --preset native >/dev/null
	@cmake --build --preset native -j $(JOBS)

native-asan: bootstrap
	@cmake --preset native-asan >/dev/null
	@cmake --build --preset native-asan -j $(JOBS)

native-tsan: bootstrap
	@cmake --preset native-tsan >/dev/null
	@cmake --build --preset native-tsan -j $(JOBS)

# A folder given on the command line replaces the one the build tree remembers.
win64: bootstrap
	@cmake --preset win64 $(if $(ZC_THIRDPARTY_DIR),-DZC_THIRDPARTY_DIR=$(ZC_THIRDPARTY_DIR)) >/dev/null
	@cmake --build --preset win64 -j $(JOBS)

# The release folder build/win64/dist, third-party programs taken from ZC_THIRDPARTY_DIR.
dist: win64
	@cmake --build --preset win64 --target dist -j $(JOBS)
	@echo "dist: $(CURDIR)/build/win64/dist"

test-native: native-asan
	@ctest --preset native-asan -j $(JOBS)

test-tsan: native-tsan
	@ctest --preset native-tsan -j $(JOBS)

# Windows-side tests share one Wine prefix and one private X display, one test at a time.
test-win64: win64
	@cmake --build --preset win64 --target dist e2e-dist -j $(JOBS)
	@scripts/wine-env session ctest --preset win64 --repeat until-pass:2

# The Debian package of the Linux host, from the optimised native build: build/deb/.
deb: bootstrap
	@cmake --preset native >/dev/null
	@cmake --build --preset native -j $(JOBS) --target zephyrcast-host
	@scripts/make-deb build/native build/deb

# lintian, then dpkg -i, -r and -P of the package on this machine.
test-deb: deb
	@$(ZC_ROOT) tests/e2e/deb_test.sh build/deb/zephyrcast_$(ZC_VERSION)_amd64.deb

# test-native includes the native host's end-to-end tests on private X displays.
test: bootstrap
	@$(MAKE) --no-print-directory test-native
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-deb
	@$(MAKE) --no-print-directory test-win64

bench: native
	@scripts/run-bench build/native

# The native host on this machine's display ($$DISPLAY), or on a private demo display without
# one. The test viewer is built too, so a newcomer without a headset can watch the host at once.
run: bootstrap
	@cmake --preset native >/dev/null
	@cmake --build --preset native -j $(JOBS) --target zephyrcast-host zcview
	@scripts/run-linux-host

# The Windows host under Wine.
run-windows: dist
	@cmake --preset native >/dev/null
	@cmake --build --preset native -j $(JOBS) --target zcview
	@scripts/run-host

clean:
	rm -rf build

# Races the native host against x11vnc and x0vncserver on one private X display, the same
# scripted activities for each (a few minutes), and prints the table with ratios ours/theirs.
.PHONY: race
race: bootstrap
	@cmake --preset native >/dev/null
	@cmake --build --preset native -j $(JOBS) --target race_client race_activity zephyrcast-host
	@/usr/bin/python3 bench/race/race.py --build build/native --out build/native/bench/race-last.txt

# Set-up, build, run and test of pinpub on a Debian machine.
#   make run   installs what is missing, builds, runs the daemon in the foreground
#   make test  installs what is missing, builds, runs every test
#   make bench installs what is missing, builds (Release), runs the benchmarks (QUICK=1: small counts)
#   make install [PREFIX=/usr/local] [DESTDIR=...]  builds and installs pinpub, pinpub-sub
#              and pinpub.service (into systemd's own unit folder, see cmake/install.cmake;
#              another: CMAKE_FLAGS=-DPINPUB_UNIT_DIR=/etc/systemd/system)
#   make uninstall [PREFIX=...] [DESTDIR=...]  removes what the last make install put down
#   make deb   builds the Debian package in $(BUILD)
#   make cross ARCH=arm64|armhf  installs what is missing and cross-builds in build-$(ARCH)
#   make test-cross ARCH=arm64|armhf  runs that build's tests under qemu-user
#   make test-kernel  builds the native and arm64 programs and the guest kernels (cached outside
#              the clone), and runs the real-kernel checks in an x86_64 and an arm64 guest
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
ARCH ?=
CROSS_BUILD = build-$(ARCH)

.PHONY: all deps build run test bench install uninstall deb cross test-cross test-kernel kernel-prep \
	kernel-status kernel-suites-x86_64 kernel-suites-arm64 kernel-pins-x86_64 kernel-pins-arm64 clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# On a board with GPIO the daemon runs directly; elsewhere on the simulated board.
run: build
	@if [ -e /sys/class/gpio/export ]; then \
		exec $(BUILD)/pinpub; \
	else \
		exec scripts/run-simulated --sim $(BUILD)/pinpub-sim -- $(BUILD)/pinpub; \
	fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Figures on the simulated board: table on standard output, raw figures and plot in build-bench/bench.
bench:
	CMAKE_FLAGS="$(CMAKE_FLAGS)" bench/run $(if $(QUICK),--quick)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# From the build folder's install_manifest.txt, which the last install wrote.
uninstall:
	cmake -DMANIFEST="$(BUILD)/install_manifest.txt" -DPREFIX="$(PREFIX)" -DDESTDIR="$(DESTDIR)" -P cmake/uninstall.cmake

deb: build
	cd $(BUILD) && cpack -G DEB

cross:
	@case "$(ARCH)" in arm64|armhf) ;; *) echo "make cross: give ARCH=arm64 or ARCH=armhf" >&2; exit 2 ;; esac
	scripts/install-cross-deps $(ARCH)
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake $(CMAKE_FLAGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS)

test-cross: cross
	cd $(CROSS_BUILD) && ctest --output-on-failure -j $(JOBS)

# The real-kernel board (scripts/kernel-board): one boot per guest, in which the smoke check
# of the guest's GPIO code runs, then every suite that runs on a real kernel; then the pin
# cases, one boot per chip layout. The native programs run in the x86_64 guests, the arm64
# cross build's in the arm64 guests. Each step is a target of its own, so that `make -k
# test-kernel` runs every step and still fails when one of them failed.
KERNEL_CROSS = build-arm64
kernel_checks = $(1)/kernel_smoke && tests/kernel/run-suites $(1)
test-kernel: kernel-status kernel-suites-x86_64 kernel-suites-arm64 kernel-pins-x86_64 kernel-pins-arm64

kernel-prep: build
	scripts/install-kernel-deps x86_64 arm64
	$(MAKE) cross ARCH=arm64 CROSS_BUILD=$(KERNEL_CROSS)
	scripts/kernel-board build --arch x86_64 --jobs $(JOBS)
	scripts/kernel-board build --arch arm64 --jobs $(JOBS)

# The board must hand back a failing command's status, or no check in a guest could fail.
kernel-status: kernel-prep
	status=0; scripts/kernel-board run -- sh -c 'exit 3' || status=$$?; \
		[ $$status -eq 3 ] || { echo "kernel-board: a guest's status 3 came back as $$status" >&2; exit 1; }

kernel-suites-x86_64: kernel-prep
	scripts/kernel-board run --arch x86_64 -- sh -c '$(call kernel_checks,$(BUILD))'

kernel-suites-arm64: kernel-prep
	scripts/kernel-board run --arch arm64 -- sh -c '$(call kernel_checks,$(KERNEL_CROSS))'

kernel-pins-x86_64: kernel-prep
	tests/kernel/pins-layouts $(BUILD)

kernel-pins-arm64: kernel-prep
	tests/kernel/pins-layouts --arch arm64 $(KERNEL_CROSS)

clean:
	rm -rf $(BUILD)

# Set-up, build, run and test of pinpub on a Debian machine.
#   make run   (as root) installs what is missing, builds the daemon, pinpub-sub (and the
#              simulated board where it runs on it), runs the daemon in the foreground
#   make test  installs what is missing, builds, runs every test
#   make bench installs what is missing, builds (Release), runs the benchmarks (QUICK=1: small counts)
#   make install [PREFIX=/usr/local] [DESTDIR=...]  builds and installs pinpub, pinpub-sub, pinpub-mqtt
#              and their units pinpub.service, pinpub-mqtt.service (into systemd's own unit folder, see cmake/install.cmake;
#              another: CMAKE_FLAGS=-DPINPUB_UNIT_DIR=/etc/systemd/system)
#   make uninstall [PREFIX=...] [DESTDIR=...]  removes what the last make install put down
#   make deb [ARCH=arm64|armhf] [NOCHECK=1]  installs what is missing and builds the Debian
#              packages (pinpub, pinpub-client, their -dbgsym) with dpkg-buildpackage, from a
#              copy of the tree in $(BUILD)/deb-ARCH, into $(DEB_DIR); the native build runs
#              the tests unless NOCHECK=1, a cross build never (make test-cross runs them)
#   make cross ARCH=arm64|armhf  installs what is missing and cross-builds in build-$(ARCH)
#   make test-cross ARCH=arm64|armhf  runs that build's tests under qemu-user, and the
#              end-to-end suites against its daemon under qemu-user
#   make test-kernel  builds the native, arm64 and armhf programs and the guest kernels (cached
#              outside the clone), runs the real-kernel checks in an x86_64 and an arm64 guest
#              (the armhf programs too, as on a 64-bit kernel with a 32-bit userland), and the
#              arm64 daemon on a Raspberry Pi 3 under Debian's own 6.1 and 6.12 kernels
# JOBS=N: compile jobs at once; by default as many as the cores and the memory available
# allow (scripts/build-jobs: one per core, at most one per 400 MiB available).
BUILD ?= build
JOBS ?= $(shell scripts/build-jobs)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
ARCH ?=
CROSS_BUILD = build-$(ARCH)

.PHONY: all deps configure build run run-needs-root test bench install uninstall deb cross test-cross test-kernel \
	kernel-prep kernel-status kernel-suites-x86_64 kernel-suites-arm64 kernel-suites-armhf kernel-pins-x86_64 \
	kernel-pins-arm64 kernel-pins-armhf kernel-pi3 clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# On a machine with GPIO (the kernel's sysfs interface, or GPIO chips for its character
# device interface) the daemon runs directly; elsewhere, after saying so, on the simulated
# board. Only the programs it runs are built, and pinpub-sub to watch it from a second shell.
# Both ways need root (the GPIO files, or the board's mounts), which is checked before
# anything is installed or built. The build runs as the owner of the clone (under sudo, the
# user who called it), so that no file in the clone becomes root's. GPIO_SYSFS, GPIO_CHIPS: where GPIO is looked
# for; SIM_FLAGS: further options of scripts/run-simulated (e.g. --private).
GPIO_SYSFS ?= /sys/class/gpio/export
GPIO_CHIPS ?= /dev/gpiochip*
SIM_FLAGS ?=
clone_owner = $(shell stat -c %U $(CURDIR) 2>/dev/null)
as_caller = $(if $(filter-out root UNKNOWN,$(clone_owner)),runuser -u $(clone_owner) --)
run-needs-root:
	@[ "$$(id -u)" = 0 ] || { echo "make run: pinpub needs root for the GPIO lines (or the simulated board's mounts); run: sudo make run" >&2; exit 1; }

# A recipe of its own: make expands a recipe (the $(shell ...) in it) just before running it.
run: run-needs-root
	@scripts/install-deps
	@if [ -e $(GPIO_SYSFS) ] || ls $(GPIO_CHIPS) >/dev/null 2>&1; then \
		$(as_caller) cmake -S . -B $(BUILD) $(CMAKE_FLAGS) && \
		$(as_caller) cmake --build $(BUILD) -j $(JOBS) --target pinpub pinpub-sub && \
		exec $(BUILD)/pinpub; \
	else \
		$(as_caller) cmake -S . -B $(BUILD) $(CMAKE_FLAGS) && \
		$(as_caller) cmake --build $(BUILD) -j $(JOBS) --target pinpub pinpub-sim pinpub-sub && \
		echo "no GPIO here: running on the simulated board, see README" >&2 && \
		exec scripts/run-simulated $(SIM_FLAGS) --sim $(BUILD)/pinpub-sim -- $(BUILD)/pinpub; \
	fi

# CTest counts a skipped suite as passed and hides why; scripts/skipped-tests says it.
test: build
	@status=0; cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --output-junit Testing/ctest-junit.xml || status=$$?; \
	cd $(CURDIR) && scripts/skipped-tests $(BUILD)/Testing/ctest-junit.xml; exit $$status

# Figures on the simulated board: table on standard output, raw figures and plot in build-bench/bench.
bench:
	CMAKE_FLAGS="$(CMAKE_FLAGS)" bench/run $(if $(QUICK),--quick)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# From the build folder's install_manifest.txt, which the last install wrote.
uninstall:
	cmake -DMANIFEST="$(BUILD)/install_manifest.txt" -DPREFIX="$(PREFIX)" -DDESTDIR="$(DESTDIR)" -P cmake/uninstall.cmake

# Every architecture's packages land in the same folder; a new build replaces its own.
DEB_DIR = $(BUILD)/debian-packages
deb:
	JOBS=$(JOBS) PINPUB_CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/build-debs $(if $(ARCH),--arch $(ARCH)) \
		$(if $(NOCHECK),--nocheck) $(BUILD)/deb-$(or $(ARCH),native) $(DEB_DIR)

cross:
	@case "$(ARCH)" in arm64|armhf) ;; *) echo "make cross: give ARCH=arm64 or ARCH=armhf" >&2; exit 2 ;; esac
	scripts/install-cross-deps $(ARCH)
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake $(CMAKE_FLAGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS)

# The cross build's tests under qemu-user, its board suites on the native build's simulated
# board; then, as .ci/arm does, the end-to-end suites of a native build (in
# $(CROSS_BUILD)-e2e) against the ARM daemon under qemu-user, through its pinpub-emulated.
test-cross: cross build
	cmake -S . -B $(CROSS_BUILD) -DPINPUB_SIM_PROGRAM=$(abspath $(BUILD))/pinpub-sim
	cmake --build $(CROSS_BUILD) -j $(JOBS)
	@status=0; cd $(CROSS_BUILD) && ctest --output-on-failure -j $(JOBS) --output-junit Testing/ctest-junit.xml || status=$$?; \
	cd $(CURDIR) && scripts/skipped-tests $(CROSS_BUILD)/Testing/ctest-junit.xml; exit $$status
	@test -x $(CROSS_BUILD)/pinpub-emulated || { echo "make test-cross: no $(CROSS_BUILD)/pinpub-emulated (is qemu-user installed?)" >&2; exit 1; }
	cmake -S . -B $(CROSS_BUILD)-e2e -DPINPUB_DAEMON_UNDER_TEST=$(abspath $(CROSS_BUILD))/pinpub-emulated
	cmake --build $(CROSS_BUILD)-e2e -j $(JOBS) --target daemon_test edges_test
	@status=0; cd $(CROSS_BUILD)-e2e && ctest --output-on-failure -j $(JOBS) -R '^(daemon|edges)_test$$' --output-junit Testing/ctest-junit.xml || status=$$?; \
	cd $(CURDIR) && scripts/skipped-tests $(CROSS_BUILD)-e2e/Testing/ctest-junit.xml; exit $$status

# The real-kernel board (scripts/kernel-board): one boot per guest, in which the smoke check
# of the guest's GPIO code runs, then every suite that runs on a real kernel; then the pin
# cases, one boot per chip layout. The native programs run in the x86_64 guests, the arm64
# and the armhf cross builds' in the arm64 guests. Then the Raspberry Pi 3 board
# (scripts/pi3-board), which needs no kernel build: Debian's kernels, fetched once. Each step
# is a target of its own, so that `make -k test-kernel` runs every step and still fails when
# one of them failed.
KERNEL_CROSS = build-arm64
KERNEL_CROSS_32 = build-armhf
kernel_checks = $(1)/kernel_smoke && tests/kernel/run-suites $(1)
test-kernel: kernel-status kernel-suites-x86_64 kernel-suites-arm64 kernel-suites-armhf kernel-pins-x86_64 \
	kernel-pins-arm64 kernel-pins-armhf kernel-pi3

kernel-prep: build
	scripts/install-kernel-deps x86_64 arm64
	$(MAKE) cross ARCH=arm64 CROSS_BUILD=$(KERNEL_CROSS)
	$(MAKE) cross ARCH=armhf CROSS_BUILD=$(KERNEL_CROSS_32)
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

kernel-suites-armhf: kernel-prep
	scripts/kernel-board run --arch arm64 -- sh -c '$(call kernel_checks,$(KERNEL_CROSS_32))'

kernel-pins-arm64: kernel-prep
	tests/kernel/pins-layouts --arch arm64 $(KERNEL_CROSS)

kernel-pins-armhf: kernel-prep
	tests/kernel/pins-layouts --arch arm64 $(KERNEL_CROSS_32)

kernel-pi3: kernel-prep
	tests/kernel/pi3-kernels $(KERNEL_CROSS)

clean:
	rm -rf $(BUILD)

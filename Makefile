# Set-up, build, run and test of pinpub on a Debian machine.
#   make run   installs what is missing, builds the daemon (and the simulated board where it
#              runs on it), runs the daemon in the foreground
#   make test  installs what is missing, builds, runs every test
#   make bench installs what is missing, builds (Release), runs the benchmarks (QUICK=1: small counts)
#   make install [PREFIX=/usr/local] [DESTDIR=...]  builds and installs pinpub, pinpub-sub
#              and pinpub.service
#   make deb   builds the Debian package in $(BUILD)
#   make cross ARCH=arm64|armhf  installs what is missing and cross-builds in build-$(ARCH)
#   make test-cross ARCH=arm64|armhf  runs that build's tests under qemu-user, and the
#              end-to-end suites against its daemon under qemu-user
# JOBS=N: compile jobs at once; by default as many as the cores and the memory available
# allow (scripts/build-jobs: one per core, at most one per 400 MiB available).
BUILD ?= build
JOBS ?= $(shell scripts/build-jobs)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
ARCH ?=
CROSS_BUILD = build-$(ARCH)

.PHONY: all deps configure build run test bench install deb cross test-cross clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# On a machine with GPIO (the kernel's sysfs interface, or GPIO chips for its character
# device interface) the daemon runs directly; elsewhere, after saying so, on the simulated
# board. Only the programs it runs are built. GPIO_SYSFS, GPIO_CHIPS: where GPIO is looked
# for; SIM_FLAGS: further options of scripts/run-simulated (e.g. --private).
GPIO_SYSFS ?= /sys/class/gpio/export
GPIO_CHIPS ?= /dev/gpiochip*
SIM_FLAGS ?=
run: configure
	@if [ -e $(GPIO_SYSFS) ] || ls $(GPIO_CHIPS) >/dev/null 2>&1; then \
		cmake --build $(BUILD) -j $(JOBS) --target pinpub && \
		exec $(BUILD)/pinpub; \
	else \
		cmake --build $(BUILD) -j $(JOBS) --target pinpub pinpub-sim && \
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

deb: build
	cd $(BUILD) && cpack -G DEB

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

clean:
	rm -rf $(BUILD)

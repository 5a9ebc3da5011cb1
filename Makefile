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
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
ARCH ?=
CROSS_BUILD = build-$(ARCH)

.PHONY: all deps build run test bench install uninstall deb cross test-cross clean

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

clean:
	rm -rf $(BUILD)

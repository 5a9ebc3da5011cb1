# Set-up, build, run and test of pinpub on a Debian machine.
#   make run   installs what is missing, builds, runs the daemon in the foreground
#   make test  installs what is missing, builds, runs every test
#   make bench installs what is missing, builds (Release), runs the benchmarks (QUICK=1: small counts)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test bench clean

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

clean:
	rm -rf $(BUILD)

# The one entry point: installs missing Debian packages, configures the presets, builds, tests.
JOBS ?= $(shell nproc)

.PHONY: all deps host asan tsan mips board test demo bench clean

all: host

deps:
	@bash scripts/deps.sh

host: deps
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

# The board's instruction set and C library; its tests run under qemu-mipsel, the end-to-end
# suite driven by the host build's harness.
mips: host
	cmake --preset mips >/dev/null
	cmake --build --preset mips -j $(JOBS)

# The firmware: every object compiled and what it leaves to the vendor's libraries checked
# (build/board), then linked against stubs of those libraries and installed into a staging tree.
# The board build takes no default link key; these checks use the development one, and a
# firmware for devices in the field is configured with theirs.
BOARD_LINK_KEY ?= devlink1
board: host
	cmake --preset board -DLCD_LINK_KEY=$(BOARD_LINK_KEY) >/dev/null
	cmake --build --preset board -j $(JOBS)
	BOARD_LINK_KEY=$(BOARD_LINK_KEY) bash scripts/firmware_tree.sh

test: host asan tsan mips board
	ctest --preset host
	ctest --preset asan
	# Without address randomisation: ThreadSanitizer's memory layout does not fit every kernel's.
	setarch $$(uname -m) -R ctest --preset tsan
	ctest --preset mips

demo: host
	bash scripts/demo.sh

# The copies timed at both optimisation levels, counted on the board's core, the device end to end.
bench: host mips
	cmake -S . -B build/host-release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/host-release -j $(JOBS) --target rotation_bench
	cmake --build --preset mips -j $(JOBS) --target rotation_cachesim
	python3 bench/ratios.py build/host build/mips build/host-release

clean:
	rm -rf build out

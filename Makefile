# The one entry point: installs missing Debian packages, configures the presets, builds, tests.
JOBS ?= $(shell nproc)

.PHONY: all deps host asan test demo bench clean

all: host

deps:
	@bash scripts/deps.sh

host: deps
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

test: host asan
	ctest --preset host
	ctest --preset asan

demo: host
	bash scripts/demo.sh

bench: host
	python3 bench/ratios.py build/host

clean:
	rm -rf build out

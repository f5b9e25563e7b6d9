# The one entry point: installs missing Debian packages, configures the presets, builds, tests.
JOBS ?= $(shell nproc)

.PHONY: all deps host install package asan tsan mips board linux vm-image vm-images vm vm-powercut vm-soak toolchains-test fuzzers test fuzz demo bench clean

all: host

deps:
	@bash scripts/deps.sh

host: deps
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

# The host tools, their man page and completions, themes, systemd user unit and udev rule under
# PREFIX (make install PREFIX=$$HOME/.local; DESTDIR=DIR stages them for a package).
PREFIX ?= /usr/local
install: host
	cmake --install build/host --prefix $(PREFIX)

# The Debian package of the host tools, build/host/lcdctl_VERSION_ARCH.deb:
# apt install ./build/host/lcdctl_*.deb
package: host
	cd build/host && cpack -G DEB

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Only what the threaded tests run (the test preset's filter): the two test programs and the
# programs they start.
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target unit_tests e2e_tests mainapp lcdsim lcdctl

# The board's instruction set and C library; its tests run under qemu-mipsel, the end-to-end
# suite driven by the host build's harness.
mips: host
	cmake --preset mips >/dev/null
	cmake --build --preset mips -j $(JOBS) --target unit_tests mainapp

# The firmware: every object compiled and what it leaves to the vendor's libraries checked
# (build/board), then, with each cross compiler tested (Debian's GCC 12 and 11, clang 14),
# linked against stubs of those libraries, its C library floor checked, installed into a staging
# tree. The board build takes no default link key; these checks use the development one, and a
# firmware for devices in the field is configured with theirs.
BOARD_LINK_KEY ?= devlink1
BOARD_PRESETS = board board-gcc11 board-clang14
board: host
	cmake --preset board -DLCD_LINK_KEY=$(BOARD_LINK_KEY) >/dev/null
	cmake --build --preset board -j $(JOBS)
	for p in $(BOARD_PRESETS); do BOARD_LINK_KEY=$(BOARD_LINK_KEY) bash scripts/firmware_tree.sh $$p || exit 1; done

# The longer run: the mips build and its tests under qemu-mipsel with each cross compiler.
MIPS_PRESETS = mips mips-gcc11 mips-clang14
toolchains-test: host
	for p in $(MIPS_PRESETS); do \
	  cmake --preset $$p >/dev/null && cmake --build --preset $$p -j $(JOBS) || exit 1; \
	done
	for p in $(MIPS_PRESETS); do ctest --preset $$p || exit 1; done

# A generic Linux board (the Linux framebuffer layer, absolute device paths): mainapp built,
# installed into build/linux/firmware and the tree checked; the emulated board boots the same
# build made with its own controller and backlight settings (vm-image).
linux: host
	bash scripts/linux_tree.sh

# The emulated boards, one per architecture: ARCH=x86_64 (the default, Debian's amd64 kernel
# on QEMU's pc machine, the linux build) or ARCH=mipsel (Debian's 4Kc Malta kernel on QEMU's
# malta machine, the board's MIPS32r2 build with the Linux framebuffer layer). Each is its linux
# build with the VM's controller and backlight (preset vm or vm-mipsel), installed, and assembled
# with Debian's kernel and busybox of that architecture into build/vm/image or
# build/vm-mipsel/image; an image is assembled again only when the digest of its inputs changed
# (scripts/vm_image.sh).
ARCH ?= x86_64
VM_ARCHES = x86_64 mipsel
vm_preset = $(if $(filter mipsel,$(1)),vm-mipsel,vm)
vm_dir = $(if $(filter mipsel,$(1)),build/vm-mipsel,build/vm)
VM_PRESET = $(call vm_preset,$(ARCH))
VM_DIR = $(call vm_dir,$(ARCH))
vm-image: host
	@case "$(ARCH)" in x86_64|mipsel) ;; *) echo "make: ARCH=$(ARCH): the emulated boards are x86_64 and mipsel" >&2; exit 2 ;; esac
	cmake --preset $(VM_PRESET) >/dev/null
	cmake --build --preset $(VM_PRESET) -j $(JOBS)
	rm -rf $(VM_DIR)/firmware
	DESTDIR=$(CURDIR)/$(VM_DIR)/firmware cmake --install $(VM_DIR)/linux >/dev/null
	VM_BACKLIGHT=$$(sed -n 's/^LCD_BACKLIGHT_PATH:[A-Z]*=//p' $(VM_DIR)/linux/CMakeCache.txt) \
	  bash scripts/vm_image.sh $(ARCH) $(VM_DIR)/firmware $(VM_DIR)/linux $(VM_DIR)/image

vm-images: host
	for a in $(VM_ARCHES); do $(MAKE) --no-print-directory vm-image ARCH=$$a || exit 1; done

# Boots the emulated board and prints its host port for lcdctl --port; ctrl-c stops it.
vm: vm-image
	build/host/vmboard --image $(VM_DIR)/image --run $(VM_DIR)/run

# The long run of power cuts during uploads (make test cuts a few times).
vm-powercut: vm-image
	LCD_VM_POWER_CUTS=50 LCD_VM_IMAGE_DIR=$(CURDIR)/$(VM_DIR)/image LCD_VM_RUN_DIR=$(CURDIR)/$(VM_DIR)/runs \
	  build/host/tests/vm/vm_tests --gtest_filter='PowerCut.*'

# The long run of pictures and queries on an emulated board, its clock watched for stand-stills
# (make vm-soak ARCH=mipsel MINUTES=30); not part of test.
MINUTES ?= 10
vm-soak: vm-image
	LCD_VM_SOAK_MINUTES=$(MINUTES) LCD_VM_IMAGE_DIR=$(CURDIR)/$(VM_DIR)/image LCD_VM_RUN_DIR=$(CURDIR)/$(VM_DIR)/runs \
	  build/host/tests/vm/vm_tests --gtest_filter='Soak.*'

# The libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer), build/fuzz.
fuzzers: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

test: host asan tsan mips board linux fuzzers vm-images
	ctest --preset host
	ctest --preset asan
	# Without address randomisation: ThreadSanitizer's memory layout does not fit every kernel's.
	setarch $$(uname -m) -R ctest --preset tsan
	ctest --preset mips
	ctest --preset fuzz
	ctest --preset vm

# Every fuzz target side by side for SECONDS (make fuzz SECONDS=900), each on its own corpus
# under build/fuzz/run/; findings land there too.
SECONDS ?= 900
fuzz: fuzzers
	bash fuzz/run.sh long build/fuzz $(SECONDS)

# Builds quietly (the output is shown when the build fails), then runs the tour.
demo: deps
	@bash scripts/demo.sh

# The copies timed at both optimisation levels, counted on the board's core, the device end to end,
# a picture command's instructions on the board's core by part and the model of a board's
# pictures/s they give, whose settings are BOARD_MHZ, BOARD_CPI, BOARD_KERNEL_US, BOARD_DECODER_MS
# and BOARD_LINK_MBS (make bench BOARD_MHZ=600; bench/ratios.py --help), and one exchange timed
# on the MIPS emulated board (labelled as emulation).
bench: host mips
	cmake --build --preset host -j $(JOBS) --target benchmarks
	cmake -S . -B build/host-release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/host-release -j $(JOBS) --target rotation_bench
	cmake --build --preset mips -j $(JOBS) --target benchmarks
	python3 bench/ratios.py build/host build/mips build/host-release
	@# One picture's exchange over the gadget link on the MIPS emulated board: the emulator's time.
	$(MAKE) --no-print-directory vm-image ARCH=mipsel
	@LCD_VM_IMAGE_DIR=$(CURDIR)/build/vm-mipsel/image LCD_VM_RUN_DIR=$(CURDIR)/build/vm-mipsel/runs \
	  build/host/tests/vm/vm_tests --gtest_filter='Bench.*' >build/vm-mipsel/bench.log 2>&1 || \
	  { cat build/vm-mipsel/bench.log; exit 1; }
	@grep '^\[ emulated exchange \]' build/vm-mipsel/bench.log

# The long run of pictures with corrupt streams, cut blocks and link drops through the
# simulator; not part of test. N pictures; SOAK_ARGS for the other options (soak --help).
N ?= 100000
.PHONY: soak
soak: host
	build/host/soak --pictures $(N) --out out/soak $(SOAK_ARGS)

clean:
	rm -rf build out

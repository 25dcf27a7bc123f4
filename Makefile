# Front door of the Quarn build. Every target installs what is missing first.
#   make        build build/vmquarn (and the test image)
#   make run    boot the default system (busybox, bash) in QEMU on the serial console to a
#               shell prompt (^A x quits, ^C reaches the guest)
#   make debug  start QEMU halted with its gdb stub and attach gdb at the entry
#   make test   build and run every test through ctest
#   make bench  count instructions per operation of the in-kernel benchmarks and of the
#               user-space benchmark program (KBENCH=suites, "user" for the program), twice,
#               require identical figures and rewrite the README's Benchmarks table
BUILD ?= build
APPEND ?= earlyprintk=serial,ttyS0,115200 console=ttyS0,115200
QEMU_FLAGS ?= -machine pc -no-reboot -display none -m 512M
RUN_FLAGS ?= -machine pc -smp 4 -m 1G -display none
JOBS ?= $(shell nproc)
KBENCH ?= all

.PHONY: all deps configure run debug test clean

all: configure
	ninja -C $(BUILD)

deps:
	@tools/install-deps.sh

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja

run: all
	qemu-system-x86_64 $(RUN_FLAGS) -serial mon:stdio -kernel $(BUILD)/vmquarn \
		-initrd $(BUILD)/rootfs.cpio -append "$(APPEND)"

debug: configure
	@tools/install-deps.sh --debug
	ninja -C $(BUILD)
	qemu-system-x86_64 $(QEMU_FLAGS) -serial mon:stdio -kernel $(BUILD)/vmquarn -append "$(APPEND)" -S -gdb tcp::1234 & \
	gdb -q $(BUILD)/vmquarn -ex "target remote :1234" -ex "hbreak *0x$$(nm $(BUILD)/vmquarn | awk '/ pvh_start_xen$$/{print $$1}' | sed 's/^ffffffff8//')" ; \
	kill %1 2>/dev/null || true

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

.PHONY: bench
bench: all
	python3 tools/bench.py --image $(BUILD)/vmquarn-test --selection $(KBENCH) --runs 2 \
		--user-initrd $(BUILD)/user/bench.cpio --prompt-initrd $(BUILD)/user/rootfs-bench.cpio \
		--log $(BUILD)/test-logs/bench.log --readme README.md

clean:
	rm -rf $(BUILD)

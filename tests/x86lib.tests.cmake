# The core library's x86 pieces: instruction decoder and operand evaluation, I/O accessors,
# logical port ranges, delays and small helpers. Expected lines are matched in log order.
quarn_ktest(x86lib SUITES insn,insn_eval,io_accessors,logic_pio,delay,x86lib_misc
  ARGS --expect "Failed to find error inject entry at"
       --expect "Bad IO access at port 0x10000 (return inb(port))"
       --expect "LOGIC PIO: PIO entry token 0x5000 invalid"
       --expect "LOGIC PIO: Requested IO range too big, new size set to 64K"
       --expect "Test KASLR using RDTSC...")

quarn_ktest(x86lib_max SUITES insn,insn_eval,delay,x86lib_misc
  ARGS --qemu-arg=-cpu --qemu-arg=max --expect "Test KASLR using RDRAND RDTSC...")

# espfix stacks and user-mode instruction prevention emulation.
quarn_ktest(espfix SUITES espfix)
quarn_ktest(umip SUITES umip ARGS --qemu-arg=-cpu --qemu-arg=max --expect "SGDT instruction cannot be used by applications." --expect "For now, expensive software emulation returns the result.")

# Microcode: file formats on buffers; the loader stays off under QEMU's hypervisor bit and
# starts on an Intel model without it unless "dis_ucode_ldr" is given.
quarn_ktest(microcode SUITES microcode ARGS --qemu-arg=-cpu --qemu-arg=max --reject "microcode: Microcode Update Driver")
quarn_boot_test(microcode_intel_bare APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200"
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)" --qemu-arg=-cpu --qemu-arg=Skylake-Client,-hypervisor
       --expect-re "microcode: sig=0x506e3, pf=0x[0-9a-f]+, revision=0x[0-9a-f]+"
       --expect "microcode: Microcode Update Driver: v2.2.")
quarn_boot_test(microcode_disabled APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200 dis_ucode_ldr"
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)" --qemu-arg=-cpu --qemu-arg=Skylake-Client,-hypervisor
       --reject "microcode:")
quarn_ktest(tsx SUITES tsx APPEND "tsx=on" ARGS --qemu-arg=-cpu --qemu-arg=Skylake-Client)
quarn_ktest(oops_thread SUITES oops_thread APPEND "panic_on_oops=0")

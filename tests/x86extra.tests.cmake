# espfix stacks and user-mode instruction prevention emulation.
quarn_ktest(espfix SUITES espfix)

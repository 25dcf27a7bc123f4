# Interrupt core: descriptors, request path, flow handlers, line control, spurious detection,
# threaded one-shot lines, domains, and x86 dispatch by vector.
quarn_ktest(irq_core SUITES irq_core,irq_domain,irq_gc)
# MSI domains and vector spreading; eight possible CPUs give the spreading something to do.
quarn_ktest(irq_msi SUITES irq_msi ARGS --smp 8)

/* CPU frequency scaling: what other subsystems ask of the frequency-scaling core. */
#pragma once

/* The current frequency of cpu's policy in kHz, or 0 without a scaling driver. */
unsigned int cpufreq_quick_get(unsigned int cpu);

/* Personality words of personality(2): the type in the low byte, flags above it. */
#pragma once

#define PER_MASK	0x00ff
#define PER_LINUX	0x0000
#define PER_LINUX32	0x0008

/* uname reports a release of the 2.6 series, for programs that know no later one. */
#define UNAME26		0x0020000
